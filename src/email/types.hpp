// Records shared by the mail code.
#pragma once

#include "base/error.hpp"
#include "storage/config/fields.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::types {

// A display name and an address, the element of every address list.
struct Address {
    std::optional<std::string> name;
    std::string email;

    friend bool operator==(const Address&, const Address&) = default;
};

}  // namespace lw::email::types

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<email::types::Address> = record("Address",
    optional("name", &email::types::Address::name),
    required("email", &email::types::Address::email));

}  // namespace lw::storage::config

namespace lw::email::types {

// One message's header record as fetched from the server. The UID is the
// last ":"-separated piece of `id`.
struct MessageHeader {
    std::string id;          // "<mailbox id>:<uid>"
    std::string message_id;  // empty when the message has none
    std::string account_id;
    std::string mailbox_id;
    std::vector<Address> from;
    std::vector<Address> to;
    std::vector<Address> cc;
    std::string subject;
    std::string date;  // as the server sent it
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::optional<std::string> list_id;
    std::optional<std::string> list_unsubscribe;
    std::optional<std::string> delivered_to;
    std::optional<std::string> authentication_results;
    std::optional<std::string> return_path;
    std::optional<std::string> snippet;
    std::optional<uint32_t> size;
    std::optional<uint8_t> priority;  // 1 (highest) to 5
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool draft = false;
    bool forwarded = false;
    bool has_attachments = false;
    bool is_encrypted = false;
    bool is_signed = false;

    friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// The role of a mailbox.
enum class MailboxType { Inbox, Sent, Drafts, Trash, Spam, Archive, Custom };

// "Inbox" ... "Custom".
std::string_view mailbox_type_name(MailboxType type);

// One mailbox of an account's server. Names are UTF-8 here; the IMAP
// session turns them into the server's modified UTF-7 on the wire.
struct Mailbox {
    std::string id;          // "<account id>:<path>"
    std::string account_id;
    std::string name;        // the last segment of the path, for display
    std::string path;        // the full name (UTF-8)
    std::string local_path;  // the mbox file name
    std::optional<std::string> delimiter;
    std::optional<uint32_t> uid_validity;
    std::optional<uint32_t> uid_next;
    uint32_t total_messages = 0;
    uint32_t unread_messages = 0;
    MailboxType type = MailboxType::Custom;
    // The special-use attribute the server listed (\Trash, \Sent...); empty
    // when the type comes from the name or there is none.
    std::string special_use{};
    // False for a \Noselect or \NonExistent entry: a node of the tree that
    // is never selected or synchronised.
    bool selectable = true;

    friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// The stored form of an address list (the address columns of the message
// database): a compact JSON array of {"name":<text or null>,"email":<text>}
// objects, no white space between tokens; an empty list is "[]". Bytes that
// are not UTF-8 are written as U+FFFD.
std::string write_address_list(std::span<const Address> addresses);

// Reads the stored form back. A missing or null "name" is no name; keys
// other than "name" and "email" are ignored; a key given twice is refused.
// An entry may also be the two-element array [name or null, email].
Result<std::vector<Address>> read_address_list(std::string_view json);

// An address list as one line of words for the search index and the
// filters: "name email" for an address with a name (an empty name still
// gives the leading space), the e-mail alone without one, joined by single
// spaces; no commas or angle brackets. Empty for an empty list.
std::string addrs_to_string(std::span<const Address> addresses);

// The words of a stored address list, as addrs_to_string gives them for
// what read_address_list reads; empty when it does not read. The compact
// form write_address_list writes is read without making the list first.
std::string address_list_words(std::string_view json);

}  // namespace lw::email::types
