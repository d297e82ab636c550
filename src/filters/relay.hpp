// What forwards and automatic replies sent by filters are made of: the
// received message read for them, and the bytes of the messages sent.
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"
#include "email/types.hpp"
#include "storage/config/account.hpp"
#include "storage/config/lists.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::filters {

// The parts of a received message that forwards and replies quote. Every
// text is free of control characters (CR and LF above all), so none can add
// a header line to mail the program sends by itself.
struct SourceMessage {
    std::vector<email::types::Address> from;
    std::vector<email::types::Address> reply_to;
    std::optional<std::string> subject;
    std::optional<std::string> date;        // RFC 2822
    std::optional<std::string> message_id;  // without angle brackets
    std::optional<std::string> references;
};

// Nothing when the bytes do not parse as a message.
std::optional<SourceMessage> read_source(std::string_view raw);

// The text without control characters (C0, DEL and C1).
std::string without_controls(std::string_view text);

// New values for one message: its UUIDs and its time. Tests pin them.
struct Stamp {
    std::string message_uuid;
    std::string boundary_uuid;
    time::Instant now;
};
Stamp new_stamp();

// "Name <address>" when the account has a display name that is not blank,
// made safe for a header, else the address.
std::string from_header_value(const storage::config::AccountConfig& account);

// The forward of `raw` (attached whole) to one recipient.
Result<std::string> build_forward(const storage::config::AccountConfig& account, std::string_view recipient,
                                  std::string_view raw, const Stamp& stamp);

// Recipient lists of a stationery ("a@x, Name <b@y>").
std::vector<email::types::Address> address_list(std::string_view text);

// The automatic reply made from the stationery.
Result<std::string> build_reply(const storage::config::AccountConfig& account, const storage::config::Stationery& stationery,
                                const SourceMessage& source, const std::vector<email::types::Address>& to,
                                const std::vector<email::types::Address>& cc, const Stamp& stamp);

// Why a received message must not be answered automatically, or nothing.
std::optional<std::string> reply_guard(std::string_view raw);

}  // namespace lw::filters
