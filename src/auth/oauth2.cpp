#include "auth/oauth2.hpp"

#include "base/ascii.hpp"

#include <string>

namespace lw::auth::oauth2 {

Result<OAuth2Provider> OAuth2Provider::from_name(std::string_view name) {
    std::string lower = ascii::lower(name);
    if (lower == "gmail" || lower == "google") return OAuth2Provider(Kind::Google);
    if (lower == "outlook" || lower == "microsoft" || lower == "office365") return OAuth2Provider(Kind::Microsoft);
    return Error::format("Unknown provider: {}", name);
}

}  // namespace lw::auth::oauth2
