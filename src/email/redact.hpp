// Keeping secrets out of what servers say. Servers that refuse a sign-in
// sometimes quote the line they refused, password or token included; the
// IMAP, SMTP and POP3 clients pass such answers through `redact` before the
// text leaves them, so that it reaches no error text, log line or
// `sync_error`.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lw::email {

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with each of `secrets` (every form in which the secret went out:
// the Base64 payload, the secret itself, its quoted form) replaced by
// "[redacted]" wherever it stands on its own (not inside a longer word, so
// that a short test password leaves the server's words alone), and likewise
// any start of one that is 12 characters or longer, for servers that cut
// the echo short.
std::string redact(std::string_view text, const std::vector<std::string_view>& secrets);

// The same for the text of every level of an error.
Error redact(const Error& error, const std::vector<std::string_view>& secrets);

}  // namespace lw::email
