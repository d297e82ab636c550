/*
 * Checks the base helpers: errors that carry a chain of causes, a lock that refuses access after a
 * holder fails, time formatting and parsing, and random UUIDs. The two small functions at the top
 * give the error tests a real call path, in which a failure in one function passes through LW_TRY
 * in the other and gains a context on the way. The tests share no state, so they can run in any
 * order. Most are tables whose rows pair an input with its exact output, and a failing row prints
 * its input.
 */
#include "app_handle.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

namespace lw {
namespace {

// Both returns convert to the same Result: an Error for anything outside '0' to '9', else the
// digit's value, so '7' gives 7.
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return Error::format("not a digit: {}", c);
    return c - '0';
}

// The sum of the digits, or the first failure. For "1x3" the total is 1 when x fails, and the
// function leaves before it reads the 3. An empty string sums to 0.
Result<int> sum_digits(std::string_view s) {
    int total = 0;
    for (char c : s) {
        // LW_TRY returns the error to the caller at once, so the context has to be added to the
        // inner result before the macro sees it.
        LW_TRY(int d, parse_digit(c).context("Failed to read the number"));
        total += d;
    }
    return total;
}

TEST(Error, ContextKeepsOwnMessageAndChain) {
    // Each context wraps the error before it, so the last one added is outermost: message() gives
    // that one alone, while full() reads from the outside in.
    Error e = Error("connection reset").context("Failed to fetch").context("Sync failed");
    EXPECT_EQ(e.message(), "Sync failed");
    EXPECT_EQ(e.full(), "Sync failed: Failed to fetch: connection reset");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "Failed to fetch");
}

TEST(Error, TryPropagatesWithContext) {
    EXPECT_EQ(*sum_digits("123"), 6);
    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "Failed to read the number: not a digit: x");
    // Asking a failed Result for its value throws Failure; ok() and error() are the way to look at
    // it without an exception.
    EXPECT_THROW(bad.value(), Failure);
}

TEST(Error, ACodedSentenceIsFilledAndKeepsItsNameUnderContext) {
    struct Case {
        std::string_view text;
        std::vector<std::pair<std::string, std::string>> values;
        std::string filled;
    };
    // Placeholders are filled by name and not by position. An unknown name or an unclosed brace
    // stays as written, and a filled-in value is not searched again, so a value of "{not a name}"
    // survives.
    const Case cases[] = {
        {"It is sealed with {ciphers}.", {{"ciphers", "AES-256, CAST5"}}, "It is sealed with AES-256, CAST5."},
        {"{a} and {b}", {{"b", "2"}, {"a", "1"}}, "1 and 2"},
        {"kept {unknown} and {a}", {{"a", "x"}}, "kept {unknown} and x"},
        {"a value holding braces: {detail}", {{"detail", "{not a name}"}}, "a value holding braces: {not a name}"},
        {"no close {brace", {}, "no close {brace"},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        Error e = Error::coded("some", c.text, c.values);
        EXPECT_EQ(e.message(), c.filled) << c.text;
        ASSERT_NE(e.code(), nullptr);
        EXPECT_EQ(e.code()->name, "some");
        // The values stay beside the filled text in the order they were given, so the sentence can
        // be filled again from the name and values.
        EXPECT_EQ(e.code()->values, c.values);
    }
    EXPECT_EQ(Error("plain").code(), nullptr);
    // A context wraps it: the outer error has no name, its cause keeps it.
    Error wrapped = Error::coded("some", "inner").context("Failed");
    EXPECT_EQ(wrapped.code(), nullptr);
    ASSERT_NE(wrapped.cause(), nullptr);
    ASSERT_NE(wrapped.cause()->code(), nullptr);
    EXPECT_EQ(wrapped.cause()->code()->name, "some");
}

// What a page is given beside a failure's text: the coded sentence's name,
// its values and the contexts before it, which the page keeps as they are.
TEST(Error, APageIsGivenTheCodedSentenceOfAChain) {
    const Error coded = Error::coded("notSaved", "Right, but not saved: {detail}", {{"detail", "D-Bus"}});
    struct Case {
        Error error;
        std::optional<std::string> form;
    };
    // The "before" text ends with its colon and space, so "before" followed by the coded sentence
    // gives "text" again. Rows compare dumped JSON, so the order of the keys counts too.
    const Case cases[] = {
        {coded, R"({"text":"Right, but not saved: D-Bus","code":"notSaved","args":{"detail":"D-Bus"},"before":""})"},
        {coded.context("Failed to save").context("Keys"),
         R"({"text":"Keys: Failed to save: Right, but not saved: D-Bus","code":"notSaved","args":{"detail":"D-Bus"},)"
         R"("before":"Keys: Failed to save: "})"},
        {Error::coded("noVersion", "The manifest names no version."),
         R"({"text":"The manifest names no version.","code":"noVersion","args":{},"before":""})"},
        {Error("disk is full").context("Failed to do the thing"), std::nullopt},
    };
    for (const Case& c : cases) {
        // A chain with no coded error in it has no form; both sides then become nullopt and
        // compare equal.
        std::optional<Json> form = coded_failure(c.error);
        EXPECT_EQ(form ? std::optional<std::string>(form->dump()) : std::nullopt, c.form) << c.error.full();
    }
}

TEST(Guarded, LockPoisonedAfterHolderThrows) {
    Guarded<int> value(1);
    {
        // The inner block releases this lock before the checks below. A holder that ends normally
        // leaves the value usable.
        auto locked = value.lock();
        ASSERT_TRUE(locked.ok());
        **locked = 2;
    }
    EXPECT_FALSE(value.is_poisoned());
    // The exception destroys the held lock while the stack unwinds, and that is what poisons the
    // value.
    EXPECT_THROW(
        {
            auto locked = value.lock();
            **locked = 3;
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    // Poisoning comes back as an error from lock(), not as an exception, and the half-finished
    // value cannot be reached through it.
    auto again = value.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
}

TEST(Time, Formats) {
    // 2026-12-14 19:38:51.123456 UTC, a Monday.
    time::Instant t = time::from_unix_seconds(1797277131) + std::chrono::microseconds(123456);
    // The plain form drops the fraction and writes the offset as +00:00, while the form with
    // microseconds ends in Z.
    EXPECT_EQ(time::rfc3339(t), "2026-12-14T19:38:51+00:00");
    EXPECT_EQ(time::rfc3339_micros(t), "2026-12-14T19:38:51.123456Z");
    EXPECT_EQ(time::rfc2822(t), "Mon, 14 Dec 2026 19:38:51 +0000");
    EXPECT_EQ(time::date(t), "2026-12-14");
    // The day of the month always has two digits.
    EXPECT_EQ(time::rfc2822(time::from_unix_seconds(0)), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(time::rfc2822(time::from_unix_seconds(1704164645)), "Tue, 02 Jan 2024 03:04:05 +0000");
}

TEST(Time, ParseRfc3339) {
    struct Case {
        const char* text;
        int64_t seconds;  // -1: refused
    };
    // An offset is subtracted to reach UTC: 20:38:51+01:00 and 18:08:51-01:30 are both 19:38:51.
    // Lower-case t and z are accepted and a fraction is cut off, not rounded. A day that does not
    // exist, a missing offset and an offset without its colon are refused.
    const Case cases[] = {
        {"2026-12-14T19:38:51+00:00", 1797277131},
        {"2026-12-14T19:38:51Z", 1797277131},
        {"2026-12-14t19:38:51.999z", 1797277131},
        {"2026-12-14T20:38:51+01:00", 1797277131},
        {"2026-12-14T18:08:51-01:30", 1797277131},
        {"2026-02-30T00:00:00Z", -1},
        {"2026-12-14 19:38", -1},
        {"2026-12-14T19:38:51", -1},
        {"2026-12-14T19:38:51+0100", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        auto parsed = time::parse_rfc3339(c.text);
        if (c.seconds < 0) {
            EXPECT_FALSE(parsed.ok()) << c.text;
        } else {
            ASSERT_TRUE(parsed.ok()) << c.text;
            EXPECT_EQ(time::unix_seconds(*parsed), c.seconds) << c.text;
        }
    }
}

TEST(Uuid, VersionFourLowerCaseHyphenated) {
    // The fixed 4 is the version digit, and 8, 9, a or b is the variant digit of a random UUID.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a full count means that no value came twice.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace lw
