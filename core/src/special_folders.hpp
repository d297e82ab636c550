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

// One mailbox of the account: its display name and its server path.
struct Candidate {
    std::string name;
    std::string path;
};

// "Sent", "Drafts", "Trash", "Junk", "Archive".
std::string_view default_name(SpecialFolder kind);

// The path of the mailbox that plays `kind`: the configured path when it is
// not blank; else the first mailbox whose name's last "/"- or "."-separated
// piece is one of the role's known names (in several languages); else the
// role's default name.
std::string resolve(SpecialFolder kind, const std::optional<std::string>& configured,
                    const std::vector<Candidate>& mailboxes);

}  // namespace lw::special_folders
