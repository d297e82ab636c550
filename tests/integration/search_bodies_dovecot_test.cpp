// The words of a message's text and its attachment names are found by a
// search once the program holds the whole message: after the body download
// of an IMAP account and the check of a POP3 account, both against Dovecot,
// and still after the index is rebuilt and after a start with an empty
// index, which make their documents from the stored messages; and once a
// message of an account that downloads no bodies was opened from the server,
// after the same re-indexes too. Japanese words are found inside their
// sentences.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "peers.hpp"
#include "search/reindex.hpp"
#include "storage/database/database.hpp"
#include "stored_messages.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// A plain text of 400 lines with a word planted on the first and on the
// last, its HTML alternative, and a PDF attached; and a message of HTML
// alone, whose words are found without its tags.
std::string planted_mail() {
    std::string plain = "Zanzibar opens the first line.\r\n";
    for (int line = 2; line < 400; ++line) plain += fmt::format("Filler line {} of the long report.\r\n", line);
    plain += "The last line names a quokka.\r\n";
    return "From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: report\r\n"
           "Message-ID: <planted@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
           "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           plain +
           "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Zanzibar <b>quokka</b></p>\r\n"
           "--inner--\r\n"
           "--outer\r\nContent-Type: application/pdf; name=\"quarterly-figures.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"quarterly-figures.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJeLjz9MK\r\n"
           "--outer--\r\n";
}

std::string html_mail() {
    return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: newsletter\r\n"
           "Message-ID: <html@example.test>\r\nDate: Mon, 14 Dec 2026 11:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n"
           "<html><head><style>p { color: gooseberry; }</style></head>"
           "<body><p>Our <i>marmalade</i> offer</p></body></html>\r\n";
}

// Japanese as it is mailed: ISO-2022-JP in an encoded word and in a 7-bit
// text, a sentence without spaces in each ("会議の日程について", and
// "来週の会議室を予約しました。" signed 山田).
std::string japanese_mail() {
    return "From: =?ISO-2022-JP?B?GyRCOzNFREJATzobKEI=?= <yamada@example.test>\r\nTo: alice@example.test\r\n"
           "Subject: =?ISO-2022-JP?B?GyRCMnE1RCRORnxEeCRLJEQkJCRGGyhC?=\r\n"
           "Message-ID: <japanese@example.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=ISO-2022-JP\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
           "\x1b$BMh=5$N2q5D<<$rM=Ls$7$^$7$?!#\x1b(B\r\n\x1b$B;3ED\x1b(B\r\n";
}
const char* const kJapaneseSubject = "会議の日程について";

struct Planted {
    const char* what;
    const char* query;
    const char* subject;  // of the one message it finds
};
const Planted kPlanted[] = {
    {"a word of the first body line", "zanzibar", "report"},
    {"a word of line 400", "quokka", "report"},
    {"an attachment's name", "quarterly", "report"},
    {"the whole name", "\"quarterly-figures.pdf\"", "report"},
    {"a word of an HTML body", "marmalade", "newsletter"},
    {"a phrase across its tags", "\"our marmalade offer\"", "newsletter"},
    {"a word inside a Japanese subject", "subject:会議", kJapaneseSubject},
    {"a word inside a Japanese sentence of the text", "body:予約", kJapaneseSubject},
    {"a word in both", "会議", kJapaneseSubject},
    {"three letters of the text in their order", "body:会議室", kJapaneseSubject},
};

// The account "acc" of the peer's user, over IMAP or POP3.
void save_bodies_account(AppTwin& twin, DovecotPeer& peer, const std::string& protocol, bool download) {
    storage::config::AccountConfig account;
    account.id = "acc";
    account.name = "Home";
    account.email = "alice@example.test";
    account.protocol = protocol;
    account.download_full_messages = download;
    const bool pop = protocol == "pop3";
    account.incoming = {peer_host, pop ? peer.pop3_port() : peer.imaps_port(), pop ? "none" : "tls", "password",
                        DovecotPeer::user()};
    account.outgoing = {peer_host, 1, "none", "password", DovecotPeer::user()};
    add_account(twin.state->storage, account);
    auth::remember(account.id, DovecotPeer::password());
}

Result<Json> search_for(AppTwin& twin, const std::string& query) {
    return twin.invoke("search_messages", {{"query", query}, {"filters", Json::object()}});
}

class SearchBodies : public ::testing::TestWithParam<std::string> {
protected:
    SearchBodies() { save_bodies_account(*twin_, peer_, GetParam(), true); }

    void sync() {
        auto answer = twin_->invoke("sync_account", Json{{"accountId", "acc"}});
        ASSERT_TRUE(answer.ok()) << answer.error().full();
        // The body download runs after an IMAP sync has answered.
        const auto until = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            if (!twin_->state->body_downloads.downloading("acc")) break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the body download did not end";
            std::this_thread::sleep_for(20ms);
        }
        twin_->state->catch_up->wait_idle();
    }

    void expect_found(const std::string& when) {
        for (const Planted& p : kPlanted) {
            auto answer = twin_->invoke("search_messages", {{"query", p.query}, {"filters", Json::object()}});
            ASSERT_TRUE(answer.ok()) << answer.error().full();
            ASSERT_EQ((*answer)["total"], 1) << p.what << ", " << when;
            EXPECT_EQ((*answer)["headers"][0]["subject"], p.subject) << p.what << ", " << when;
        }
    }

    UseTestCa ca_;
    DovecotPeer peer_;
    TempDir home_;
    std::unique_ptr<AppTwin> twin_ = std::make_unique<AppTwin>(home_);
};

TEST_P(SearchBodies, WordsOfTheTextAndAttachmentNamesAreFoundAndKeptByEveryReindex) {
    peer_.deliver(DovecotPeer::user(), planted_mail());
    peer_.deliver(DovecotPeer::user(), html_mail());
    peer_.deliver(DovecotPeer::user(), japanese_mail());
    sync();
    expect_found("as stored");
    {
        // CSS is no text of the message, and the letters of a Japanese
        // word are found only one after the other.
        for (const char* absent : {"gooseberry", "body:室会議", "subject:日程会議"}) {
            auto answer = twin_->invoke("search_messages", {{"query", absent}, {"filters", Json::object()}});
            EXPECT_EQ((*answer)["total"], 0) << absent;
        }
    }

    ASSERT_TRUE(twin_->invoke("rebuild_search_index").ok());
    expect_found("after a rebuild");

    // A start with an empty index fills it from the store.
    twin_.reset();
    const auto index = folders_under(home_).data / "search" / "index";
    std::filesystem::remove_all(index);
    twin_ = std::make_unique<AppTwin>(home_);
    search::reindex_if_empty(twin_->state->storage, *twin_->state->search);
    expect_found("after a start with an empty index");
}

INSTANTIATE_TEST_SUITE_P(Dovecot, SearchBodies, ::testing::Values("imap", "pop3"),
                         [](const auto& info) { return info.param; });

// The text is kept beside the row, so the index made again from the store
// (a rebuild, a start with an empty index) finds its words as well.
TEST(SearchOpenedBodies, TheTextOfAMessageOpenedFromTheServerIsFoundFromThenOnAndKeptByEveryReindex) {
    UseTestCa ca;
    DovecotPeer peer;
    TempDir home;
    auto twin = std::make_unique<AppTwin>(home);
    save_bodies_account(*twin, peer, "imap", false);
    peer.deliver(DovecotPeer::user(), planted_mail());
    peer.deliver(DovecotPeer::user(), japanese_mail());
    ASSERT_TRUE(twin->invoke("sync_account", Json{{"accountId", "acc"}}).ok());
    twin->state->catch_up->wait_idle();

    // Only its header fields are held: the subject is found, no word of the text.
    auto listed = search_for(*twin, "subject:report");
    ASSERT_TRUE(listed.ok()) << listed.error().full();
    ASSERT_EQ((*listed)["total"], 1);
    const std::string id = (*listed)["headers"][0]["id"];
    EXPECT_EQ((*search_for(*twin, "zanzibar"))["total"], 0);
    // A word inside the Japanese subject, from the headers alone.
    auto japanese = search_for(*twin, "subject:会議");
    ASSERT_TRUE(japanese.ok()) << japanese.error().full();
    ASSERT_EQ((*japanese)["total"], 1);
    EXPECT_EQ((*japanese)["headers"][0]["subject"], kJapaneseSubject);

    auto opened = twin->invoke("get_message", {{"messageId", id}});
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    // Shown from the server's copy: the store still lacks the body.
    {
        auto db = twin->state->storage.open_database("acc");
        ASSERT_TRUE(db.ok());
        EXPECT_EQ(db->count_messages_without_bodies("acc:INBOX").value_or(0), 2u);
    }

    auto expect_found = [&](const char* when) {
        for (const Planted& p : kPlanted) {
            if (std::string_view(p.subject) != "report") continue;
            auto answer = search_for(*twin, p.query);
            ASSERT_TRUE(answer.ok()) << answer.error().full();
            ASSERT_EQ((*answer)["total"], 1) << p.what << ", " << when;
            EXPECT_EQ((*answer)["headers"][0]["id"], id) << p.what << ", " << when;
        }
    };
    // The index takes the text on its own thread; a commit waits for it.
    ASSERT_TRUE(twin->state->search->commit().ok());
    expect_found("once opened");

    ASSERT_TRUE(twin->invoke("rebuild_search_index").ok());
    expect_found("after a rebuild");

    twin.reset();
    std::filesystem::remove_all(folders_under(home).data / "search" / "index");
    twin = std::make_unique<AppTwin>(home);
    search::reindex_if_empty(twin->state->storage, *twin->state->search);
    expect_found("after a start with an empty index");
}

}  // namespace
}  // namespace lw::test
