// The SASL payloads every mail protocol signs in with, and the server's
// challenge made fit for an error text.
#include "email/sasl.hpp"

#include "base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::email::sasl {
namespace {

TEST(Sasl, Payloads) {
    struct Case {
        std::string got;
        std::string decoded;
    };
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL bytes, at which a plain literal would end. The literal is split
    // after `\x01` because the `a` of `auth` would otherwise be read as another hex digit.
    const Case cases[] = {
        {plain_payload("me@x.test", "pw"), "\0me@x.test\0pw"s},
        {plain_payload("", ""), "\0\0"s},
        {xoauth2_payload("me@x.test", "ya29.t"), "user=me@x.test\x01" "auth=Bearer ya29.t\x01\x01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.find_first_of("\r\n"), std::string::npos) << c.got;
        EXPECT_EQ(base64::decode_strict(c.got), c.decoded) << c.got;
    }
}

TEST(Sasl, Xoauth2Payload) {
    // Compared with fixed Base64, so a mistake shared by the encoder and `decode_strict` can't
    // cancel out here.
    EXPECT_EQ(xoauth2_payload("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

TEST(Sasl, ChallengeText) {
    struct Case {
        const char* what;
        std::string challenge;
        std::string text;
    };
    const Case cases[] = {
        {"an XOAUTH2 error report", base64::encode(R"({"status":"401"})"), R"({"status":"401"})"},
        {"control and non-ASCII bytes", base64::encode("a\tb\xC3\xA9\n"), "a?b???"},
        {"not Base64", "not base64!", ""},
        {"empty", "", ""},
        {"long text cut", base64::encode(std::string(300, 'x')), std::string(200, 'x')},
        {"too long to read", std::string(4100, 'A'), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(challenge_text(c.challenge), c.text) << c.what;
}

}  // namespace
}  // namespace lw::email::sasl
