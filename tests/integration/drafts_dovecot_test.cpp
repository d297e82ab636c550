// Drafts kept in Dovecot's Drafts folder: saving replaces the older copy of
// the same draft and no other, and reopening gives back what was saved,
// attachments written into the draft's own folder.
#include "dovecot_account.hpp"
#include "email/session.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/drafts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

using ::testing::HasSubstr;
using test::DovecotPeer;

Json draft_json_of(std::optional<std::string> id, std::string subject) {
    return Json{{"id", id ? Json(*id) : Json(nullptr)},
                {"accountId", "acc"},
                {"to", Json::array({Json{{"name", "Bob"}, {"email", "bob@example.test"}}})},
                {"cc", Json::array()},
                {"bcc", Json::array({Json{{"name", "Hidden"}, {"email", "hidden@example.test"}}})},
                {"subject", std::move(subject)},
                {"body", "# Plan\n\n*soon*\n"},
                {"bodyType", "markdown"},
                {"signMessage", true},
                {"encryptMessage", false},
                {"priority", 1},
                {"requestReceipt", true}};
}

class DraftsDovecotTest : public test::DovecotAccountTest {
protected:
    Result<Json> save(Json draft) { return invoke("save_draft", {{"draft", std::move(draft)}}); }
    std::vector<std::uint32_t> drafts() { return test::server_search(account_, "Drafts"); }
    std::vector<std::uint32_t> drafts_with(std::string_view id) {
        return test::server_search(account_, "Drafts", fmt::format("HEADER X-Larkwhistle-Draft \"{}\"", id));
    }
    // Reads a stored draft over the server (nothing is stored locally).
    Result<Json> load(std::uint32_t uid) { return invoke("load_draft", {{"messageId", fmt::format("acc:Drafts:{}", uid)}}); }

    test::TempDir files_;
};

TEST_P(DraftsDovecotTest, SavingAgainLeavesOneCopy) {
    auto first = save(draft_json_of(std::nullopt, "Plan"));
    ASSERT_TRUE(first.ok()) << first.error().full();
    const std::string id = first->get<std::string>();
    EXPECT_EQ(id.size(), 36u);  // a new UUID
    auto second = save(draft_json_of(id, "Plan, edited"));
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_EQ(second->get<std::string>(), id);
    auto left = drafts();
    ASSERT_EQ(left.size(), 1u);
    auto flags = test::server_flags(account_, "Drafts");
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_TRUE(flags[0].seen);

    auto loaded = load(left[0]);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_EQ((*loaded)["id"], id);
    EXPECT_EQ((*loaded)["subject"], "Plan, edited");
    EXPECT_EQ((*loaded)["bodyType"], "markdown");
    EXPECT_EQ((*loaded)["body"], "# Plan\n\n*soon*\n");
    EXPECT_EQ((*loaded)["signMessage"], true);
    EXPECT_EQ((*loaded)["encryptMessage"], false);
    EXPECT_EQ((*loaded)["priority"], 1);
    EXPECT_EQ((*loaded)["requestReceipt"], true);
    EXPECT_EQ((*loaded)["replacesMessageId"], fmt::format("acc:Drafts:{}", left[0]));
    // The Bcc recipients come back with the draft.
    EXPECT_EQ((*loaded)["bcc"], Json::parse(R"([{"name": "Hidden", "email": "hidden@example.test"}])"));
    EXPECT_EQ((*loaded)["to"], Json::parse(R"([{"name": "Bob", "email": "bob@example.test"}])"));

    // Saving the reopened draft replaces the copy it came from.
    Json again = draft_json_of(id, "Plan, third");
    again["replacesMessageId"] = (*loaded)["replacesMessageId"];
    ASSERT_TRUE(save(again).ok());
    EXPECT_EQ(drafts().size(), 1u);
}

// The server's header search finds ids that merely contain the one asked
// for: a draft whose id is a prefix of another's must not remove it.
TEST_P(DraftsDovecotTest, DraftsWhoseIdsShareAPrefixBothSurvive) {
    ASSERT_TRUE(save(draft_json_of(std::string("abc-1"), "Longer id")).ok());
    ASSERT_TRUE(save(draft_json_of(std::string("abc"), "Short id")).ok());
    ASSERT_TRUE(save(draft_json_of(std::string("abc"), "Short id, again")).ok());
    EXPECT_EQ(drafts().size(), 2u);
    EXPECT_EQ(drafts_with("abc-1").size(), 1u);
}

// A replaces-id names the copy a draft was reopened from; one that names
// another draft's copy (or a message without draft headers) removes nothing.
TEST_P(DraftsDovecotTest, AReplacesIdRemovesOnlyACopyOfThatDraft) {
    peer_.deliver(DovecotPeer::user(), test::note(1), {.mailbox = "Drafts"});
    ASSERT_TRUE(save(draft_json_of(std::string("draft-a"), "A")).ok());
    ASSERT_TRUE(save(draft_json_of(std::string("draft-b"), "B")).ok());
    ASSERT_EQ(drafts().size(), 3u);
    const std::uint32_t b = drafts_with("draft-b").at(0);
    const std::uint32_t foreign = 1;

    for (std::uint32_t other : {b, foreign}) {
        Json a = draft_json_of(std::string("draft-a"), "A, again");
        a["replacesMessageId"] = fmt::format("acc:Drafts:{}", other);
        ASSERT_TRUE(save(a).ok());
        EXPECT_EQ(drafts_with("draft-a").size(), 1u);
        EXPECT_EQ(drafts_with("draft-b").size(), 1u);
        EXPECT_EQ(drafts().size(), 3u) << "replaces " << other;
    }
    // Its own copy, named by the id, goes.
    Json a = draft_json_of(std::string("with space"), "Not searched for");
    ASSERT_TRUE(save(a).ok());
    const std::uint32_t spaced = drafts_with("with space").at(0);
    a["replacesMessageId"] = fmt::format("acc:Drafts:{}", spaced);
    ASSERT_TRUE(save(a).ok());
    EXPECT_EQ(drafts_with("with space").size(), 1u);
    EXPECT_NE(drafts_with("with space").at(0), spaced);
}

TEST_P(DraftsDovecotTest, IdsThatAreNotSearchedForOrAddHeaderLines) {
    // An id with a space is saved but never searched for: the older copy stays.
    ASSERT_TRUE(save(draft_json_of(std::string("with space"), "One")).ok());
    ASSERT_TRUE(save(draft_json_of(std::string("with space"), "Two")).ok());
    EXPECT_EQ(drafts().size(), 2u);
    auto refused = save(draft_json_of(std::string("x\r\nBcc: spy@example.test"), "Three"));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().full(), HasSubstr("The draft id contains a control character"));
    EXPECT_EQ(drafts().size(), 2u);
}

TEST_P(DraftsDovecotTest, AttachmentsNamedAlikeReopenIntoTheDraftsOwnFolder) {
    std::filesystem::path a = files_.path() / "one" / "notes.txt";
    std::filesystem::path b = files_.path() / "two" / "notes.txt";
    std::filesystem::create_directories(a.parent_path());
    std::filesystem::create_directories(b.parent_path());
    std::ofstream(a) << "first file";
    std::ofstream(b) << "second file";
    hand_out(a);
    hand_out(b);
    auto attach = [&](Json draft) {
        draft["attachments"] = Json::array({Json{{"name", "notes.txt"}, {"path", a.string()}, {"mimeType", "text/plain"}},
                                            Json{{"name", "notes.txt"}, {"path", b.string()}}});
        return draft;
    };
    ASSERT_TRUE(save(attach(draft_json_of(std::string("draft-one"), "One"))).ok());
    ASSERT_TRUE(save(attach(draft_json_of(std::string("draft-two"), "Two"))).ok());
    auto uids = drafts();
    ASSERT_EQ(uids.size(), 2u);

    std::set<std::string> folders;
    for (auto uid : uids) {
        auto loaded = load(uid);
        ASSERT_TRUE(loaded.ok()) << loaded.error().full();
        const Json& files = (*loaded)["attachments"];
        ASSERT_EQ(files.size(), 2u);
        std::filesystem::path first = files[0]["path"].get<std::string>();
        std::filesystem::path second = files[1]["path"].get<std::string>();
        EXPECT_EQ(first.filename(), "0-notes.txt");
        EXPECT_EQ(second.filename(), "1-notes.txt");
        EXPECT_EQ(first.parent_path(), second.parent_path());
        EXPECT_EQ(first.parent_path().filename(), (*loaded)["id"].get<std::string>());
        folders.insert(first.parent_path().string());
        EXPECT_EQ(files[0]["mimeType"], "text/plain");
        std::ifstream in0(first), in1(second);
        std::string text0((std::istreambuf_iterator<char>(in0)), {}), text1((std::istreambuf_iterator<char>(in1)), {});
        EXPECT_EQ(text0, "first file");
        EXPECT_EQ(text1, "second file");
        // A reopened draft's files may be attached again.
        Json resend = draft_json_of((*loaded)["id"].get<std::string>(), "Resaved");
        resend["attachments"] = files;
        resend["replacesMessageId"] = (*loaded)["replacesMessageId"];
        EXPECT_TRUE(save(resend).ok());
    }
    EXPECT_EQ(folders.size(), 2u);  // one folder per draft
    EXPECT_EQ(drafts().size(), 2u);
}

TEST_P(DraftsDovecotTest, MessageWithoutDraftHeadersAndBadIds) {
    peer_.deliver(DovecotPeer::user(), test::note(1), {.mailbox = "Drafts"});
    auto loaded = load(1);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_TRUE((*loaded)["id"].is_null());
    EXPECT_EQ((*loaded)["signMessage"], false);
    EXPECT_EQ((*loaded)["subject"], "note 1");
    EXPECT_TRUE((*loaded)["priority"].is_null());
    EXPECT_EQ((*loaded)["requestReceipt"], false);

    auto empty = invoke("load_draft", {{"messageId", ""}});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().full(), "Invalid message ID format");
}

INSTANTIATE_TEST_SUITE_P(Dovecot, DraftsDovecotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "restricted" : "full"; });

}  // namespace
}  // namespace lw::messages
