#include "auth/oauth2.hpp"

#include <gtest/gtest.h>

namespace lw::auth::oauth2 {
namespace {

TEST(OAuth2Provider, FromNameIgnoresLetterCase) {
    using Kind = OAuth2Provider::Kind;
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case known[] = {
        {"gmail", Kind::Google},         {"GOOGLE", Kind::Google},       {"Gmail", Kind::Google},
        {"outlook", Kind::Microsoft},    {"Microsoft", Kind::Microsoft}, {"OFFICE365", Kind::Microsoft},
    };
    for (const auto& c : known) {
        auto provider = OAuth2Provider::from_name(c.name);
        ASSERT_TRUE(provider.ok()) << c.name;
        EXPECT_EQ(provider->kind(), c.kind) << c.name;
    }
    for (const char* name : {"yahoo", "", " gmail", "google.com", "office 365"}) {
        auto provider = OAuth2Provider::from_name(name);
        ASSERT_FALSE(provider.ok()) << name;
        EXPECT_EQ(provider.error().full(), std::string("Unknown provider: ") + name);
    }
}

}  // namespace
}  // namespace lw::auth::oauth2
