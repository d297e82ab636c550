// Finding contacts by a typed text, and joining the program's contacts with
// the desktop's without showing one address twice.
#pragma once

#include "contacts/contact.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::contacts {

enum class SearchFields {
    WithCustomFields,  // the program's own contacts
    WithoutCustomFields,  // the desktop's contacts
};

// The contacts, in their order, where the query (trimmed, in full Unicode
// lower case) occurs in the lower-cased display name, an address, the
// organisation, a nickname or, when asked, a custom field's name or value.
// A blank query matches every contact. The answer points into `contacts`.
std::vector<const Contact*> matching(const std::vector<Contact>& contacts, std::string_view query,
                                     SearchFields fields);

// `own` followed by every contact of `desktop` that shares no address
// (compared in lower case, untrimmed) with `own` or with a desktop contact
// taken before it. A desktop contact without an address is always taken.
std::vector<const Contact*> merged(std::vector<const Contact*> own, const std::vector<const Contact*>& desktop);

// What contact search answers: the contacts of `own` that match (custom
// fields searched too), then those of `desktop` (when the cache holds a
// list) that match and bring no address taken before (as `merged`). With a
// limit, at most that many: first those whose display name, a nickname or
// an address has a word that starts with the query, then the others, each
// part in that order. The answer points into the two lists.
std::vector<const Contact*> search(const std::vector<Contact>& own, const std::vector<Contact>* desktop,
                                   std::string_view query, std::optional<size_t> limit);

// The desktop contacts an import adds to `book`, in their order: those that
// share no address with it, and those without an address whose display
// name (trimmed, lower case) no contact of the book has. Each gets an empty
// id, so that the book gives it a new one.
std::vector<Contact> new_to_book(const ContactBook& book, std::vector<Contact> desktop);

}  // namespace lw::contacts
