// vCard text: a lenient reader of any number of cards, and a writer of
// vCard 3.0. Only what the address book has fields for is read; every other
// property is skipped and counted.
#pragma once

#include "base/error.hpp"
#include "contacts/contact.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::contacts::vcard {

// What a text of cards gave.
struct Reading {
    std::vector<Contact> contacts;
    // Cards that gave no contact: with neither a name nor an address, cut
    // short by the next BEGIN:VCARD or by the end of the text.
    size_t skipped_cards = 0;
    // Properties of the contacts read that no field of the book holds
    // (PHOTO, TEL, ADR...), by name in upper case without its group, each
    // with how many had a value, in the order first met.
    std::vector<std::pair<std::string, size_t>> left_out;

    friend bool operator==(const Reading&, const Reading&) = default;
};

// The contacts of every complete card, in card order, and what was left
// out. Never fails: lines outside cards, cards without END:VCARD and cards
// with neither a name nor an address give no contact. Names of properties
// and parameters are read without regard to ASCII case, and a group before
// a name ("item1.EMAIL") is set aside; folded lines are joined, so are the
// soft line breaks of quoted-printable values. Lists (NICKNAME's commas,
// N's semicolons) are split where the separator is not escaped. A value marked
// ENCODING=QUOTED-PRINTABLE is decoded; a value whose bytes are not UTF-8
// is read in the charset its CHARSET parameter names. A group's Apple label
// (X-ABLabel) names its address or field. A contact's id is its UID (empty
// without one); its time stamps are left empty. A contact with addresses
// but none marked preferred gets its first one marked.
Reading read(std::string_view text);
// The contacts alone.
std::vector<Contact> parse(std::string_view text);

// Reads the bytes of a vCard file: UTF-8 with or without a byte-order mark,
// or UTF-16 (by its byte-order mark, or the zero bytes of its first
// character without one). A file that is not UTF-8 and has no byte-order
// mark is read as windows-1252 where no CHARSET parameter names the
// charset of its bytes. Fails with "stream did not contain valid UTF-8"
// when a file with the UTF-8 byte-order mark holds bytes that are not
// UTF-8 and that no CHARSET parameter accounts for.
Result<Reading> read_file(std::string_view bytes);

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
// Backslash, line break, comma and semicolon escaped, in that order; a line
// break is "\n" whether it was a line feed, CR LF or a lone CR (a CR in a
// line ends it for some readers).
std::string escape(std::string_view value);

}  // namespace lw::contacts::vcard
