// The composed-message record as the page and the outbox hand it over:
// what the reader takes and refuses, and what it writes back.
#include "messages/draft.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace lw::messages {
namespace {

using ::testing::HasSubstr;

// Holds all 18 keys of the record, with absent values spelled out as null, because the writer
// emits null for them and the round trip compares whole JSON values.
Json full_draft() {
    return Json::parse(R"({
        "id": "d-1", "accountId": "acc",
        "to": [{"name": "Ann", "email": "ann@example.test"}],
        "cc": [{"name": null, "email": "cc@example.test"}],
        "bcc": [{"name": "Hidden", "email": "bcc@example.test"}],
        "subject": "Hello", "body": "<p>Hi</p>", "bodyType": "html",
        "attachments": [{"name": "a.txt", "path": "/tmp/a.txt", "mimeType": "text/plain"},
                        {"name": "b.bin", "path": "/tmp/b.bin", "mimeType": null}],
        "replyToMessageId": "acc:INBOX:4", "forwardMessageId": null, "redirectMessageId": null,
        "signMessage": false, "encryptMessage": true, "priority": 2, "identityId": "work",
        "requestReceipt": true, "replacesMessageId": "acc:Drafts:9"})");
}

// Holds just the nine keys the reader requires. Other tests start from it and change one thing, so
// adding an optional key here would weaken the checks on defaults.
Json minimal_draft() {
    return Json::parse(R"({"accountId": "acc", "to": [], "cc": [], "bcc": [], "subject": "", "body": "",
                           "bodyType": "text", "signMessage": false, "encryptMessage": false})");
}

// Checks both directions: JSON to record to JSON must give the same JSON, and reading that again
// must give an equal record. A field dropped by reader and writer alike would still fail the first
// comparison.
TEST(DraftRecord, FullDraftRoundTripsToTheSameJson) {
    auto read = read_draft(full_draft());
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_EQ(draft_json(*read), full_draft());
    auto again = read_draft(draft_json(*read));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *read);
    EXPECT_EQ(read->bcc.front().email, "bcc@example.test");
    EXPECT_EQ(read->priority, std::optional<std::uint8_t>(2));
}

TEST(DraftRecord, MinimalDraftTakesDefaultsAndWritesEveryKey) {
    auto read = read_draft(minimal_draft());
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_FALSE(read->request_receipt);
    EXPECT_FALSE(read->attachments.has_value());
    EXPECT_FALSE(read->priority.has_value());
    Json written = draft_json(*read);
    // Nine required keys plus nine optional ones; absent optionals are written with a default or
    // null rather than left out.
    EXPECT_EQ(written.size(), 18u);
    EXPECT_TRUE(written["attachments"].is_null());
    EXPECT_TRUE(written["priority"].is_null());
    // Keys keep the order of the record. Sorted by name, the first would be "accountId" and the
    // last "to".
    EXPECT_EQ(written.begin().key(), "id");
    EXPECT_EQ(std::prev(written.end()).key(), "replacesMessageId");
}

// Each required key left out is named; with several missing, the first in
// the record's order.
TEST(DraftRecord, MissingRequiredKeysAreNamed) {
    for (const char* key : {"accountId", "to", "cc", "bcc", "subject", "body", "bodyType", "signMessage",
                            "encryptMessage"}) {
        Json draft = minimal_draft();
        draft.erase(key);
        auto read = read_draft(draft);
        ASSERT_FALSE(read.ok()) << key;
        EXPECT_EQ(read.error().full(), fmt::format("missing field `{}`", key));
    }
    Json draft = minimal_draft();
    // The later key is erased first on purpose: the error must still name cc, so the order of the
    // record decides and not the order of removal.
    draft.erase("encryptMessage");
    draft.erase("cc");
    EXPECT_EQ(read_draft(draft).error().full(), "missing field `cc`");
}

// One row replaces or adds a single key in the minimal draft and gives the expected outcome.
struct Case {
    const char* what;
    const char* key;
    // This goes through Json::parse, so a JSON string needs its own escaped quotes: "\"yes\"" is
    // text, while "true" is a boolean.
    const char* value;  // JSON text
    // Matched as a substring of the full error, so a row may give only the part that matters.
    const char* error;  // empty: read without error
};

// Null and absent are not the same for every key: requestReceipt may be left out but not be null,
// while id, priority and attachments accept null. Priority covers 0 to 255; 256 is refused rather
// than wrapped to 0. Errors inside a list can carry the index, as in `to[0]`.
TEST(DraftRecord, ValuesOfEachKey) {
    const Case cases[] = {
        {"null subject", "subject", "null", "invalid type: null, expected a string at `subject`"},
        {"null account", "accountId", "null", "invalid type: null, expected a string"},
        {"text switch", "signMessage", "\"yes\"", "expected a boolean at `signMessage`"},
        {"null receipt", "requestReceipt", "null", "invalid type: null, expected a boolean at `requestReceipt`"},
        {"receipt on", "requestReceipt", "true", ""},
        {"null id", "id", "null", ""},
        {"priority 0", "priority", "0", ""},
        {"priority 9", "priority", "9", ""},
        {"priority 255", "priority", "255", ""},
        {"priority null", "priority", "null", ""},
        {"priority 256", "priority", "256", "invalid value: integer `256`, expected a whole number from 0 to 255"},
        {"priority -1", "priority", "-1", "invalid value: integer `-1`"},
        {"priority 2.5", "priority", "2.5", "invalid type: floating point `2.5`"},
        {"priority text", "priority", "\"1\"", "invalid type: string \"1\""},
        {"recipient text", "to", "[\"ann@example.test\"]", "expected an address {name, email} at `to[0]`"},
        {"recipient no email", "cc", "[{\"name\": \"Ann\"}]", "missing field `email`"},
        {"recipient null name", "bcc", "[{\"name\": null, \"email\": \"b@x\"}]", ""},
        {"list not a list", "to", "{}", "expected a list of addresses at `to`"},
        {"attachments null", "attachments", "null", ""},
        {"attachments empty", "attachments", "[]", ""},
        {"attachments text", "attachments", "\"a\"", "expected a list of attachments or null"},
        {"attachment no path", "attachments", "[{\"name\": \"a\"}]", "missing field `path`"},
        {"attachment no name", "attachments", "[{\"path\": \"/a\"}]", "missing field `name`"},
        {"attachment no type", "attachments", "[{\"name\": \"a\", \"path\": \"/a\"}]", ""},
        {"unknown key", "from", "\"someone\"", ""},
    };
    for (const Case& c : cases) {
        Json draft = minimal_draft();
        // Indexing overwrites a key the draft has and adds one it lacks, so the same line serves
        // both "subject" and the unknown "from".
        draft[c.key] = Json::parse(c.value);
        auto read = read_draft(draft);
        // Accepted rows need their own branch, since every string contains the empty substring and
        // HasSubstr would prove nothing.
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(read.ok()) << c.what << ": " << read.error().full();
        } else {
            // Must be fatal, because the next line reads error(), which needs a failed result. A
            // failure here also ends the loop, leaving later rows unchecked.
            ASSERT_FALSE(read.ok()) << c.what;
            EXPECT_THAT(read.error().full(), HasSubstr(c.error)) << c.what;
        }
    }
}

TEST(DraftRecord, WrittenFormsOfOptionalValues) {
    Json draft = minimal_draft();
    draft["attachments"] = Json::parse(R"([{"name": "a", "path": "/a"}])");
    draft["priority"] = 9;
    draft["from"] = "ignored";
    auto read = read_draft(draft);
    ASSERT_TRUE(read.ok());
    Json written = draft_json(*read);
    // The input had no mimeType; the writer still emits the key, as null.
    EXPECT_EQ(written["attachments"], Json::parse(R"([{"name": "a", "path": "/a", "mimeType": null}])"));
    EXPECT_EQ(written["priority"], 9);
    EXPECT_FALSE(written.contains("from"));

    // An empty list and null stay distinct: [] is written back as [], while a draft without
    // attachments gives null.
    draft["attachments"] = Json::array();
    EXPECT_EQ(draft_json(read_draft(draft).value())["attachments"], Json::array());
}

TEST(DraftRecord, StoredTextRefusesAKeyGivenTwice) {
    std::string text = minimal_draft().dump();
    // Position 1 is just after the opening brace, so the text holds "subject" twice, first as
    // "first" and later as "". The duplicate has to be in raw text, because a Json object built by
    // key cannot hold it.
    text.insert(1, "\"subject\": \"first\", ");
    auto read = read_draft_text(text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full(), "duplicate field `subject`");
    // The same text without the insertion is accepted, so the refusal above comes from the
    // repeated key alone.
    EXPECT_TRUE(read_draft_text(minimal_draft().dump()).ok());
    EXPECT_FALSE(read_draft_text("{not json").ok());
}

// Matching is case-sensitive, and anything unknown, the empty string included, falls back to Text
// instead of failing. "HTML" is therefore treated as plain text.
TEST(DraftRecord, BodyKindIsExact) {
    const std::pair<const char*, BodyKind> cases[] = {
        {"markdown", BodyKind::Markdown}, {"html", BodyKind::Html},     {"text", BodyKind::Text},
        {"Markdown", BodyKind::Text},     {"HTML", BodyKind::Text},     {"", BodyKind::Text},
        {"rich", BodyKind::Text},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(body_kind_of(text), kind) << text;
    EXPECT_EQ(body_kind_name(BodyKind::Markdown), "markdown");
    EXPECT_EQ(body_kind_name(BodyKind::Text), "text");
}

TEST(DraftRecord, AttachmentsForTheBuilderKeepTheirOrder) {
    auto read = read_draft(full_draft()).value();
    auto built = builder_attachments(read.attachments);
    ASSERT_EQ(built.size(), 2u);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro's arguments at the commas inside them.
    EXPECT_EQ(built[0], (email::smtp::DraftAttachment{"a.txt", "/tmp/a.txt", "text/plain"}));
    EXPECT_EQ(built[1], (email::smtp::DraftAttachment{"b.bin", "/tmp/b.bin", std::nullopt}));
    // The function takes the optional list itself, so a draft without attachments gives an empty
    // vector and callers need no check of their own.
    EXPECT_TRUE(builder_attachments(std::nullopt).empty());
}

}  // namespace
}  // namespace lw::messages
