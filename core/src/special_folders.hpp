// Which mailbox of an account plays the part of Sent, Drafts, Trash, Junk
// or Archive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::special_folders {

enum class SpecialFolder { Sent, Drafts, Trash, Junk, Archive };

// One mailbox of the account: its display name, its server path and the
// special-use attribute the server gave it (\Trash; empty for none).
struct Candidate {
    std::string name;
    std::string path;
    std::string special_use = {};
};

// "Sent", "Drafts", "Trash", "Junk", "Archive".
std::string_view default_name(SpecialFolder kind);

// The role whose known names (in several languages) hold the last "/"- or
// "."-separated piece of `name`, lower-cased and trimmed: "INBOX.Sent Items"
// is Sent, "Deleted Items" Trash; "Undeleted stuff" and "Sent.Old" are none.
std::optional<SpecialFolder> role_of_name(std::string_view name);

// Whether a special-use attribute marks the role: \Sent, \Drafts, \Trash,
// \Junk, \Archive (and a server's \All for Archive), in any letter case.
bool is_special_use_of(SpecialFolder kind, std::string_view attribute);

// The path of the mailbox that plays `kind`: the configured path when it is
// not blank; else the first mailbox the server marks with the role's
// special-use attribute; else the first mailbox whose name's role is `kind`
// (role_of_name). Never a mailbox whose name merely contains a known name.
// None when nothing plays the role.
std::optional<std::string> find(SpecialFolder kind, const std::optional<std::string>& configured,
                                const std::vector<Candidate>& mailboxes);

// find(), else the role's default name.
std::string resolve(SpecialFolder kind, const std::optional<std::string>& configured,
                    const std::vector<Candidate>& mailboxes);

}  // namespace lw::special_folders
