/*
 * Maps the setting's text to a mode by case-sensitive comparison, so "TLS" is an error, as "tls "
 * is.
 */
#include "email/security.hpp"

namespace lw::email {

Result<SecurityMode> parse_security_mode(std::string_view text) {
    if (text == "tls") return SecurityMode::Tls;
    if (text == "starttls") return SecurityMode::StartTls;
    if (text == "none") return SecurityMode::None;
    return Error::format("Unknown security mode: {}", text);
}

}  // namespace lw::email
