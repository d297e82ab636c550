/*
 * Checks that redact puts [redacted] in place of secrets, first in plain text through a table of
 * inputs and expected outputs, then in an Error, where the outer levels are searched as well as
 * the innermost message. The two tests share no state and need no order.
 */
#include "email/redact.hpp"

#include <gtest/gtest.h>

namespace lw::email {
namespace {

TEST(Redact, EveryFormOfTheSecretGoes) {
    struct Case {
        const char* what;
        std::string text;
        // The views point at string literals, which live as long as the program, so they stay
        // valid for the whole loop.
        std::vector<std::string_view> secrets;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing to hide", "535 5.7.8 Authentication failed", {"AGCosOOtRXHhM2JgsP==", "secret"},
         "535 5.7.8 Authentication failed"},
        {"echoed payload", "500 Unknown: AUTH PLAIN AGCosOOtRXHhM2JgsP==\r\n", {"AGCosOOtRXHhM2JgsP==", "secret"},
         "500 Unknown: AUTH PLAIN [redacted]\r\n"},
        {"echoed password, twice", "-ERR PASS secret: secret?", {"secret"}, "-ERR PASS [redacted]: [redacted]?"},
        {"the longer form first", "NO LOGIN alice \"pa\\\\ss\"", {"pa\\ss", "\"pa\\\\ss\""}, "NO LOGIN alice [redacted]"},
        {"an echo cut short", "BAD line: AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJl…",
         {"dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2tlbgEB", "token"}, "BAD line: AUTH XOAUTH2 [redacted]…"},
        {"a short start is not an echo", "BAD dXNlcj1h", {"dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2tlbgEB"}, "BAD dXNlcj1h"},
        {"empty secret ignored", "text", {""}, "text"},
        {"inside a longer word it stays", "-ERR invalid token", {"tok"}, "-ERR invalid token"},
        {"beside punctuation it goes", "-ERR (tok)", {"tok"}, "-ERR ([redacted])"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.expected) << c.what;
}

TEST(Redact, EveryLevelOfAnError) {
    // Each context goes in front of what was there, so full() reads from the last one added to the
    // first message. The secret sits in the two inner levels; the outermost has none and must come
    // back unchanged.
    Error error = Error("-ERR bad PASS hunter2").context("POP3 rejected hunter2").context("Failed to sync");
    EXPECT_EQ(redact(error, {"hunter2"}).full(), "Failed to sync: POP3 rejected [redacted]: -ERR bad PASS [redacted]");
    EXPECT_EQ(redact(Error("x"), {"y"}).full(), "x");
}

}  // namespace
}  // namespace lw::email
