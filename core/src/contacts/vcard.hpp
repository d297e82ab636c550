// vCard text: a lenient reader of any number of cards, and a writer of
// vCard 3.0. Only what the address book has fields for is read; every other
// property is skipped.
#pragma once

#include "contacts/contact.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lw::contacts::vcard {

// The contacts of every complete card, in card order. Never fails: lines
// outside cards, cards without END:VCARD and cards with neither a name nor
// an address give nothing. Names of properties and parameters are read
// without regard to ASCII case, folded lines are joined. A contact's id is
// its UID (empty without one); its time stamps are left empty. A contact
// with addresses but none marked preferred gets its first one marked.
std::vector<Contact> parse(std::string_view text);

// vCard 3.0 cards, one per contact in order, lines ended by CR LF and never
// folded. An address's label goes into its TYPE list when it is a plain
// word, and whole (any text) into an X-LABEL parameter unless it is "home"
// or "work", so that it reads back as written. Favourites and time stamps
// are not written.
std::string write(const std::vector<Contact>& contacts);

// Backslash escapes of property values: "\n" or "\N" is a line feed, a
// backslash before any other character gives that character, a backslash
// at the very end is dropped.
std::string unescape(std::string_view value);
// Backslash, line feed, comma and semicolon escaped, in that order.
std::string escape(std::string_view value);

}  // namespace lw::contacts::vcard
