#include "contacts/search.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace lw::contacts {
namespace {

std::string folded(std::string_view text) { return utf8::to_lower_full(text); }

// Folds `text` into `out`, reusing its storage: plain ASCII, the common
// case of names and addresses, is lowered in place without an allocation;
// anything else goes through the full mapping.
void fold_into(std::string_view text, std::string& out) {
    out.assign(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            out = folded(text);
            return;
        }
        if (u - 'A' < 26u) c = static_cast<char>(u + ('a' - 'A'));
    }
}

bool has_any(const std::unordered_set<std::string>& known, const Contact& contact, std::string& scratch) {
    for (const ContactEmail& email : contact.emails) {
        fold_into(email.address, scratch);
        if (known.contains(scratch)) return true;
    }
    return false;
}

bool has_any(const std::unordered_set<std::string>& known, const Contact& contact) {
    std::string scratch;
    return has_any(known, contact, scratch);
}

void add_addresses(std::unordered_set<std::string>& known, const Contact& contact, std::string& scratch) {
    for (const ContactEmail& email : contact.emails) {
        fold_into(email.address, scratch);
        known.insert(scratch);
    }
}

// A word starts after a space or punctuation of ASCII ("ann" in "Lee, Ann",
// "doe" in "jane.doe@example.org"), never after a letter or digit.
bool separates_words(char before) {
    const auto c = static_cast<unsigned char>(before);
    return c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

class Query {
public:
    explicit Query(std::string_view text) : folded_(folded(utf8::trim(text))) {
        // Of the letters outside ASCII only U+0130 (to "i" and a combining
        // dot) and U+212A (the Kelvin sign, to "k") lower to an ASCII byte,
        // and an ASCII byte never occurs inside a longer character: a field
        // can hold a query that starts with any other ASCII byte only where
        // it holds that byte in one case or the other.
        if (!folded_.empty()) {
            const auto c = static_cast<unsigned char>(folded_.front());
            if (c < 0x80 && c != 'i' && c != 'k') {
                first_ = static_cast<char>(c);
                first_upper_ = c - 'a' < 26u ? static_cast<char>(c - ('a' - 'A')) : static_cast<char>(c);
            }
        }
        // For the same reason a query of ASCII without those two letters
        // is found, and at the same places, in a field whose ASCII letters
        // alone are lowered: what the full mapping makes of the rest is
        // never part of it, and never a space or punctuation before it.
        ascii_lowering_suffices_ = std::all_of(folded_.begin(), folded_.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80 && c != 'i' && c != 'k';
        });
    }

    bool blank() const { return folded_.empty(); }

    enum class Occurs { No, InsideAWord, AtAWordStart };

    // Where the query occurs in `field`, folded. Most fields are passed
    // over on a look for the query's first byte; one buffer serves the
    // others, so a search allocates only for the rare field outside ASCII.
    Occurs in(std::string_view field) const {
        if (first_ && std::memchr(field.data(), *first_, field.size()) == nullptr &&
            (first_upper_ == *first_ || std::memchr(field.data(), first_upper_, field.size()) == nullptr))
            return Occurs::No;
        if (ascii_lowering_suffices_) return occurs_lowered(field);
        fold_into(field, scratch_);
        size_t at = scratch_.find(folded_);
        if (at == std::string::npos) return Occurs::No;
        for (; at != std::string::npos; at = scratch_.find(folded_, at + 1))
            if (at == 0 || separates_words(scratch_[at - 1])) return Occurs::AtAWordStart;
        return Occurs::InsideAWord;
    }

    // Whether the contact matches, and whether its display name, a nickname
    // or an address has a word that starts with the query (a blank query
    // matches every contact so).
    std::optional<bool> match(const Contact& c, SearchFields fields) const {
        if (blank()) return true;
        bool inside = false;
        auto look = [&](std::string_view field) {
            Occurs occurs = in(field);
            inside = inside || occurs == Occurs::InsideAWord;
            return occurs == Occurs::AtAWordStart;
        };
        if (look(c.displayName)) return true;
        for (const ContactEmail& email : c.emails)
            if (look(email.address)) return true;
        for (const std::string& nickname : c.nicknames)
            if (look(nickname)) return true;
        if (inside) return false;
        if (c.organization && in(*c.organization) != Occurs::No) return false;
        if (fields == SearchFields::WithCustomFields)
            for (const ContactField& field : c.fields)
                if (in(field.name) != Occurs::No || in(field.value) != Occurs::No) return false;
        return std::nullopt;
    }

    bool matches(const Contact& c, SearchFields fields) const { return match(c, fields).has_value(); }

private:
    // `in` where lowering the ASCII capitals suffices: compared byte by
    // byte in place, without a copy of the field.
    Occurs occurs_lowered(std::string_view field) const {
        const size_t n = folded_.size();
        Occurs found = Occurs::No;
        for (size_t at = 0; at + n <= field.size(); ++at) {
            size_t k = 0;
            while (k < n && lowered(field[at + k]) == folded_[k]) ++k;
            if (k < n) continue;
            if (at == 0 || separates_words(field[at - 1])) return Occurs::AtAWordStart;
            found = Occurs::InsideAWord;
        }
        return found;
    }

    static char lowered(char c) {
        const auto u = static_cast<unsigned char>(c);
        return u - 'A' < 26u ? static_cast<char>(u + ('a' - 'A')) : c;
    }

    std::string folded_;
    std::optional<char> first_;
    char first_upper_ = 0;
    bool ascii_lowering_suffices_ = false;
    mutable std::string scratch_;
};

}  // namespace

std::vector<const Contact*> matching(const std::vector<Contact>& contacts, std::string_view query,
                                     SearchFields fields) {
    Query q(query);
    std::vector<const Contact*> out;
    for (const Contact& contact : contacts)
        if (q.matches(contact, fields)) out.push_back(&contact);
    return out;
}

std::vector<const Contact*> merged(std::vector<const Contact*> own, const std::vector<const Contact*>& desktop) {
    std::unordered_set<std::string> known;
    std::string scratch;
    for (const Contact* contact : own) add_addresses(known, *contact, scratch);
    own.reserve(own.size() + desktop.size());
    for (const Contact* contact : desktop) {
        if (has_any(known, *contact, scratch)) continue;
        add_addresses(known, *contact, scratch);
        own.push_back(contact);
    }
    return own;
}

std::vector<const Contact*> search(const std::vector<Contact>& own, const std::vector<Contact>* desktop,
                                   std::string_view query, std::optional<size_t> limit) {
    Query q(query);
    struct Found {
        const Contact* contact;
        bool at_a_word_start;
    };
    std::vector<Found> found;
    size_t at_word_starts = 0;
    for (const Contact& contact : own) {
        std::optional<bool> match = q.match(contact, SearchFields::WithCustomFields);
        if (!match) continue;
        found.push_back({&contact, *match});
        // The answer is full: nothing later, and nothing of the desktop's,
        // comes before these.
        if (*match && limit && ++at_word_starts == *limit) break;
    }
    if (desktop && !(limit && at_word_starts == *limit)) {
        std::vector<Found> theirs;
        for (const Contact& contact : *desktop)
            if (std::optional<bool> match = q.match(contact, SearchFields::WithoutCustomFields))
                theirs.push_back({&contact, *match});
        // Of the addresses of the book's matches only those a desktop match
        // has can drop one: the set holds those, not the whole answer's.
        std::string scratch;
        std::unordered_set<std::string> wanted;
        for (const Found& f : theirs) add_addresses(wanted, *f.contact, scratch);
        std::unordered_set<std::string> known;
        for (const Found& f : found) {
            for (const ContactEmail& email : f.contact->emails) {
                fold_into(email.address, scratch);
                if (wanted.contains(scratch)) known.insert(scratch);
            }
        }
        for (const Found& f : theirs) {
            if (has_any(known, *f.contact, scratch)) continue;
            add_addresses(known, *f.contact, scratch);
            found.push_back(f);
        }
    }
    if (limit) {
        std::stable_partition(found.begin(), found.end(), [](const Found& f) { return f.at_a_word_start; });
        if (found.size() > *limit) found.resize(*limit);
    }
    std::vector<const Contact*> out;
    out.reserve(found.size());
    for (const Found& f : found) out.push_back(f.contact);
    return out;
}

std::vector<Contact> new_to_book(const ContactBook& book, std::vector<Contact> desktop) {
    std::unordered_set<std::string> addresses;
    std::unordered_set<std::string> names;
    for (const Contact& contact : book.contacts) {
        for (const ContactEmail& email : contact.emails) addresses.insert(folded(email.address));
        names.insert(folded(utf8::trim(contact.displayName)));
    }
    std::vector<Contact> out;
    for (Contact& contact : desktop) {
        if (contact.emails.empty() ? names.contains(folded(utf8::trim(contact.displayName)))
                                   : has_any(addresses, contact))
            continue;
        contact.id.clear();
        out.push_back(std::move(contact));
    }
    return out;
}

}  // namespace lw::contacts
