// Messages the builder makes, checked by other programs: Python's email
// package, the cmark-gfm command, gpg, and a real SMTP server on loopback.
#include "email/smtp/body.hpp"
#include "email/smtp/builder.hpp"
#include "email/smtp/redirect.hpp"
#include "email/smtp/session.hpp"
#include "peers.hpp"
#include "temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <vector>
#include <string>

namespace lw::email::smtp {
namespace {

using types::Address;

// An absolute path, so the scripts run under this interpreter whatever PATH holds.
constexpr const char* kPython = "/usr/bin/python3";

// Makes one shell word of any text by wrapping it in single quotes, inside which the shell expands
// nothing. A single quote in the text has to close the word, add an escaped quote and open the
// word again: it's becomes 'it'\''s'. Paths and script names go through here before they reach
// run().
std::string quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
    // The pipe carries standard output alone. Commands that report on standard error add 2>&1
    // themselves, so that their messages show up in the failure text below.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // Waits for the command to end, so files it wrote are complete when run() returns. The value
    // is a wait status and not a plain exit code: on Linux an exit code of 1 shows as 256.
    int status = ::pclose(pipe);
    if (status != 0) {
        // A non-fatal failure, because the fatal macros need a function returning void. Callers
        // that can't go on without the output assert on the returned optional.
        ADD_FAILURE() << command << " failed with status " << status << ":\n" << out;
        return std::nullopt;
    }
    // A command that succeeds silently gives an engaged optional holding an empty string, so
    // ASSERT_TRUE(run(...)) tests success and not whether something was printed.
    return out;
}

// The path comes back unquoted; callers pass it through quote() before putting it in a command.
std::string peer(const char* script) { return std::string(LW_SOURCE_DIR) + "/tests/peers/" + script; }

// Builds with a fixed sender. A failed build is recorded without stopping the test and gives an
// empty string, so a caller that needs the message must check for that.
std::string must_build(const MessageDraft& draft, std::optional<PgpRequest> pgp = std::nullopt) {
    auto built = build_message_with_pgp(draft, "john@example.com", std::string("John Doe"), std::nullopt, pgp);
    EXPECT_TRUE(built.ok()) << built.error().full();
    return built.ok() ? *built : std::string();
}

// Each block adds a message with the structure expected of it, then one Python process reads all
// the files and its output lines are matched to the cases by position. The order of cases is
// therefore also the order of files on the command line.
TEST(BuilderPeers, PythonEmailReadsEveryMessageWithoutDefects) {
    test::TempDir dir;
    // The bytes above 0x7f make this binary data rather than ASCII text. Its size is compared
    // later with the size Python reports for the decoded attachment.
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n%%EOF\n";
    test::write_file(dir / "report.pdf", pdf);
    // The built cases start from a copy of this draft. The accented name and subject need
    // encoding, and the comma in "Doe, J" needs quoting or it would split the address in two.
    MessageDraft base;
    base.to = {{"Ann Ó", "ann@example.com"}};
    base.cc = {{"Doe, J", "doe@example.com"}};
    base.subject = "Grüße aus Köln";

    struct Case {
        // Also the key by which the loop at the end picks the extra checks for a case.
        std::string file;
        std::string message;
        // Content type of the outermost entity, which may be a multipart.
        std::string top;
        // Content types of the leaf parts in order; multipart containers are not listed.
        std::vector<std::string> types;
    };
    std::vector<Case> cases;
    {
        MessageDraft d = base;
        // Each feature here needs care in quoted-printable: spaces before a line break, a tab, a
        // literal equals sign, and a second line of 154 characters, well over the 76 an encoded
        // line may have.
        d.body = "Plain text   \nwith trailing spaces\tand = signs and a very long line " + std::string(100, 'x');
        cases.push_back({"plain.eml", must_build(d), "text/plain", {"text/plain"}});
    }
    {
        MessageDraft d = base;
        d.body_kind = BodyKind::Markdown;
        d.body = "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] ~~todo~~\n";
        cases.push_back({"markdown.eml", must_build(d), "multipart/alternative", {"text/plain", "text/html"}});
    }
    {
        MessageDraft d = base;
        d.body_kind = BodyKind::Html;
        // Two embedded images, one with double and one with single quotes around the attribute.
        // Both must turn into image parts of their own, in the order they appear.
        d.body = "<p>Look</p><img src=\"data:image/png;base64,iVBORw0KGgo=\"><img src='data:image/gif;base64,R0lGODlh'>";
        cases.push_back({"html.eml", must_build(d), "multipart/related",
                         {"text/plain", "text/html", "image/png", "image/gif"}});
    }
    {
        MessageDraft d = base;
        d.body = "See the files.";
        // The same file twice, so that just the names differ: the first is plain ASCII, the second
        // has umlauts and must be encoded in the header yet read back unchanged.
        d.attachments = {{"report.pdf", (dir / "report.pdf").string(), std::nullopt},
                         {"Bericht für Jörg.pdf", (dir / "report.pdf").string(), std::nullopt}};
        cases.push_back({"attachments.eml", must_build(d), "multipart/mixed",
                         {"text/plain", "application/pdf", "application/pdf"}});
    }
    {
        // The subject is the encoded form of the base draft's, so the common subject check holds
        // for redirected messages too. The last attachment's name uses the percent-encoded
        // filename* form. Of the text and HTML alternatives, the expected list below keeps the
        // HTML.
        std::string original =
            "From: Alice <alice@example.org>\r\nTo: bob@example.com\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\n"
            "Date: Tue, 01 Dec 2026 10:00:00 +0100\r\nMessage-ID: <orig@example.org>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
            "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
            "--a\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--a--\r\n--m\r\n"
            "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--m\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename*=UTF-8''Bericht%20f%C3%BCr%20J%C3%B6rg.bin\r\n\r\nraw\r\n--m--\r\n";
        auto redirected = build_redirect_message(original, "me@example.com", {{"New", "new@example.com"}});
        ASSERT_TRUE(redirected.ok()) << redirected.error().full();
        cases.push_back({"redirect.eml", *redirected, "multipart/mixed",
                         {"text/html", "application/pdf", "application/octet-stream"}});
    }
    {
        // A forwarded message inside, and an image the HTML shows.
        std::string original =
            "From: Alice <alice@example.org>\r\nTo: bob@example.com\r\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
            "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n<p>logo <img src=\"cid:logo@x\"></p>\r\n--r\r\n"
            "Content-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
            "iVBORw0KGgo=\r\n--r--\r\n--m\r\n"
            "Content-Type: message/rfc822\r\n\r\nFrom: Carol <carol@example.org>\r\nSubject: alt\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
            "Grüße, Carol\r\n--m--\r\n";
        auto redirected = build_redirect_message(original, "me@example.com", {{"New", "new@example.com"}});
        ASSERT_TRUE(redirected.ok()) << redirected.error().full();
        // The forwarded message is expected to show up as its own text/plain part, after the HTML
        // and the image that the HTML refers to by Content-ID.
        cases.push_back({"redirect-forward.eml", *redirected, "multipart/mixed", {"text/html", "image/png", "text/plain"}});
    }

    std::string files;
    for (const auto& c : cases) {
        test::write_file(dir / c.file, c.message);
        files += " " + quote((dir / c.file).string());
    }
    // No space between the last two fields, since each name in files already brings a leading one.
    auto output = run(fmt::format("{} {}{}", kPython, quote(peer("check_email.py")), files));
    ASSERT_TRUE(output);
    std::istringstream lines(*output);
    std::string line;
    for (const auto& c : cases) {
        // Guards against a script that prints fewer lines than there are cases; without it a stale
        // line would be compared.
        ASSERT_TRUE(std::getline(lines, line)) << c.file;
        auto json = nlohmann::json::parse(line);
        EXPECT_TRUE(json["defects"].empty()) << c.file << ": " << json["defects"].dump();
        EXPECT_EQ(json["subject"], "Grüße aus Köln") << c.file;
        EXPECT_EQ(json["top"], c.top) << c.file;
        std::vector<std::string> types;
        // Each part is an array. As the checks below use it, index 0 is the content type, 1 the
        // file name, 2 the decoded size, 3 the text and 4 the Content-ID.
        for (const auto& part : json["parts"]) types.push_back(part[0]);
        EXPECT_EQ(types, c.types) << c.file;
        if (c.file == "attachments.eml") {
            EXPECT_EQ(json["parts"][1][1], "report.pdf");
            EXPECT_EQ(json["parts"][1][2], pdf.size());
            EXPECT_EQ(json["parts"][2][1], "Bericht für Jörg.pdf");
        }
        if (c.file == "redirect.eml") {
            EXPECT_EQ(json["parts"][2][1], "Bericht für Jörg.bin");
        }
        if (c.file == "redirect-forward.eml") {
            EXPECT_EQ(json["parts"][1][4], "<logo@x>");
            EXPECT_EQ(json["parts"][2][3], "Grüße, Carol\n");  // Python reads line ends as \n
        }
        if (c.file == "plain.eml") {
            // Python decodes quoted-printable line breaks to line feeds.
            EXPECT_EQ(json["parts"][0][3], "Plain text   \nwith trailing spaces\tand = signs and a very long line " +
                                               std::string(100, 'x'));
        }
    }
}

// Python's reading of message files: one JSON object per file, in order.
std::vector<nlohmann::json> read_with_python(const test::TempDir& dir, const std::vector<std::string>& messages) {
    std::string files;
    // Files are named by index, so result i belongs to message i.
    for (size_t i = 0; i < messages.size(); ++i) {
        auto file = dir / fmt::format("{}.eml", i);
        test::write_file(file, messages[i]);
        files += " " + quote(file.string());
    }
    std::vector<nlohmann::json> out;
    // When the script fails the result is an empty vector, so callers must check its size before
    // indexing.
    auto output = run(fmt::format("{} {}{}", kPython, quote(peer("check_email.py")), files));
    if (!output) return out;
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Opens a new session for each message. What the coroutine needs is passed as parameters, which
// live in its own frame, and not captured, as captures would live in the lambda object.
Result<void> send_through(const test::SmtpPeer& peer, const std::string& message, std::vector<std::string> recipients) {
    return runtime::block_on([](SmtpClient client, std::string message, std::vector<std::string> recipients) -> runtime::Task<Result<void>> {
        LW_CO_TRY(auto session, co_await client.connect_password(test::SmtpPeer::user(), test::SmtpPeer::password()));
        // The envelope sender is the same address that must_build puts in as the sender. The
        // recipients are passed separately from the message headers.
        LW_CO_TRY_VOID(co_await session.send("john@example.com", std::move(recipients), message));
        co_return co_await session.quit();
    }(SmtpClient{test::peer_host, peer.smtp_port(), SecurityMode::None, {}}, message, std::move(recipients)));
}

// aiosmtpd refuses a line longer than RFC 5321 allows ("500 Line too
// long"): long recipient lists and subjects must be folded to get through.
TEST(BuilderPeers, LongHeadersPassAiosmtpdAndReadBack) {
    const std::string kana = "日本語のテキスト";
    std::string japanese;
    // The sample text has 8 characters of 3 bytes each in UTF-8, so this takes one whole character
    // at a time and starts over after the eighth: i = 9 takes bytes 3 to 5, the second character.
    // The result is 260 characters in 780 bytes.
    for (int i = 0; i < 260; ++i) japanese += kana.substr(3 * (i % 8), 3);
    std::vector<Address> named;
    // Odd numbers get an ASCII name and even ones a name with an umlaut, so plain and encoded
    // names alternate within one folded header.
    for (int i = 0; i < 25; ++i)
        named.push_back({i % 2 ? fmt::format("Recipient Number {}", i) : fmt::format("Empfänger Nummer {}", i),
                         fmt::format("recipient{}@example.com", i)});

    struct Case {
        const char* what;
        MessageDraft draft;
    };
    std::vector<Case> cases(2);
    cases[0].what = "25 named recipients";
    cases[0].draft.to = named;
    cases[0].draft.subject = "Team";
    cases[1].what = "260-character Japanese subject";
    // No display name, which must still be absent after the round trip.
    cases[1].draft.to = {{std::nullopt, "ann@example.com"}};
    cases[1].draft.subject = japanese;

    test::SmtpPeer peer;
    std::vector<std::string> received;
    // By reference, because the body is set on the stored draft, which is compared again after the
    // loop.
    for (auto& c : cases) {
        c.draft.body = "Hello";
        std::string message = must_build(c.draft);
        std::vector<std::string> recipients;
        for (const auto& a : c.draft.to) recipients.push_back(a.email);
        auto sent = send_through(peer, message, recipients);
        ASSERT_TRUE(sent.ok()) << c.what << ": " << sent.error().full();
        // The peer keeps what it received across sessions, so the count must grow by exactly one
        // per send. Asserting that also makes back() valid and the newest message.
        auto messages = peer.messages();
        ASSERT_EQ(messages.size(), received.size() + 1) << c.what;
        EXPECT_EQ(messages.back().rcpt_to, recipients) << c.what;
        received.push_back(messages.back().content);
    }
    test::TempDir dir;
    auto read = read_with_python(dir, received);
    // Covers a failed script as well, which gives no results; read[i] below relies on it.
    ASSERT_EQ(read.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& json = read[i];
        EXPECT_TRUE(json["defects"].empty()) << c.what << ": " << json["defects"].dump();
        EXPECT_EQ(json["subject"], c.draft.subject) << c.what;
        std::vector<Address> to;
        // Python reports a missing display name as an empty string, while the draft holds nullopt,
        // so empty names are mapped back before comparing.
        for (const auto& pair : json["to"])
            to.push_back({pair[0].get<std::string>().empty() ? std::nullopt
                                                             : std::optional<std::string>(pair[0].get<std::string>()),
                          pair[1].get<std::string>()});
        EXPECT_EQ(to, c.draft.to) << c.what;
    }
}

TEST(BuilderPeers, MarkdownMatchesTheCmarkGfmCommand) {
    const char* corpus[] = {
        "# Heading\n\nSome *emphasis*, **strong** and `code`.\n",
        "| Name | Value |\n|:-----|------:|\n| a | 1 |\n| b | 2 |\n",
        "~~struck~~ and ~single~ tildes\n",
        "- [ ] open\n- [x] done\n  - [X] nested\n",
        "<div class=\"raw\">raw <b>html</b></div>\n\n<script>alert(1)</script>\n",
        "> quote\n>\n> more\n\n1. one\n2. two\n\n```c\nint x;\n```\n",
        "A [link](https://example.com \"title\") and www.example.com and <https://auto.example>\n",
        "Footnote[^1] stays text.\n\n[^1]: note\n",
        "\"Smart\" -- quotes... stay plain\n",
    };
    test::TempDir dir;
    int i = 0;
    for (const char* markdown : corpus) {
        auto file = dir / fmt::format("{}.md", i++);
        test::write_file(file, markdown);
        // The options have to match what markdown_to_html_fragment turns on, as the outputs are
        // compared byte for byte. Without --unsafe the command would leave out raw HTML.
        auto expected =
            run(fmt::format("cmark-gfm --unsafe -e table -e strikethrough -e tasklist {}", quote(file.string())));
        ASSERT_TRUE(expected);
        EXPECT_EQ(markdown_to_html_fragment(markdown), *expected) << markdown;
    }
}

// A sealer backed by the gpg command and a throw-away key.
class GpgCommandSealer : public PgpSealer {
public:
    // home is the gpg home directory that holds the key. work receives files with fixed names, so
    // two sealers must not share it at the same time.
    GpgCommandSealer(std::filesystem::path home, std::filesystem::path work)
        : home_(std::move(home)), work_(std::move(work)) {}

    // Hands the entity to gpg through a file, so its bytes reach the signature without passing
    // through the shell, and returns the armored detached signature.
    Result<std::string> sign(std::string_view entity) override {
        test::write_file(work_ / "entity", std::string(entity));
        // Clears the signature of an earlier call, so that what is read back can't be a leftover.
        // Removing a file that doesn't exist is no error.
        std::filesystem::remove(work_ / "entity.asc");
        auto out = run(fmt::format("gpg --homedir {} --batch --yes --armor --digest-algo SHA512 --detach-sign "
                                   "-u test@example.org -o {} {} 2>&1",
                                   quote(home_.string()), quote((work_ / "entity.asc").string()),
                                   quote((work_ / "entity").string())));
        if (!out) return Error("gpg could not sign");
        return test::read_file(work_ / "entity.asc");
    }
    Result<std::string> encrypt(std::string_view) override { return Error("not used here"); }
    // Must name the same hash as --digest-algo in sign().
    std::string micalg() const override { return "pgp-sha512"; }

private:
    std::filesystem::path home_, work_;
};

// Makes a key, signs a message, sends it through a real SMTP exchange, then cuts the signed part
// and the signature out of the received bytes for gpg to verify. A single byte changed in the
// signed part on the way would make the verification fail.
TEST(BuilderPeers, SignedMarkdownVerifiesAfterSmtp) {
    test::TempDir dir;
    auto home = dir / "gnupg";
    std::filesystem::create_directories(home);
    // gpg warns about a home directory that others can access.
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    // gpg starts an agent that outlives the command. The destructor stops it even when an
    // assertion leaves the test early, and runs before that of dir, since locals are destroyed in
    // reverse order, so the home directory is still there.
    struct StopAgent {
        std::filesystem::path home;
        ~StopAgent() { std::system(fmt::format("gpgconf --homedir {} --kill all 2>/dev/null", quote(home.string())).c_str()); }
    } stop_agent{home};
    // The empty passphrase with loopback pinentry keeps gpg from prompting, here and when signing.
    ASSERT_TRUE(run(fmt::format("gpg --homedir {} --batch --pinentry-mode loopback --passphrase '' "
                                "--quick-gen-key 'Test <test@example.org>' ed25519 sign never 2>&1",
                                quote(home.string()))));

    MessageDraft draft;
    draft.to = {{std::nullopt, "rcpt@example.org"}};
    draft.subject = "Signed";
    draft.body_kind = BodyKind::Markdown;
    // Bare line feeds, trailing spaces and tabs, a line starting with a dot.
    draft.body = "# Hello  \n\nLine with trailing tab\t\n.dot line\n\n- item  \n- [x] done\n";
    GpgCommandSealer sealer(home, dir.path());
    // The request holds the sealer's address, so the sealer must outlive this call.
    std::string message = must_build(draft, PgpRequest{&sealer, true, false});
    ASSERT_FALSE(message.empty());
    test::write_file(dir / "sent.eml", message);

    // The first path is the message to send, the second is where the script leaves what arrived.
    ASSERT_TRUE(run(fmt::format("{} {} {} {} 2>&1", kPython, quote(peer("smtp_roundtrip.py")),
                                quote((dir / "sent.eml").string()), quote((dir / "received.eml").string()))));
    std::string received = test::read_file(dir / "received.eml");
    ASSERT_FALSE(received.empty());

    // The first part of multipart/signed, exactly as it arrived, and the signature.
    size_t b = received.find("boundary=\"");
    ASSERT_NE(b, std::string::npos);
    // Skips the 10 characters of boundary=" to reach the value. The search took the first match,
    // which is the outermost multipart because its header precedes those of the parts inside.
    b += 10;
    std::string boundary = received.substr(b, received.find('"', b) - b);
    // The line break before a delimiter belongs to the delimiter and not to the part. The signed
    // bytes therefore stop before it, and including it would break the signature.
    std::string open = "\r\n--" + boundary + "\r\n";
    size_t first = received.find(open);
    ASSERT_NE(first, std::string::npos);
    first += open.size();
    size_t second = received.find(open, first);
    ASSERT_NE(second, std::string::npos);
    std::string signed_part = received.substr(first, second - first);
    size_t sig_start = received.find("-----BEGIN PGP SIGNATURE-----", second);
    // If the signature wasn't found, this search starts at npos and finds nothing either, so
    // checking both afterwards is enough.
    size_t sig_end = received.find("\r\n--" + boundary + "--", sig_start);
    ASSERT_NE(sig_start, std::string::npos);
    ASSERT_NE(sig_end, std::string::npos);
    test::write_file(dir / "part", signed_part);
    // The cut dropped the line break that belongs to the closing delimiter; it is put back to end
    // the last armor line.
    test::write_file(dir / "part.asc", received.substr(sig_start, sig_end - sig_start) + "\r\n");
    // gpg exits with a non-zero status for a bad signature, which run() turns into an empty
    // result.
    EXPECT_TRUE(run(fmt::format("gpg --homedir {} --batch --verify {} {} 2>&1", quote(home.string()),
                                quote((dir / "part.asc").string()), quote((dir / "part").string()))));
}

}  // namespace
}  // namespace lw::email::smtp
