// OAuth2 sign-in providers.
#pragma once

#include "base/error.hpp"

#include <string_view>

namespace lw::auth::oauth2 {

class OAuth2Provider {
public:
    enum class Kind { Google, Microsoft };

    // The provider of an account's `oauth2_provider` text, in any letter
    // case: "gmail" or "google"; "outlook", "microsoft" or "office365".
    // Any other name is the error "Unknown provider: {name}".
    static Result<OAuth2Provider> from_name(std::string_view name);

    explicit OAuth2Provider(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    friend bool operator==(const OAuth2Provider&, const OAuth2Provider&) = default;

private:
    Kind kind_;
};

}  // namespace lw::auth::oauth2
