// The outbox file: reading and writing queue.json, keeping an unreadable
// file aside, and the send times (when an entry is due, how a time from
// the page is stored).
#include "files.hpp"
#include "log_recorder.hpp"
#include "messages/outbox.hpp"
#include "temp_dir.hpp"
#include "utf8.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace lw::messages::outbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The smallest draft the reader accepts: it has no id, attachments or other optional keys. Tests
// look for parts of this text, so its spacing matters as well as its values.
const char* kDraft = R"({"accountId": "acc", "to": [{"name": null, "email": "bob@example.test"}], "cc": [], "bcc": [],
    "subject": "Hi", "body": "Hello €", "bodyType": "text", "signMessage": false, "encryptMessage": false})";

// Builds one entry as JSON text. The extra text lands directly behind the queuedAt value, so it
// has to begin with its own comma, as in `, "lastError": 3`. The doubled braces are how fmt writes
// a single one.
std::string entry(std::string extra, std::string draft = kDraft) {
    return fmt::format(R"({{"id": "e1", "draft": {}, "queuedAt": "2026-12-18T10:00:00+00:00"{}}})", draft, extra);
}

TEST(OutboxFile, ReadsEntriesAndRefusesBrokenOnes) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // nullptr: reads
    };
    std::string no_subject = kDraft;
    // 17 is the length of the text searched for, including the blank after its comma. If kDraft
    // changes so that it is no longer found, replace throws and the test fails instead of quietly
    // testing a complete draft.
    no_subject.replace(no_subject.find(R"("subject": "Hi", )"), 17, "");
    // A repeated key is refused rather than the last one winning. For entries written as lists,
    // "invalid length" gives the number of values found: id and draft without queuedAt are 2, and
    // a draft that stops before its 14th value has 13.
    const Case cases[] = {
        {"without lastError and sendAfter", "[" + entry("") + "]", nullptr},
        {"with a key it does not know", "[" + entry(R"(, "colour": "red")") + "]", nullptr},
        {"white space around", " \n[" + entry(R"(, "lastError": null, "sendAfter": null)") + "]\n ", nullptr},
        {"the draft without its subject", "[" + entry("", no_subject) + "]", "missing field `subject`"},
        {"the id twice", "[" + entry(R"(, "id": "e2")") + "]", "duplicate field `id`"},
        {"no queuedAt", R"([{"id": "e1", "draft": )" + std::string(kDraft) + "}]", "missing field `queuedAt`"},
        {"a number as lastError", "[" + entry(R"(, "lastError": 3)") + "]", "invalid type"},
        {"an object, not a list", entry(""), "invalid type"},
        {"an empty file", "", "parse error"},
        // Written as lists of their values in key order, as a reader driven
        // by the field names takes them too; the writer never does.
        {"an entry as a list", R"([["e1", )" + std::string(kDraft) + R"(, "2026-12-18T10:00:00+00:00"]])", nullptr},
        {"an entry as a list with its two optional values",
         R"([["e1", )" + std::string(kDraft) + R"(, "2026-12-18T10:00:00+00:00", null, null]])", nullptr},
        {"its draft and addresses as lists too",
         R"([["e1", [null, "acc", [[null, "bob@example.test"]], [], [], "Hi", "Hello €", "text", [["a.txt", "/tmp/a.txt"]],
             null, null, null, false, false], "2026-12-18T10:00:00+00:00"]])",
         nullptr},
        {"an entry list without queuedAt", R"([["e1", )" + std::string(kDraft) + "]]", "invalid length 2"},
        {"a draft list that stops before encryptMessage",
         R"([["e1", [null, "acc", [], [], [], "Hi", "Hello €", "text", null, null, null, null, false],
             "2026-12-18T10:00:00+00:00"]])",
         "invalid length 13"},
        {"text after the list", "[] x", "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = parse_queue(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(read.ok()) << read.error().full();
            ASSERT_EQ(read->size(), 1u);
            // The readable cases share these expectations, so a new one must hold exactly one
            // entry with this id and body, and no time or error of its own.
            EXPECT_EQ((*read)[0].id, "e1");
            EXPECT_EQ((*read)[0].draft.body, "Hello €");
            // A key that is absent and one that is null both read as no value.
            EXPECT_FALSE((*read)[0].last_error);
            EXPECT_FALSE((*read)[0].send_after);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_THAT(read.error().full(), HasSubstr(c.error));
        }
    }
}

TEST(OutboxFile, WritesEveryKeyInOrderAndReadsItBack) {
    EXPECT_EQ(queue_text({}), "[]");
    auto read = parse_queue("[" + entry(R"(, "colour": "red")") + "]");
    ASSERT_TRUE(read.ok()) << read.error().full();
    const std::string text = queue_text(*read);
    // Unknown keys are gone; the two optional ones are written as null;
    // text is UTF-8 as it is.
    EXPECT_THAT(text, Not(HasSubstr("colour")));
    // Pins the layout as well: two blanks for each level, and no comma after the last key.
    EXPECT_THAT(text, HasSubstr("\"lastError\": null,\n    \"sendAfter\": null\n"));
    EXPECT_THAT(text, HasSubstr("Hello €"));
    // The draft was read without an id, yet the key is written, as null and in first place.
    EXPECT_THAT(text, StartsWith("[\n  {\n    \"id\": \"e1\",\n    \"draft\": {\n      \"id\": null,"));
    auto again = parse_queue(text);
    ASSERT_TRUE(again.ok()) << again.error().full();
    // Compares the entries, not the text: whatever was read into them must survive being written
    // and read again.
    EXPECT_EQ(*again, *read);
}

TEST(OutboxFile, AnUnreadableFileIsKeptAsideAndTheOutboxStartsEmpty) {
    test::TempDir folder;
    {
        // The block ends this recorder before the next one starts. A missing file is the normal
        // state of an unused outbox, so it gives an empty list and no log line.
        test::LogRecorder log;
        auto absent = read_queue(folder.path());
        ASSERT_TRUE(absent.ok());
        EXPECT_TRUE(absent->empty());
        EXPECT_TRUE(log.messages().empty());
    }
    // An entry cut off after 40 characters, as an interrupted write might leave it.
    const std::string broken = "[" + entry("").substr(0, 40);
    ASSERT_TRUE(files::write_atomic(folder / "queue.json", broken).ok());
    test::LogRecorder log;
    // Reading has a side effect here: the broken file is renamed, so that the next write of
    // queue.json cannot destroy what may still be rescued from it. The caller sees success and an
    // empty outbox, and the log line is the only notice.
    auto read = read_queue(folder.path());
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_TRUE(read->empty());
    ASSERT_EQ(log.starting_with("Failed to parse queue.json").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder / "queue.json"));
    int aside = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_THAT(file.path().filename().string(), StartsWith("queue.json.bad-"));
        // The kept file must hold the very bytes that could not be read.
        EXPECT_EQ(files::read_file(file.path()).value(), broken);
        ++aside;
    }
    EXPECT_EQ(aside, 1);

    // A second broken file does not replace the first one kept.
    ASSERT_TRUE(files::write_atomic(folder / "queue.json", "{}").ok());
    // "{}" is valid JSON but not a list, and it is treated as unreadable too.
    ASSERT_TRUE(read_queue(folder.path()).ok());
    // Two files in all means that both broken ones were kept under different names and that
    // queue.json is gone again.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 2);
}

// For times the test knows to be readable: value() is taken without a check.
Instant at(std::string_view text) { return parse_send_time(text).value().instant; }

TEST(OutboxSendTimes, AnEntryIsDueFromItsInstantOn) {
    using std::chrono::nanoseconds;
    // The cases compare instants, not texts. 14:00 at +02:00 and 06:30 at -05:30 are both 12:00
    // UTC and so due at noon. The boundary counts as due, and a single nanosecond later does not.
    const Instant noon = at("2026-12-18T12:00:00Z");
    struct Case {
        std::optional<std::string> send_after;
        Instant now;
        bool due;
    };
    const Case cases[] = {
        {std::nullopt, noon, true},
        {"2026-12-18T12:00:00Z", noon, true},
        {"2026-12-18T12:00:00.000000001Z", noon, false},
        {"2026-12-18T12:00:00.000000001Z", noon + nanoseconds(1), true},
        {"2026-12-18T14:00:00+02:00", noon, true},
        {"2026-12-18T14:00:01+02:00", noon, false},
        {"2026-12-18T06:30:00-05:30", noon, true},
        {"2026-12-19T00:00:00Z", noon, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.send_after.value_or("none"));
        EXPECT_EQ(is_due(c.send_after, c.now), c.due);
    }
    // A stored time is read as it is: one that does not read is logged and due.
    for (std::string stored : {" 2099-01-01T00:00:00Z", "tomorrow", "2099-02-30T00:00:00Z"}) {
        test::LogRecorder log;
        // The leading blank makes the first text unreadable, since trimming is left to
        // normalize_send_after. An entry with such a time counts as due, so it is not held back
        // for good by a time that cannot be read.
        EXPECT_TRUE(is_due(stored, noon)) << stored;
        EXPECT_EQ(log.starting_with("Ignoring an unreadable scheduled send time: " + stored).size(), 1u);
    }
}

TEST(OutboxSendTimes, ATimeFromThePageIsStoredInItsOwnOffsetOrRefused) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> stored;
        const char* error = nullptr;
    };
    // Blank input means no send time. A fraction is stored with 3, 6 or 9 digits, the fewest that
    // hold it: .5 becomes .500 and .1234 becomes .123400, while a fraction of zero is dropped. "Z"
    // is written as +00:00, and other offsets stay as given instead of being converted to UTC.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {" 2026-12-18T14:00:00+02:00 \n", "2026-12-18T14:00:00+02:00"},
        {"2026-12-18T12:00:00Z", "2026-12-18T12:00:00+00:00"},
        {"2026-12-18t12:00:00z", "2026-12-18T12:00:00+00:00"},
        {"2026-12-18T12:00:00.500Z", "2026-12-18T12:00:00.500+00:00"},
        {"2026-12-18T12:00:00.5-05:30", "2026-12-18T12:00:00.500-05:30"},
        {"2026-12-18T12:00:00.1234Z", "2026-12-18T12:00:00.123400+00:00"},
        {"2026-12-18T12:00:00.000000007Z", "2026-12-18T12:00:00.000000007+00:00"},
        {"2026-12-18T12:00:00.000Z", "2026-12-18T12:00:00+00:00"},
        {"2026-12-31T23:30:00-01:00", "2026-12-31T23:30:00-01:00"},
        // Never sent at once in place of the time the user chose.
        {"tomorrow", std::nullopt, "Could not read the send time \"tomorrow\""},
        {"2026-12-18T12:00:00", std::nullopt, "expected an offset"},
        {"2026-13-01T12:00:00Z", std::nullopt, "no such date"},
        {"2026-12-18T24:00:00Z", std::nullopt, "no such time of day"},
        {"2026-12-18 12:00", std::nullopt, "expected a time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.value_or("none"));
        auto stored = normalize_send_after(c.given);
        if (c.error) {
            ASSERT_FALSE(stored.ok());
            EXPECT_THAT(stored.error().full(), HasSubstr(c.error));
        } else {
            ASSERT_TRUE(stored.ok()) << stored.error().full();
            // Both sides are optional, so this also checks that blank input gives no value rather
            // than an empty text.
            EXPECT_EQ(*stored, c.stored);
            // The same instant as given.
            if (c.stored) EXPECT_EQ(at(*c.stored), at(utf8::trim(*c.given)));
        }
    }
}

}  // namespace
}  // namespace lw::messages::outbox
