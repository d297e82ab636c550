#include "contacts/search.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <unordered_set>

namespace lw::contacts {
namespace {

std::string folded(std::string_view text) { return utf8::to_lower_full(text); }

bool has_any(const std::unordered_set<std::string>& known, const Contact& contact) {
    for (const ContactEmail& email : contact.emails)
        if (known.contains(folded(email.address))) return true;
    return false;
}

// Whether `field` in lower case holds `query` (already lower case). Plain
// ASCII, the common case, is compared in place; anything else is folded.
bool folded_contains(std::string_view field, std::string_view query) {
    for (char c : field) {
        if (static_cast<unsigned char>(c) >= 0x80) return folded(field).find(query) != std::string::npos;
    }
    if (query.size() > field.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto found = std::search(field.begin(), field.end(), query.begin(), query.end(),
                             [&](char a, char b) { return lower(a) == b; });
    return found != field.end() || query.empty();
}

class Query {
public:
    explicit Query(std::string_view text) : folded_(folded(utf8::trim(text))) {}

    bool blank() const { return folded_.empty(); }

    bool in(std::string_view field) const { return folded_contains(field, folded_); }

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
    for (const Contact* contact : own)
        for (const ContactEmail& email : contact->emails) known.insert(folded(email.address));
    for (const Contact* contact : desktop) {
        if (has_any(known, *contact)) continue;
        for (const ContactEmail& email : contact->emails) known.insert(folded(email.address));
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
