// Recipient expansion over the address book: group names become their
// members, nicknames become the contact's name and address, and repeated
// entries go.
#pragma once

#include "contacts/contact.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lw::contacts {

// Each element of `recipients` is one entry (never split at commas). Entries
// are trimmed; blank ones vanish. A group name (matched trimmed and without
// regard to case, first group in book order) is replaced by its members,
// expanded the same way; a group met again inside itself adds nothing. A
// nickname (first contact in book order) becomes the contact's display name
// and its primary address ("Ann Lee <ann@example.org>", the address alone
// when the name is empty, the name quoted when it holds a comma, a quote or
// another special character); a contact without an address leaves the
// nickname as typed. Anything else stays as typed. An entry whose
// lower-case form was already produced is dropped.
std::vector<std::string> expand_recipients(const ContactBook& book, const std::vector<std::string>& recipients);

// The address a contact is written to: the first one marked primary, else
// the first; none when it has no address.
const ContactEmail* chosen_email(const Contact& contact);

// "Name <address>" with the name quoted when a header would read it as
// more than one phrase, or the address alone when the name is empty.
std::string name_and_address(std::string_view name, std::string_view address);

}  // namespace lw::contacts
