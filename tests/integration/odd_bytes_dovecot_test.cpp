// Messages whose bytes real programs got wrong, delivered to Dovecot and
// read over IMAP (bodies downloaded, or opened from the server) and over
// POP3: a byte-order mark before the header, lines ended by CR alone, base64
// with a stray space, and Dates outside RFC 2822. Each reads in the list,
// the reader and the search as its writer meant it.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "peers.hpp"
#include "storage/database/database.hpp"
#include "stored_messages.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

namespace lw::test {
namespace {

using namespace std::chrono_literals;

// One message as delivered, with what the list, the reader and the store must then show for it.
// The test finds its row by subject, so the subjects must differ from each other. The last two
// fields have defaults, so an entry can end at its timestamp when neither applies.
struct OddMail {
    const char* what;
    std::string raw;
    std::string subject;
    std::string text;  // the reader's text, white space at its end aside
    std::string date;  // the list's date; empty: unknown
    // Seconds since 1970 in UTC, checked against the stored message, not the list. Where imap_date
    // is set, the IMAP runs expect no timestamp, whatever stands here.
    std::optional<std::int64_t> timestamp;
    std::string imap_date = "";  // where IMAP keeps another date text (the server's envelope)
    const char* word = nullptr;  // a word of the text the search finds
};

// Leaves out the empty line that closes a header, so that a caller can append more fields first,
// as the base64 entry does. The caller then adds that line itself, with the same line end.
std::string odd_headers(const std::string& subject, const std::string& date, const std::string& eol = "\r\n") {
    std::string out = "From: Ann <ann@example.test>" + eol + "To: alice@example.test" + eol + "Subject: " + subject + eol;
    // An empty date drops the whole field rather than writing one without a value; the "no Date"
    // entry depends on this.
    if (!date.empty()) out += "Date: " + date + eol;
    // The id is made from the subject's first word, so "bom here" gives an id that begins with
    // "bom". Two subjects with the same first word would share an id. Without a space, find
    // returns npos and the whole subject is taken.
    return out + "Message-ID: <" + subject.substr(0, subject.find(' ')) + "@example.test>" + eol;
}

// 2024-03-05T08:11:12Z
constexpr std::int64_t kTuesday = 1709626272;

std::vector<OddMail> odd_mail() {
    // This is 09:11:12 UTC, 23 hours before kTuesday, hence kTuesday - 86400 + 3600 in the entries
    // that use it.
    const std::string monday = "Mon, 04 Mar 2024 10:11:12 +0100";
    // Dates are expected back in RFC 2822 form, whatever form they came in. 10:11:12 at +0200 is
    // 08:11:12 UTC, which is kTuesday; the dotted date has neither seconds nor a zone and counts
    // as 10:11:00 UTC, 1709633460. In the base64 entry, a decoder that stopped at the space would
    // lose the end of the expected text.
    return {
        {"a byte-order mark before the header",
         "\xEF\xBB\xBF" + odd_headers("bom here", monday) + "\r\nAardvarks at the door.\r\n", "bom here",
         "Aardvarks at the door.", monday, kTuesday - 86400 + 3600, "", "aardvarks"},
        {"lines ended by CR alone",
         odd_headers("cr only", monday, "\r") + "\rBandicoots first.\rThen the rest.\r", "cr only",
         "Bandicoots first.\r\nThen the rest.", monday, kTuesday - 86400 + 3600, "", "bandicoots"},
        {"one line of base64 with a stray space",
         odd_headers("stray space", monday) +
             "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "R3LDvMOfZSBhdXMgS8O2bG4s IGJpcyBtb3JnZW4hCg==\r\n",
         "stray space", "Grüße aus Köln, bis morgen!", monday, kTuesday - 86400 + 3600, "", "köln"},
        {"a zone name with an offset", odd_headers("gmt offset", "Tue, 05 Mar 2024 10:11:12 GMT+0200") + "\r\nx\r\n",
         "gmt offset", "x", "Tue, 05 Mar 2024 10:11:12 +0200", kTuesday},
        {"ISO 8601", odd_headers("iso date", "2024-03-05T10:11:12+02:00") + "\r\nx\r\n", "iso date", "x",
         "Tue, 05 Mar 2024 10:11:12 +0200", kTuesday},
        {"day.month.year", odd_headers("dotted date", "05.03.2024 10:11") + "\r\nx\r\n", "dotted date", "x",
         "Tue, 05 Mar 2024 10:11:00 +0000", 1709633460},
        // What no reader fits: the last server's time when it received the
        // message, else unknown. The IMAP path keeps what the server's
        // envelope says, which reads as no date either.
        {"a Date nothing reads, below a Received header",
         "Received: from mx.example.test by in.example.test; Tue, 05 Mar 2024 10:11:12 +0200\r\n" +
             odd_headers("received date", "sometime next week") + "\r\nx\r\n",
         "received date", "x", "Tue, 05 Mar 2024 10:11:12 +0200", kTuesday, "sometime next week"},
        {"no Date", odd_headers("no date", "") + "\r\nx\r\n", "no date", "x", "", std::nullopt},
    };
}

struct Road {
    const char* name;
    const char* protocol;
    // Goes into download_full_messages. When false, sync leaves the bodies on the server and the
    // text is first read when the test opens the message.
    bool download;
};
// googletest finds this by its name and argument types, and prints the road's name in place of its
// raw bytes.
void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class OddBytes : public ::testing::TestWithParam<Road> {
protected:
    OddBytes() {
        storage::config::AccountConfig account;
        account.id = "acc";
        account.name = "Home";
        account.email = "alice@example.test";
        account.protocol = GetParam().protocol;
        account.download_full_messages = GetParam().download;
        const bool pop = account.protocol == "pop3";
        // POP3 runs over a plain connection and IMAP over TLS, each on the port the peer reports
        // for it.
        account.incoming = {peer_host, pop ? peer_.pop3_port() : peer_.imaps_port(), pop ? "none" : "tls", "password",
                            DovecotPeer::user()};
        // Nothing is sent in this test, so the outgoing server only fills the field.
        account.outgoing = {peer_host, 1, "none", "password", DovecotPeer::user()};
        add_account(twin_.state->storage, account);
        auth::remember(account.id, DovecotPeer::password());
    }

    // Returns once the bodies are in and the index is committed, so the checks that follow need no
    // waiting of their own.
    void sync() {
        auto answer = twin_.invoke("sync_account", Json{{"accountId", "acc"}});
        ASSERT_TRUE(answer.ok()) << answer.error().full();
        // Downloads go on after the command has answered, so their end is polled for; the limit
        // turns a hang into a failure.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (twin_.state->body_downloads.downloading("acc")) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the body download did not end";
            std::this_thread::sleep_for(20ms);
        }
        // The order matters: a commit made before the catch-up work is idle could miss text that
        // this work still adds.
        twin_.state->catch_up->wait_idle();
        ASSERT_TRUE(twin_.state->search->commit().ok());
    }

    // Members are built in this order and destroyed in reverse, so the app goes before its folder
    // and the mail server it talks to.
    UseTestCa ca_;
    DovecotPeer peer_;
    TempDir home_;
    AppTwin twin_{home_};
};

// Strips CR, LF and spaces from the end only, so "x\r\n" becomes "x" while the line break inside
// the CR-only message's text is still compared.
std::string trimmed_end(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST_P(OddBytes, ReadAsTheirWritersMeantThem) {
    const std::vector<OddMail> mail = odd_mail();
    for (const OddMail& m : mail) peer_.deliver(DovecotPeer::user(), m.raw);
    sync();

    // The limit is well above the number of messages, so one page holds them all and the size
    // check below catches a lost or doubled message.
    auto page = twin_.invoke("get_message_headers", {{"mailboxId", "acc:INBOX"}, {"offset", 0}, {"limit", 100}});
    ASSERT_TRUE(page.ok()) << page.error().full();
    ASSERT_EQ(page->size(), mail.size()) << page->dump();
    auto database = twin_.state->storage.open_database("acc");
    ASSERT_TRUE(database.ok());
    const bool imap = std::string_view(GetParam().protocol) == "imap";
    // Each message on its own: one that reads wrong stops only its own checks.
    auto read_right = [&](const OddMail& m) {
        const Json* row = nullptr;
        for (const Json& r : *page)
            if (r["subject"] == m.subject) row = &r;
        ASSERT_NE(row, nullptr) << "no row with the subject " << m.subject << " in " << page->dump();
        ASSERT_EQ((*row)["from"].size(), 1u) << row->dump();
        EXPECT_EQ((*row)["from"][0]["email"], "ann@example.test");
        EXPECT_EQ((*row)["from"][0]["name"], "Ann");
        // The two roads differ only for the entry with imap_date: IMAP must show "sometime next
        // week", POP3 the time from the Received header.
        const std::string date = imap && !m.imap_date.empty() ? m.imap_date : m.date;
        EXPECT_EQ((*row)["date"], date);
        EXPECT_NE((*row)["messageId"].get<std::string>().find("@example.test"), std::string::npos) << row->dump();
        auto stored = database->get_message((*row)["id"].get<std::string>());
        ASSERT_TRUE(stored.ok() && stored->has_value());
        EXPECT_EQ((*stored)->date_timestamp, imap && !m.imap_date.empty() ? std::nullopt : m.timestamp);

        auto opened = twin_.invoke("get_message", {{"messageId", (*row)["id"]}});
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        EXPECT_EQ(trimmed_end((*opened)["textBody"].get<std::string>()), m.text);
        EXPECT_EQ((*opened)["subject"], m.subject);
        EXPECT_EQ((*opened)["date"], date);
        ASSERT_EQ((*opened)["from"].size(), 1u) << opened->dump();
        EXPECT_EQ((*opened)["from"][0]["email"], "ann@example.test");
        ASSERT_EQ((*opened)["to"].size(), 1u) << opened->dump();
        EXPECT_EQ((*opened)["to"][0]["email"], "alice@example.test");

        // Entries whose body is just "x" have no word to look for and end here.
        if (m.word == nullptr) return;
        // Opened from the server, the text is indexed on the index's thread.
        ASSERT_TRUE(twin_.state->search->commit().ok());
        auto found = twin_.invoke("search_messages", {{"query", m.word}, {"filters", Json::object()}});
        ASSERT_TRUE(found.ok()) << found.error().full();
        // Each word occurs in one message only, so a total of 1 also rules out a second index
        // entry for it. The words are in lower case while the texts have "Aardvarks" and "Köln",
        // so the match must ignore case.
        ASSERT_EQ((*found)["total"], 1) << m.word;
        EXPECT_EQ((*found)["headers"][0]["subject"], m.subject);
    };
    for (const OddMail& m : mail) {
        SCOPED_TRACE(m.what);
        read_right(m);
    }
}

// The name becomes the last part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Dovecot, OddBytes,
                         ::testing::Values(Road{"ImapDownloaded", "imap", true}, Road{"ImapOpenedFromTheServer", "imap", false},
                                           Road{"Pop3", "pop3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::test
