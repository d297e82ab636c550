// Importing mbox files and saved messages into Dovecot: what the server
// holds afterwards (count, bytes, \Seen), the command's dialog, and the
// failures the import reports.
#include "import/mailbox_import.hpp"
#include "import/late_copies.hpp"
#include "storage/config/record_form.hpp"

#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdio>
#include <thread>
#include <set>
#include <sstream>

namespace lw::mailbox_import {
namespace {

using email::imap::ImapSession;
using runtime::Task;
using test::DovecotPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the server holds in one mailbox.
struct Held {
    std::vector<std::string> messages;  // in UID order
    size_t seen = 0;
};

}  // namespace

void PrintTo(const ImportResult& r, std::ostream* os) { *os << storage::config::json_with_nulls(r).dump(); }

namespace {

// Lines ended by CRLF, as the server gives messages back.
std::string crlf(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        add_account("acc-imap", "imap");
        add_account("acc-pop", "pop3");
        auth::remember("acc-imap", DovecotPeer::password());
    }

    void add_account(const std::string& id, const std::string& protocol) {
        storage::config::AccountConfig account;
        account.id = id;
        account.name = id;
        account.email = "alice@example.test";
        account.protocol = protocol;
        account.incoming = {test::peer_host, peer_.imaps_port(), "tls", "password", DovecotPeer::user()};
        account.outgoing = {test::peer_host, 25, "none", "password", DovecotPeer::user()};
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(id), account).ok());
    }

    storage::StorageManager& storage() { return twin_.state->storage; }

    Result<ImportResult> import(const std::string& file, const std::string& mailbox = "Imported",
                                const std::string& account = "acc-imap") {
        return runtime::block_on(import_mailbox_from_path(storage(), twin_.state->oauth2, account, mailbox, file));
    }

    std::string write(const std::string& name, const std::string& content) {
        auto path = home_ / name;
        test::write_file(path, content);
        return path.string();
    }

    Held held(const std::string& mailbox) {
        Held out;
        auto done = runtime::block_on([&]() -> Task<Result<void>> {
            auto account = storage::config::ConfigManager::load_account(storage().account_dir("acc-imap"));
            LW_CO_TRY(auto session, co_await email::session::connect_imap(*account));
            LW_CO_TRY_VOID(co_await session.select_mailbox(mailbox));
            LW_CO_TRY(auto uids, co_await session.uid_list());
            for (uint32_t uid : uids) {
                LW_CO_TRY(auto bytes, co_await session.fetch_message(uid));
                out.messages.push_back(std::move(bytes));
            }
            if (!uids.empty()) {
                LW_CO_TRY(auto flags, co_await session.uid_flags_matching("1:*", "(UID FLAGS)"));
                for (const auto& f : flags) out.seen += f.seen ? 1 : 0;
            }
            co_return co_await ImapSession::logout(std::move(session));
        }());
        EXPECT_TRUE(done.ok()) << done.error().full() << "\n" << peer_.log();
        return out;
    }

    test::UseTestCa ca_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
    DovecotPeer peer_;
};

// An mbox file as a writer would produce it, and the bytes each message
// should reach the server with.
struct Fixture {
    std::string name;
    std::string file;
    std::vector<std::string> uploaded;
    ImportResult result;
};

// mboxrd quoting, written here independently of the program's own.
std::string mboxrd_quoted(std::string_view message) {
    std::string out;
    size_t pos = 0;
    while (pos < message.size()) {
        size_t end = message.find('\n', pos);
        std::string_view line = message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
        pos += line.size();
        size_t text = line.find_first_not_of('>');
        if (text != std::string_view::npos && line.substr(text).starts_with("From ")) out += '>';
        out += line;
    }
    return out;
}

// Messages (written with LF) in an mbox file: each after a separator from
// `separators` in turn and followed by a blank line, lines ended by `eol`.
Fixture mbox_fixture(std::string name, const std::vector<std::string>& separators, const std::vector<std::string>& bodies,
                     std::string_view eol = "\n", bool final_newline = true) {
    Fixture f{std::move(name), {}, {}, {}};
    for (size_t i = 0; i < bodies.size(); ++i) {
        const bool cut = i + 1 == bodies.size() && !final_newline;
        std::string message = eol == "\r\n" ? crlf(bodies[i]) : bodies[i];
        if (cut) message.erase(message.size() - eol.size());
        const std::string tail = cut ? "" : std::string(eol);
        f.file += separators[i % separators.size()] + std::string(eol) + mboxrd_quoted(message) + tail;
        f.uploaded.push_back(message + tail);
    }
    f.result.imported = uint32_t(bodies.size());
    return f;
}

std::vector<std::string> plain_bodies(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(fmt::format("From: Sender {0} <s{0}@example.test>\nTo: alice@example.test\nSubject: note {0}\n"
                                  "Message-ID: <note-{0}@example.test>\n\nBody {0}.\n",
                                  i));
    return out;
}

TEST_F(ImportTest, GeneratedMboxFilesReachTheServerWholeAndRead) {
    const std::string sep = "From sender@example.test Mon Jan  5 09:03:07 2026";
    std::vector<Fixture> fixtures;
    fixtures.push_back(mbox_fixture("plain", {sep}, plain_bodies(3)));
    fixtures.push_back(mbox_fixture(
        "quoted From lines", {sep},
        {"Subject: quoting\n\nFrom the start of a line\n>From a quote\n>>From deeper\n>Fromage is cheese\nFrom\n",
         "Subject: two\n\nplain\n"}));
    fixtures.push_back(mbox_fixture("CRLF", {sep}, plain_bodies(2), "\r\n"));
    fixtures.push_back(mbox_fixture("no final newline", {sep}, plain_bodies(2), "\n", false));
    fixtures.push_back(mbox_fixture(
        "bad dates", {"From a@x yesterday at noon", "From b@y Tue Jan  5 09:03:07 2026", "From c@z 2026-01-05T09:03:07Z"},
        plain_bodies(3)));
    fixtures.push_back(mbox_fixture(
        "8-bit headers", {sep},
        {"From: J\xf6rg <j@example.test>\nSubject: Gr\xfc\xdf" "e aus K\xf6ln\n\nLatin-1 body \xe9\n",
         "From: \xe5\xb1\xb1\xe7\x94\xb0 <y@example.test>\nSubject: \xe4\xbc\x9a\xe8\xad\xb0\n\nUTF-8 \xe2\x82\xac\n"}));
    // Only tabs after the sender: a separator all the same.
    Fixture tabs = mbox_fixture("separator with only tabs", {sep}, plain_bodies(2));
    tabs.file += "From late@example.test\tMon\tJan\t5\t09:03:07\t2026\nSubject: late\n\nread as well\n";
    tabs.uploaded.push_back("Subject: late\n\nread as well\n");
    tabs.result.imported = 3;
    fixtures.push_back(tabs);
    // Separators of two words, as some mail programs write them.
    fixtures.push_back(mbox_fixture("two-word separators", {"From - ", "From 1844347792267117879@host"}, plain_bodies(4)));
    fixtures.push_back(mbox_fixture("two-word separators, CRLF", {"From -"}, plain_bodies(2), "\r\n"));
    // "From -" straight after the last body line or a closing boundary.
    Fixture bare{"bare separators after text",
                 "From - \nSubject: one\n\nbody one\nFrom - \nContent-Type: multipart/mixed; boundary=\"b\"\n"
                 "Subject: two\n\n--b\n\npart\n--b--\nFrom -\nSubject: three\n\nbody three\n",
                 {"Subject: one\n\nbody one\n",
                  "Content-Type: multipart/mixed; boundary=\"b\"\nSubject: two\n\n--b\n\npart\n--b--\n",
                  "Subject: three\n\nbody three\n"},
                 {3, 0, {}}};
    fixtures.push_back(bare);
    // A byte-order mark before the first separator.
    Fixture marked = mbox_fixture("byte-order mark", {sep}, plain_bodies(2));
    marked.file = "\xEF\xBB\xBF" + marked.file;
    fixtures.push_back(marked);
    // An unquoted "From " line after a text line and before a header line,
    // as a writer that quotes nothing leaves it: kept in its message, and
    // counted as a message that may have been joined to it.
    const std::string joined = "Subject: re\n\nYou wrote:\nFrom Ann\nSubject: old\n\nold text\n\n";
    fixtures.push_back(Fixture{"maybe two messages", sep + "\n" + joined, {joined}, {1, 0, {}, 0, 1}});
    // Lines before the first separator, and an empty message between two
    // separators: neither became a message, and both are counted.
    Fixture preamble = mbox_fixture("preamble and an empty message", {sep}, plain_bodies(2));
    preamble.file = "This is not mail.\n\n" + sep + "\n" + preamble.file;
    preamble.result.failed = 2;
    preamble.result.errors = {"The text before the first message of {file} is not mail and was left out",
                              "Message 1 of {file} is empty and was left out"};
    fixtures.push_back(preamble);

    for (size_t i = 0; i < fixtures.size(); ++i) {
        const Fixture& f = fixtures[i];
        SCOPED_TRACE(f.name);
        const std::string mailbox = fmt::format("Import {}", i);
        const std::string file = write(fmt::format("fixture-{}.mbox", i), f.file);
        auto result = import(file, mailbox);
        ASSERT_TRUE(result.ok()) << result.error().full();
        ImportResult expected = f.result;
        for (std::string& e : expected.errors)
            if (auto at = e.find("{file}"); at != std::string::npos) e.replace(at, 6, file);
        EXPECT_EQ(*result, expected);
        Held got = held(mailbox);
        ASSERT_EQ(got.messages.size(), f.uploaded.size());
        for (size_t m = 0; m < f.uploaded.size(); ++m) EXPECT_EQ(got.messages[m], crlf(f.uploaded[m])) << "message " << m;
        EXPECT_EQ(got.seen, f.uploaded.size());
    }
}

// A few hundred varied messages written by Python's mailbox module, counted
// by Python's own reading of the file.
constexpr const char* kMakeRealWorldMbox = R"PY(
import mailbox, random, sys
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage

random.seed(7)
path = sys.argv[1]
box = mailbox.mbox(path, create=True)
charsets = ['utf-8', 'iso-8859-1', 'koi8-r', 'iso-2022-jp', 'windows-1252', 'iso-8859-15', 'gb2312']
texts = {'utf-8': 'Grüße, 你好, привет €', 'iso-8859-1': 'Grüße aus Köln', 'koi8-r': 'привет мир',
         'iso-2022-jp': 'こんにちは世界', 'windows-1252': 'smart “quotes” – dash', 'iso-8859-15': 'prix en €',
         'gb2312': '你好世界'}
for i in range(300):
    kind = i % 6
    cs = charsets[i % len(charsets)]
    body = texts[cs] + '\n' + ('From the desk of sender %d\n' % i if i % 5 == 0 else '') + 'line %d\n' % i
    if kind == 0:
        m = EmailMessage()
        m.set_content(body, charset=cs if cs != 'iso-2022-jp' else 'utf-8')
    elif kind == 1:
        m = MIMEMultipart('alternative')
        m.attach(MIMEText(body, 'plain', cs))
        m.attach(MIMEText('<p>%s</p>' % body, 'html', 'utf-8'))
    elif kind == 2:
        m = MIMEMultipart('mixed')
        m.attach(MIMEText(body, 'plain', 'utf-8'))
        m.attach(MIMEApplication(bytes(random.getrandbits(8) for _ in range(random.randint(10, 40000))), Name='blob%d.bin' % i))
    elif kind == 3:
        inner = EmailMessage()
        inner['Subject'] = 'inner %d' % i
        inner['From'] = 'inner@example.test'
        inner.set_content('From an attached message\n' + body)
        m = MIMEMultipart('mixed')
        m.attach(MIMEText('see attached', 'plain', 'us-ascii'))
        m.attach(MIMEMessage(inner))
    elif kind == 4:
        m = MIMEText(body, 'plain', cs)
    else:
        m = EmailMessage()
        m.set_content('x' * 2000 + '\n' + body + '\n>From quoted once\n', charset='utf-8', cte='8bit')
    m['Subject'] = 'message %d %s' % (i, texts[cs][:6])
    m['From'] = 'Sender %d <s%d@example.test>' % (i, i)
    m['To'] = 'alice@example.test'
    m['Message-ID'] = '<real-%d@example.test>' % i
    box.add(m)
box.flush()
box.close()
print(len(mailbox.mbox(path)))
)PY";

std::string run_python(const std::string& script, const std::string& arg) {
    std::string command = fmt::format("python3 {} {}", script, arg);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST_F(ImportTest, ImportingAgainLeavesOutWhatTheMailboxHoldsAlready) {
    // Two messages without a Message-ID, told apart by their text.
    std::vector<std::string> bodies = plain_bodies(6);
    bodies.push_back("From: Ann <ann@example.test>\nSubject: no id\n\nFirst.\n");
    bodies.push_back("From: Ann <ann@example.test>\nSubject: no id\n\nSecond.\n");
    const std::string sep = "From sender@example.test Mon Jan  5 09:03:07 2026";
    // An import that stopped after five messages (one without an id), and
    // one message that arrived on its own, in CRLF.
    const std::vector<std::string> first_part = {bodies[0], bodies[1], bodies[2], bodies[3], bodies[6]};
    auto first = import(write("part.mbox", mbox_fixture("part", {sep}, first_part).file), "Archive");
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(first->imported, 5u);
    ASSERT_TRUE(import(write("one.mbox", mbox_fixture("one", {sep}, {bodies[4]}, "\r\n").file), "Archive").ok());

    const Fixture whole = mbox_fixture("whole", {sep}, bodies);
    auto again = import(write("whole.mbox", whole.file), "Archive");
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(again->imported, 2u);
    EXPECT_EQ(again->skipped, 6u);
    EXPECT_EQ(again->failed, 0u);
    EXPECT_EQ(storage::config::json_with_nulls(*again)["skipped"], 6);
    Held got = held("Archive");
    std::multiset<std::string> stored(got.messages.begin(), got.messages.end());
    std::multiset<std::string> wanted;
    for (const std::string& m : whole.uploaded) wanted.insert(crlf(m));
    EXPECT_EQ(stored, wanted) << "every message once";

    // Once everything is there, nothing more goes up.
    auto third = import(write("whole.mbox", whole.file), "Archive");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, (ImportResult{0, 0, {}, 8}));
    // Every upload had its answer: no import left a record of uploads out.
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(records_folder(storage().account_dir("acc-imap")), ec) || ec);
}

TEST_F(ImportTest, AnMboxWrittenByPythonsMailboxModule) {
    const std::string script = write("make_mbox.py", kMakeRealWorldMbox);
    const std::string file = (home_ / "real-world.mbox").string();
    const std::string counted = run_python(script, file);
    ASSERT_FALSE(counted.empty()) << "python3 gave no count";
    const uint32_t expected = uint32_t(std::stoul(counted));
    ASSERT_EQ(expected, 300u);

    auto result = import(file, "Real World");
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(*result, (ImportResult{expected, 0, {}}));
    Held got = held("Real World");
    EXPECT_EQ(got.messages.size(), expected);
    EXPECT_EQ(got.seen, expected);
    std::set<std::string> ids;
    for (const std::string& m : got.messages) {
        size_t at = m.find("Message-ID: <real-");
        if (at != std::string::npos) ids.insert(m.substr(at, m.find('>', at) - at));
    }
    EXPECT_EQ(ids.size(), expected);
}

// An mbox file as a mail server writes it: body lines beginning "From "
// left unquoted, each message's Content-Length saying where it ends, and
// first the message that holds the server's data about the folder.
TEST_F(ImportTest, AnMboxFileAMailServerWroteImportsWhole) {
    DovecotPeer writer(test::DovecotOptions{.mbox = true});
    storage::config::AccountConfig account;
    account.id = "acc-writer";
    account.protocol = "imap";
    account.incoming = {test::peer_host, writer.imaps_port(), "tls", "password", DovecotPeer::user()};
    auth::remember("acc-writer", DovecotPeer::password());
    const std::vector<std::string> messages = {
        "From: Ann <ann@example.test>\r\nSubject: desk\r\nMessage-ID: <desk@example.test>\r\n\r\n"
        "Hello\r\nFrom the desk of Bob, at noon\r\nbye\r\n",
        "From: Ann <ann@example.test>\r\nSubject: forwarded\r\nMessage-ID: <fwd@example.test>\r\n\r\nSee below.\r\n\r\n"
        "From Ann Lee Mon Jan  5 09:03:07 2026\r\nSubject: old\r\n\r\nold text\r\n",
        "Subject: quoted\r\nMessage-ID: <quoted@example.test>\r\n\r\n>From a quote\r\nFrom here on\r\n",
        "Subject: no line break\r\nMessage-ID: <last-line@example.test>\r\n\r\nFrom me, without a line break",
        "Subject: plain\r\nMessage-ID: <plain@example.test>\r\n\r\nNothing odd.\r\n",
    };
    auto written = runtime::block_on([&]() -> Task<Result<void>> {
        LW_CO_TRY(auto session, co_await email::session::connect_imap(account));
        LW_CO_TRY_VOID(co_await session.create_mailbox("Source"));
        // A mailbox emptied once: the server keeps its data in a message of
        // its own from then on.
        LW_CO_TRY_VOID(co_await session.append("Source", "Subject: gone\r\n\r\nx\r\n", {}));
        LW_CO_TRY_VOID(co_await session.select_mailbox("Source"));
        LW_CO_TRY(auto uids, co_await session.uid_list());
        for (uint32_t uid : uids) LW_CO_TRY_VOID(co_await session.delete_message(uid));
        for (const std::string& m : messages) LW_CO_TRY_VOID(co_await session.append("Source", m, {}));
        co_return co_await ImapSession::logout(std::move(session));
    }());
    ASSERT_TRUE(written.ok()) << written.error().full() << "\n" << writer.log();
    const std::string file = write("server.mbox", test::read_file(writer.mbox_file("Source")));
    ASSERT_THAT(test::read_file(file), HasSubstr("FOLDER INTERNAL DATA"));
    ASSERT_THAT(test::read_file(file), HasSubstr("\nFrom the desk of Bob, at noon\n"));
    ASSERT_THAT(test::read_file(file), HasSubstr("Content-Length:"));

    auto result = import(file, "From the server");
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(*result, (ImportResult{uint32_t(messages.size()), 0, {}}));
    Held got = held("From the server");
    ASSERT_EQ(got.messages.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        // The server's own header lines (its UIDs, flags and the length)
        // come along; the text is each message's whole.
        const std::string& m = messages[i];
        const size_t body = m.find("\r\n\r\n") + 4;
        EXPECT_THAT(got.messages[i], StartsWith(m.substr(0, m.find("\r\n") + 2))) << i;
        EXPECT_THAT(got.messages[i], HasSubstr("\r\n\r\n" + m.substr(body))) << i;
    }
}

// The same messages in a file the separator rules alone would cut: when a
// length cannot be trusted, the answer says which messages may have been.
TEST_F(ImportTest, MessagesEndedShortOfTheirContentLengthAreCounted) {
    const std::string sep = "From sender@example.test Mon Jan  5 09:03:07 2026\n";
    const std::string file = write(
        "lengths.mbox", sep + "Subject: off by some\nMessage-ID: <off@example.test>\nContent-Length: 45\n\nHello\n"
                              "From the desk of Bob, at noon\nbye\n\n" +
                              sep + "Subject: right\nMessage-ID: <right@example.test>\nContent-Length: 40\n\nHello\n"
                                    "From the desk of Bob, at noon\nbye\n");
    auto result = import(file, "Lengths");
    ASSERT_TRUE(result.ok()) << result.error().full();
    ImportResult expected{3, 0, {}};
    expected.possibly_cut = 1;
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(storage::config::json_with_nulls(*result)["possiblyCut"], 1);
    Held got = held("Lengths");
    ASSERT_EQ(got.messages.size(), 3u);
    EXPECT_THAT(got.messages[0], testing::EndsWith("\r\n\r\nHello\r\n"));
    EXPECT_EQ(got.messages[1], "bye\r\n\r\n");
    EXPECT_THAT(got.messages[2], HasSubstr("\r\n\r\nHello\r\nFrom the desk of Bob, at noon\r\nbye\r\n"));
}

TEST_F(ImportTest, AFileWithoutSeparatorLines) {
    const std::string eml = "From: Ann <ann@example.test>\r\nSubject: saved alone\r\n\r\nJust one message.\r\n";
    auto one = import(write("saved.eml", eml), "Saved");
    ASSERT_TRUE(one.ok()) << one.error().full();
    EXPECT_EQ(*one, (ImportResult{1, 0, {}}));
    Held got = held("Saved");
    ASSERT_EQ(got.messages.size(), 1u);
    EXPECT_EQ(got.messages[0], eml);
    EXPECT_EQ(got.seen, 1u);

    // A byte-order mark before the headers does not reach the server.
    const std::string second = "From: Ann <ann@example.test>\r\nSubject: saved with a mark\r\n\r\nAnother.\r\n";
    auto marked = import(write("marked.eml", "\xEF\xBB\xBF" + second), "Saved");
    ASSERT_TRUE(marked.ok()) << marked.error().full();
    EXPECT_EQ(*marked, (ImportResult{1, 0, {}}));
    got = held("Saved");
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.messages[1], second);

    // White space only holds no mail.
    auto blank = import(write("blank.mbox", "\n  \n"), "Saved");
    ASSERT_TRUE(blank.ok()) << blank.error().full();
    EXPECT_EQ(*blank, ImportResult{});

    const std::string notes = write("notes.txt", "shopping list\neggs\nmilk\n");
    auto text = import(notes, "Saved");
    ASSERT_FALSE(text.ok());
    EXPECT_THAT(text.error().full(), StartsWith("Could not import " + notes + ": it is not an mbox file"));
    EXPECT_EQ(held("Saved").messages.size(), 2u);

    // Lines ended by CR alone reach the server as lines.
    auto cr = import(write("cr.eml", "From: Ann <ann@example.test>\rSubject: saved with CRs\r\rA third.\r"), "Saved");
    ASSERT_TRUE(cr.ok()) << cr.error().full();
    EXPECT_EQ(*cr, (ImportResult{1, 0, {}}));
    got = held("Saved");
    ASSERT_EQ(got.messages.size(), 3u);
    EXPECT_EQ(got.messages[2], "From: Ann <ann@example.test>\r\nSubject: saved with CRs\r\n\r\nA third.\r\n");
}

TEST_F(ImportTest, FailuresBeforeAnyUpload) {
    const std::string mbox = write("one.mbox", mbox_fixture("one", {"From a@x Mon Jan  5 09:03:07 2026"}, plain_bodies(1)).file);
    struct Case {
        std::string name;
        std::string account;
        std::string mailbox;
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"POP3 account, before any file is read", "acc-pop", "INBOX", "/no/such/file.mbox",
         "Importing is only supported for IMAP accounts"},
        {"unknown account", "nobody", "INBOX", mbox, "Failed to load account: "},
        {"line break in the mailbox name", "acc-imap", "Evil\r\nA1 DELETE INBOX", mbox,
         "A mailbox name cannot contain a line break or NUL"},
        {"missing file", "acc-imap", "INBOX", (home_ / "missing.mbox").string(),
         "Could not open " + (home_ / "missing.mbox").string() + ": No such file or directory"},
        {"not a PST file", "acc-imap", "INBOX", write("fake.PST", "not a store"), "Could not open " + (home_ / "fake.PST").string() + ": "},
    };
    for (const Case& c : cases) {
        auto result = import(c.file, c.mailbox, c.account);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_THAT(result.error().full(), StartsWith(c.error)) << c.name;
    }
    Held inbox = held("INBOX");
    EXPECT_TRUE(inbox.messages.empty());

    // A refused sign-in.
    auth::remember("acc-imap", "wrong password");
    auto refused = import(mbox);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().full(), StartsWith("Failed to connect: "));
}

TEST_F(ImportTest, RefusedMessagesAreCountedAndTheFirstFiveKept) {
    // Dovecot refuses to create a mailbox under a name it cannot hold, so
    // every upload fails on its own.
    const auto f = mbox_fixture("six", {"From a@x Mon Jan  5 09:03:07 2026"}, plain_bodies(6));
    auto result = import(write("six.mbox", f.file), "bad//name");
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(result->imported, 0u);
    EXPECT_EQ(result->failed, 6u);
    EXPECT_EQ(result->errors.size(), 5u);
    for (const std::string& e : result->errors) EXPECT_FALSE(e.empty());
}

// Messages go up several in one APPEND; one that cannot be sent (a NUL
// byte) fails on its own and the rest of its batch still arrives, in order.
TEST_F(ImportTest, AMessageThatCannotBeSentFailsAloneInItsBatch) {
    std::vector<std::string> bodies = plain_bodies(5);
    bodies[2] = std::string("Subject: nul\n\nA NUL \0 byte\n", 27);
    const auto f = mbox_fixture("nul", {"From a@x Mon Jan  5 09:03:07 2026"}, bodies);
    auto result = import(write("nul.mbox", f.file), "Batch");
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(result->imported, 4u);
    EXPECT_EQ(result->failed, 1u);
    ASSERT_EQ(result->errors.size(), 1u);
    EXPECT_THAT(result->errors[0], HasSubstr("NUL"));
    Held got = held("Batch");
    ASSERT_EQ(got.messages.size(), 4u);
    for (size_t m = 0, from = 0; m < got.messages.size(); ++m, ++from) {
        if (from == 2) ++from;
        EXPECT_EQ(got.messages[m], crlf(f.uploaded[from])) << "message " << m;
    }
}

// Enough messages for several batches, sent one ahead of the other's end;
// the batch holding a message no command can carry goes one at a time.
// Every other message arrives once, whole, read and in the file's order.
TEST_F(ImportTest, BatchesSentAheadArriveInOrderAndAFailureStaysWithItsMessage) {
    const size_t count = kUploadBatchMessages * 4 + 17;
    std::vector<std::string> bodies = plain_bodies(int(count));
    const size_t bad = kUploadBatchMessages * 2 + 5;
    bodies[bad] = std::string("Subject: nul\n\nA NUL \0 byte\n", 27);
    const auto f = mbox_fixture("many", {"From a@x Mon Jan  5 09:03:07 2026"}, bodies);
    auto result = import(write("many.mbox", f.file), "Ahead");
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(result->imported, count - 1);
    EXPECT_EQ(result->failed, 1u);
    ASSERT_EQ(result->errors.size(), 1u);
    EXPECT_THAT(result->errors[0], HasSubstr("NUL"));
    Held got = held("Ahead");
    ASSERT_EQ(got.messages.size(), count - 1);
    EXPECT_EQ(got.seen, count - 1);
    for (size_t m = 0, from = 0; m < got.messages.size(); ++m, ++from) {
        if (from == bad) ++from;
        ASSERT_EQ(got.messages[m], crlf(f.uploaded[from])) << "message " << m;
    }
}

// An import run again while the uploads of the one before (killed part
// way) still land: they land after it read what the mailbox held, so it
// uploads those messages too. The file streams in through a pipe, and the
// late uploads come from another connection once the first batch is in and
// before the import reads their part of the file. Afterwards the mailbox
// holds each message of the file once; what the mailbox held twice before
// the import stays.
TEST_F(ImportTest, UploadsOfAnEarlierImportLandingMeanwhileAreRemoved) {
    const size_t count = kUploadBatchMessages * 3;
    std::vector<std::string> bodies = plain_bodies(int(count));
    // Two without a Message-ID among the late ones: told apart by their bytes.
    bodies[count / 2] = "From: Ann <ann@example.test>\nSubject: no id\n\nFirst.\n";
    bodies[count / 2 + 1] = "From: Ann <ann@example.test>\nSubject: no id\n\nSecond.\n";
    const std::string sep = "From a@x Mon Jan  5 09:03:07 2026";
    const Fixture first_half = mbox_fixture("first", {sep}, {bodies.begin(), bodies.begin() + count / 2});
    const Fixture second_half = mbox_fixture("second", {sep}, {bodies.begin() + count / 2, bodies.end()});
    const std::vector<std::string> late(second_half.uploaded.begin(), second_half.uploaded.begin() + 40);
    // Held twice before the import, and also in the file: both copies stay.
    const std::string twice_before = "Subject: twice\nMessage-ID: <twice@example.test>\n\nTwice.\n";

    auto upload = [&](const std::vector<std::string>& messages) {
        auto done = runtime::block_on([&]() -> Task<Result<void>> {
            auto account = storage::config::ConfigManager::load_account(storage().account_dir("acc-imap"));
            LW_CO_TRY(auto session, co_await email::session::connect_imap(*account));
            for (const std::string& m : messages) {
                std::vector<std::string> no_flags;
                LW_CO_TRY(auto appended, co_await session.append("Resumed", m, std::move(no_flags)));
            }
            co_return co_await ImapSession::logout(std::move(session));
        }());
        ASSERT_TRUE(done.ok()) << done.error().full();
    };
    upload({twice_before, twice_before});

    const auto pipe = home_ / "archive.mbox";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] {
        std::FILE* out = std::fopen(pipe.c_str(), "w");
        if (out == nullptr) return;
        const std::string twice = sep + "\n" + twice_before + "\n";
        std::fwrite(twice.data(), 1, twice.size(), out);
        std::fwrite(first_half.file.data(), 1, first_half.file.size(), out);
        std::fflush(out);
        // The import has read what the mailbox held once a batch of its own is in.
        for (int i = 0; i < 1200 && held("Resumed").messages.size() < 2 + kUploadBatchMessages; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        upload(late);
        std::fwrite(second_half.file.data(), 1, second_half.file.size(), out);
        std::fclose(out);
    });
    auto result = import(pipe.string(), "Resumed");
    writer.join();
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(result->imported, count);
    EXPECT_EQ(result->skipped, 1u);
    EXPECT_EQ(result->removed, late.size());
    EXPECT_EQ(storage::config::json_with_nulls(*result)["removed"], late.size());

    Held got = held("Resumed");
    std::multiset<std::string> stored(got.messages.begin(), got.messages.end());
    std::multiset<std::string> wanted = {crlf(twice_before), crlf(twice_before)};
    for (const Fixture* half : {&first_half, &second_half})
        for (const std::string& m : half->uploaded) wanted.insert(crlf(m));
    EXPECT_EQ(stored.size(), wanted.size());
    EXPECT_TRUE(stored == wanted) << "each message of the file once";
}

TEST_F(ImportTest, TheCommandAsksForTheFileInADialog) {
    // Cancelled: null, nothing imported.
    twin_.app.open_answer.reset();
    auto cancelled = twin_.invoke("import_mailbox", {{"accountId", "acc-imap"}, {"mailboxPath", "Dialog"}});
    ASSERT_TRUE(cancelled.ok()) << cancelled.error().full();
    EXPECT_TRUE(cancelled->is_null());

    const auto f = mbox_fixture("two", {"From a@x Mon Jan  5 09:03:07 2026"}, plain_bodies(2));
    twin_.app.open_answer = std::vector<std::filesystem::path>{write("picked.mbox", f.file)};
    auto picked = twin_.invoke("import_mailbox", {{"accountId", "acc-imap"}, {"mailboxPath", "Dialog"}});
    ASSERT_TRUE(picked.ok()) << picked.error().full();
    EXPECT_EQ(picked->dump(), R"({"imported":2,"failed":0,"errors":[],"skipped":0,"possibleMerges":0,"possiblyCut":0,"removed":0})");
    EXPECT_EQ(held("Dialog").messages.size(), 2u);

    auto missing = twin_.invoke("import_mailbox", {{"accountId", "acc-imap"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().full(), HasSubstr("invalid args `mailboxPath` for command `import_mailbox`"));
}

// A server without MULTIAPPEND and without LITERAL+ takes the import one
// message at a time, each literal sent once the server asked for it.
TEST(ImportWithoutExtensions, EachMessageGoesInItsOwnAppendWaitingForTheServer) {
    test::FakeImapOptions options;
    options.messages = 0;
    options.quirks = {"no-literal-plus"};
    test::FakeImapPeer peer(options);
    test::TempDir home;
    test::AppTwin twin{home};
    storage::config::AccountConfig account;
    account.id = "acc-plain";
    account.name = "plain";
    account.email = "alice@example.test";
    account.protocol = "imap";
    account.incoming = {test::peer_host, peer.imap_port(), "none", "password", test::FakeImapPeer::user()};
    account.outgoing = account.incoming;
    {
        auto locked = twin.state->storage.config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(twin.state->storage.account_dir("acc-plain"), account).ok());
    }
    auth::remember("acc-plain", test::FakeImapPeer::password());

    const auto f = mbox_fixture("plain", {"From a@x Mon Jan  5 09:03:07 2026"}, plain_bodies(5));
    test::write_file(home.path() / "plain.mbox", f.file);
    auto result = runtime::block_on(import_mailbox_from_path(twin.state->storage, twin.state->oauth2, "acc-plain",
                                                             "INBOX", home.path() / "plain.mbox"));
    ASSERT_TRUE(result.ok()) << result.error().full() << "\n" << peer.log();
    EXPECT_EQ(*result, f.result);
    for (uint32_t uid = 1; uid <= 5; ++uid) EXPECT_EQ(peer.message(uid), f.uploaded[uid - 1]) << "message " << uid;
    std::vector<std::string> appends;
    for (const std::string& line : peer.commands())
        if (line.find(" APPEND ") != std::string::npos) appends.push_back(line);
    ASSERT_EQ(appends.size(), 5u);
    for (size_t i = 0; i < appends.size(); ++i)
        EXPECT_THAT(appends[i], ::testing::EndsWith(fmt::format("(\\Seen) {{{}}}", f.uploaded[i].size())));
}

}  // namespace
}  // namespace lw::mailbox_import
