// How a mail connection (IMAP, SMTP or POP3) is secured, and the `security`
// setting that chooses it.
#pragma once

#include "base/error.hpp"

#include <string_view>

namespace lw::email {

// TLS from the first byte, plain TCP upgraded by STARTTLS (STLS in POP3), or
// plain TCP throughout.
enum class SecurityMode { Tls, StartTls, None };

// The mode of a server's `security` setting: exactly "tls", "starttls" or
// "none". Anything else is refused ("Unknown security mode: {}") rather than
// taken as plain, so a typing slip never sends a password in clear.
Result<SecurityMode> parse_security_mode(std::string_view text);

}  // namespace lw::email
