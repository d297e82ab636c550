/*
 * Decides which mailbox plays a given role, from the user's setting, the server's attributes or
 * the mailbox names, in that order of trust. Names are reduced to their last piece and looked up
 * in fixed lists; attributes are compared whole. The tables are indexed by the enum's value, so
 * their order has to follow the order of its members.
 */
#include "special_folders.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <array>

namespace lw::special_folders {
namespace {

using Names = std::vector<std::string_view>;

// The entries have to be lower-case and free of "/" and ".", since they are compared for equality
// with what last_piece returns. The lists are built on the first call and stay, so the reference
// remains valid.
const Names& known_names(SpecialFolder kind) {
    static const std::array<Names, 5> names = {
        Names{"sent", "sent mail", "sent items", "sent messages", "gesendet", "enviados", "envoyés",
              "posta inviata", "verzonden"},
        Names{"drafts", "draft", "entwürfe", "borradores", "brouillons", "bozze", "concepten"},
        Names{"trash", "deleted", "deleted items", "deleted messages", "bin", "papierkorb", "papelera",
              "corbeille", "cestino", "prullenbak"},
        Names{"junk", "spam", "junk e-mail", "junk email", "bulk mail", "unerwünscht", "correo no deseado",
              "pourriel", "indésirables", "posta indesiderata", "ongewenst"},
        Names{"archive", "archives", "all mail", "archiv", "archivo"},
    };
    return names[static_cast<size_t>(kind)];
}

// The last piece of the lower-cased name after "/" and ".", trimmed:
// "INBOX.Sent Items" -> "sent items", "[Gmail]/All Mail" -> "all mail".
std::string last_piece(std::string_view name) {
    std::string lower = utf8::to_lower(name);
    size_t cut = lower.find_last_of("/.");
    std::string_view piece = std::string_view(lower);
    // A name that ends in a separator leaves an empty piece, which is in none of the lists.
    if (cut != std::string::npos) piece.remove_prefix(cut + 1);
    return std::string(utf8::trim(piece));
}

}  // namespace

std::string_view default_name(SpecialFolder kind) {
    static constexpr std::array<std::string_view, 5> defaults = {"Sent", "Drafts", "Trash", "Junk", "Archive"};
    return defaults[static_cast<size_t>(kind)];
}

// No name stands in two lists; if one did, the earlier role here would win. "INBOX/Spam" becomes
// "spam" and gives Junk.
std::optional<SpecialFolder> role_of_name(std::string_view name) {
    std::string piece = last_piece(name);
    for (SpecialFolder kind : {SpecialFolder::Sent, SpecialFolder::Drafts, SpecialFolder::Trash, SpecialFolder::Junk,
                               SpecialFolder::Archive}) {
        const Names& names = known_names(kind);
        if (std::find(names.begin(), names.end(), piece) != names.end()) return kind;
    }
    return std::nullopt;
}

bool is_special_use_of(SpecialFolder kind, std::string_view attribute) {
    static constexpr std::array<std::string_view, 5> attributes = {"\\sent", "\\drafts", "\\trash", "\\junk",
                                                                   "\\archive"};
    std::string lower = utf8::to_lower(attribute);
    if (kind == SpecialFolder::Archive && lower == "\\all") return true;
    return lower == attributes[static_cast<size_t>(kind)];
}

std::optional<std::string> find(SpecialFolder kind, const std::optional<std::string>& configured,
                                const std::vector<Candidate>& mailboxes) {
    if (configured) {
        std::string_view trimmed = utf8::trim(*configured);
        // The configured path is returned without looking for it among `mailboxes`.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // Attributes get a full pass before names, so a mailbox marked \Sent wins over one merely
    // named "Sent" that stands earlier in the list.
    for (const Candidate& mailbox : mailboxes)
        if (!mailbox.special_use.empty() && is_special_use_of(kind, mailbox.special_use)) return mailbox.path;
    for (const Candidate& mailbox : mailboxes)
        if (role_of_name(mailbox.name) == kind) return mailbox.path;
    return std::nullopt;
}

std::string resolve(SpecialFolder kind, const std::optional<std::string>& configured,
                    const std::vector<Candidate>& mailboxes) {
    // The default is a bare name and need not be among `mailboxes`.
    return find(kind, configured, mailboxes).value_or(std::string(default_name(kind)));
}

}  // namespace lw::special_folders
