#include "contacts/search.hpp"

#include "utf8.hpp"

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
    }

    bool blank() const { return folded_.empty(); }

    // Whether `field`, folded, holds the query. Most fields are passed over
    // on a look for the query's first byte; one buffer serves the others, so
    // a search allocates only for the rare field outside ASCII.
    bool in(std::string_view field) const {
        if (first_ && std::memchr(field.data(), *first_, field.size()) == nullptr &&
            (first_upper_ == *first_ || std::memchr(field.data(), first_upper_, field.size()) == nullptr))
            return false;
        fold_into(field, scratch_);
        return scratch_.find(folded_) != std::string::npos;
    }

    bool matches(const Contact& c, SearchFields fields) const {
        if (blank() || in(c.displayName)) return true;
        for (const ContactEmail& email : c.emails)
            if (in(email.address)) return true;
        if (c.organization && in(*c.organization)) return true;
        for (const std::string& nickname : c.nicknames)
            if (in(nickname)) return true;
        if (fields == SearchFields::WithCustomFields)
            for (const ContactField& field : c.fields)
                if (in(field.name) || in(field.value)) return true;
        return false;
    }

private:
    std::string folded_;
    std::optional<char> first_;
    char first_upper_ = 0;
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
