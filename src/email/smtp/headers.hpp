// Header values of outgoing messages: encoded words, display names, address
// lists, Message-ID domains, and the checks that keep outside text from
// adding header lines of its own.
#pragma once

#include "base/error.hpp"
#include "email/types.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lw::email::smtp {

inline constexpr std::string_view kMailer = "Larkwhistle 1.0.1";
// The Message-ID domain of senders whose address has no usable one.
inline constexpr std::string_view kLocalDomain = "larkwhistle.local";

// The value unchanged when it is printable ASCII (0x20-0x7E), otherwise one
// "=?UTF-8?B?...?=" word holding all of it, never split or folded.
std::string encode_header_if_needed(std::string_view value);

// A display name made safe for a header: an encoded word, a quoted string
// (specials present) or the name as it is.
std::string header_display_name(std::string_view name);

// One header-ready text per address: the bare address, or "name <address>".
// Fails when an address holds a control character.
Result<std::vector<std::string>> format_address_list(const std::vector<types::Address>& addresses);

// The texts joined with ", ".
std::string join_addresses(const std::vector<std::string>& texts);

// The domain part for Message-IDs: the trimmed text after the last "@" when
// it has a dot and no white space, `kLocalDomain` otherwise.
std::string message_id_domain(std::string_view address);

// Refuses text bound for a header line that holds a control character
// (CR and LF above all): `what` names the value in the error.
Result<void> refuse_controls(std::string_view what, std::string_view value);

// The inside of a quoted MIME parameter (name="...", filename="..."): an
// encoded word for non-ASCII or control characters, else the text with "\"
// and '"' escaped.
std::string quoted_parameter(std::string_view value);

}  // namespace lw::email::smtp
