// IMAP mailbox names in modified UTF-7 (RFC 3501 section 5.1.3), both ways.
// Names are sent and stored exactly as the server lists them; these turn
// them into text for people and a typed name into a server name.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace lw::email::imap {

// UTF-8 text to a modified UTF-7 mailbox name. Fails on invalid UTF-8.
Result<std::string> encode_mailbox_name(std::string_view utf8);

// A modified UTF-7 mailbox name to UTF-8. Fails on a name that is not valid
// modified UTF-7 (an unterminated or badly padded shift, a lone surrogate).
Result<std::string> decode_mailbox_name(std::string_view name);

}  // namespace lw::email::imap
