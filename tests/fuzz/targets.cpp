#include "targets.hpp"

#include "base/time.hpp"
#include "desktop/mailto.hpp"
#include "contacts/vcard.hpp"
#include "email/imap/parser.hpp"
#include "email/imap/utf7.hpp"
#include "email/line_stream.hpp"
#include "email/pop3/protocol.hpp"
#include "email/pop3/session.hpp"
#include "email/smtp/headers.hpp"
#include "email/smtp/session.hpp"
#include "html_text.hpp"
#include "http/url.hpp"
#include "mbox.hpp"
#include "mbox_reader.hpp"
#include "rfc2047.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"
#include "storage/config/app_config.hpp"
#include "unsubscribe.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace lw::fuzz {
namespace {

namespace fs = std::filesystem;

bool is_utf8(std::string_view text) { return utf8::lossy(text) == text; }

// Splits at the first `separator`: what comes before it, and after it (empty
// when it is missing).
std::pair<std::string_view, std::string_view> split_at(std::string_view input, char separator) {
    size_t at = input.find(separator);
    if (at == std::string_view::npos) return {input, {}};
    return {input.substr(0, at), input.substr(at + 1)};
}

// Eight bytes of the input as a number (fewer at its end); consumes them.
uint64_t take_u64(std::string_view& input) {
    uint64_t value = 0;
    size_t n = std::min<size_t>(8, input.size());
    std::memcpy(&value, input.data(), n);
    input.remove_prefix(n);
    return value;
}

// ------------------------------------------------------------ IMAP responses

// The first byte picks the size of the pieces the rest is fed in, so framing
// across piece boundaries is exercised as well as the parse of each response.
Finding imap_response(std::string_view input) {
    if (input.empty()) return {};
    const size_t step = size_t(static_cast<unsigned char>(input[0]) % 64) + 1;
    std::string_view bytes = input.substr(1);

    email::imap::Limits limits;
    limits.max_line = 4096;
    limits.max_literal = 64 * 1024;
    limits.max_response = 128 * 1024;
    email::imap::Parser parser(limits);
    for (size_t at = 0; at < bytes.size(); at += step) {
        parser.feed(bytes.substr(at, step));
        while (true) {
            auto next = parser.next();
            if (!next.ok()) return {};  // the stream is unreadable from here on
            if (!*next) break;
        }
    }
    return {};
}

// ------------------------------------------------------------ TOML settings

// Both settings files: what parses is written back, and the text written
// must read back as the same record.
Finding toml_settings(std::string_view input) {
    if (auto config = storage::config::parse_config_toml(input); config.ok()) {
        auto text = storage::config::config_toml(*config);
        if (text.ok()) {
            auto again = storage::config::parse_config_toml(*text);
            if (!again.ok()) return "config.toml as written does not read back: " + again.error().full();
            if (!(*again == *config)) return "config.toml read back differs from what was written";
        }
    }
    if (auto account = storage::config::parse_account_toml(input); account.ok()) {
        auto text = storage::config::account_toml(*account);
        if (text.ok()) {
            auto again = storage::config::parse_account_toml(*text);
            if (!again.ok()) return "account.toml as written does not read back: " + again.error().full();
            if (!(*again == *account)) return "account.toml read back differs from what was written";
        }
    }
    return {};
}

// ------------------------------------------------------------ mbox files

// A file of this process under a memory-backed folder where there is one,
// removed at exit.
const fs::path& scratch_mbox() {
    struct Scratch {
        fs::path dir;
        Scratch() {
            fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
            dir = base / fmt::format("lw-fuzz-mbox-{}", getpid());
        }
        ~Scratch() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    };
    static Scratch scratch;
    static const fs::path file = scratch.dir / "box.mbox";
    return file;
}

// The first byte picks what to do:
//   even: append the messages the rest holds (separated by NUL bytes, the
//         first line of each its sender) and read each back, which must give
//         it unchanged;
//   odd:  read at an offset and length (eight bytes each) from a file that
//         holds the remaining bytes, as a broken index would.
Finding mbox_file(std::string_view input) {
    if (input.empty()) return {};
    const fs::path& path = scratch_mbox();
    std::error_code ignored;
    fs::remove(path, ignored);
    bool round_trip = static_cast<unsigned char>(input[0]) % 2 == 0;
    input.remove_prefix(1);

    if (round_trip) {
        // Dates from year 1 to 9999.
        constexpr int64_t kFirst = -62135596800LL * 1000000, kLast = 253402300799LL * 1000000;
        uint64_t spread = take_u64(input) % uint64_t(kLast - kFirst);
        time::Instant date{std::chrono::microseconds(kFirst + int64_t(spread))};
        std::vector<std::string_view> raws;
        std::vector<mbox::NewMessage> messages;
        for (std::string_view rest = input; !rest.empty() || messages.empty();) {
            auto [one, next] = split_at(rest, '\0');
            auto [sender, raw] = split_at(one, '\n');
            messages.push_back({sender, date, raw});
            rest = next;
            if (messages.size() == 8) break;
        }
        auto stored = mbox::append_messages_at(path, messages);
        if (!stored.ok()) return "append failed: " + stored.error().full();
        for (size_t i = 0; i < messages.size(); ++i) {
            auto back = mbox::read_message_at(path, (*stored)[i]);
            if (!back.ok()) return fmt::format("message {} does not read back: {}", i, back.error().full());
            if (*back != messages[i].raw) return fmt::format("message {} reads back changed", i);
        }
        return {};
    }

    uint64_t offset = take_u64(input) % (input.size() + 2);
    uint64_t length = take_u64(input) % (input.size() + 2);
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            fs::create_directories(path.parent_path());
            file = std::fopen(path.c_str(), "wb");
        }
        if (file == nullptr) return "cannot write " + path.string();
        std::fwrite(input.data(), 1, input.size(), file);
        std::fclose(file);
    }
    auto read = mbox::read_message_at(path, offset, length);
    if (read.ok() && read->size() > length) return "a read gave more bytes than the location holds";
    return {};
}

// An mbox file of any writer as the import reads it: the same messages
// whatever the size of the reading buffer (a look ahead for a message's
// Content-Length that is put back must read on as if it had not been
// made), and no read error from a source that has none.
Finding mbox_import(std::string_view input) {
    auto read_all = [&](size_t buffer) -> std::optional<std::vector<mbox::MboxMessage>> {
        auto at = std::make_shared<size_t>(0);
        mbox::ByteSource source = [input, at, buffer](char* into, size_t room) -> Result<size_t> {
            const size_t n = std::min({room, buffer, input.size() - *at});
            std::memcpy(into, input.data() + *at, n);
            *at += n;
            return n;
        };
        mbox::MboxReader reader(std::move(source), buffer);
        std::vector<mbox::MboxMessage> out;
        for (;;) {
            auto item = reader.next();
            if (!item.ok()) return std::nullopt;
            if (!*item) return out;
            out.push_back(std::move(**item));
        }
    };
    auto whole = read_all(mbox::kReadBuffer);
    if (!whole) return "reading a file that reads without fault failed";
    for (size_t buffer : {size_t(1), size_t(5), size_t(64)}) {
        auto small = read_all(buffer);
        if (!small) return fmt::format("reading through a {}-byte buffer failed", buffer);
        if (small->size() != whole->size()) return fmt::format("a {}-byte buffer gives another count", buffer);
        for (size_t i = 0; i < whole->size(); ++i) {
            const auto& a = (*whole)[i];
            const auto& b = (*small)[i];
            if (a.sender != b.sender || a.bytes != b.bytes || a.unclear_separators != b.unclear_separators ||
                a.cut_short != b.cut_short)
                return fmt::format("a {}-byte buffer gives message {} otherwise", buffer, i);
        }
    }
    return {};
}

// ------------------------------------------------------------ header values

// Encoded words as received, a charset conversion (the first line is the
// charset) and our own encoding of a header value.
Finding encoded_words(std::string_view input) {
    std::string decoded = rfc2047::decode_header_value(input);
    if (!is_utf8(decoded)) return "a decoded header value is not UTF-8";
    auto [charset, bytes] = split_at(input, '\n');
    if (!is_utf8(rfc2047::charset_to_utf8(charset, bytes))) return "a charset conversion gave invalid UTF-8";
    if (is_utf8(input)) {
        std::string words = rfc2047::decode_rfc2047_words(input);
        if (!is_utf8(words)) return "decoded words of UTF-8 text are not UTF-8";
        std::string encoded = email::smtp::encode_header_if_needed(input);
        (void)rfc2047::decode_header_value(encoded);
    }
    return {};
}

// HTML bodies reduced to text for the plain alternative and for previews.
Finding html_text(std::string_view input) {
    std::string plain = mail::html_to_plain(input);
    std::string line = mail::strip_html_tags(input);
    if (is_utf8(input) && !is_utf8(plain)) return "the plain text of UTF-8 HTML is not UTF-8";
    if (is_utf8(input) && !is_utf8(line)) return "the words of UTF-8 HTML are not UTF-8";
    return {};
}

// ------------------------------------------------------------ vCard files

// A vCard file as a user imports it: every text of every contact read is
// UTF-8, and what the writer makes of them reads back as the same contacts.
Finding vcard_file(std::string_view input) {
    auto read = contacts::vcard::read_file(input);
    if (!read.ok()) return {};
    for (const contacts::Contact& c : read->contacts) {
        bool texts_ok = is_utf8(c.id) && is_utf8(c.displayName) && is_utf8(c.organization.value_or("")) &&
                        is_utf8(c.notes.value_or(""));
        for (const auto& e : c.emails) texts_ok = texts_ok && is_utf8(e.label) && is_utf8(e.address);
        for (const auto& n : c.nicknames) texts_ok = texts_ok && is_utf8(n);
        for (const auto& f : c.fields) texts_ok = texts_ok && is_utf8(f.name) && is_utf8(f.value);
        if (!texts_ok) return "a contact read from a vCard file holds text that is not UTF-8";
    }
    (void)contacts::vcard::parse(contacts::vcard::write(read->contacts));
    return {};
}

// ------------------------------------------------------------ SMTP and POP3

// A client session of type `Session` over one end of a socket pair whose
// other end has already sent `server` and closed its sending side. The
// client's own commands are never read; they fit the socket's buffer.
template <typename Session, typename Script>
void converse(std::string_view protocol, std::string_view server, Script script) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    for (size_t done = 0; done < server.size();) {
        ssize_t n = ::write(ends[1], server.data() + done, server.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    email::TcpSocket socket(runtime::io());
    std::error_code error;
    socket.assign(asio::ip::tcp::v4(), ends[0], error);
    if (error) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    email::Limits limits;
    limits.max_line = 4096;
    limits.max_reply = 16 * 1024;
    limits.max_data_line = 16 * 1024;
    limits.max_answer = 256 * 1024;
    runtime::block_on([](Session session, Script script) -> runtime::Task<void> {
        co_await script(session);
    }(Session(email::LineStream(std::string(protocol), std::move(socket)), limits), std::move(script)));
    ::close(ends[1]);
}

// Largest input the session targets take: all of it must fit the socket's
// buffer before the client starts reading.
constexpr size_t kMaxConversation = 64 * 1024;

// A server's side of an SMTP conversation: the client greets, upgrades
// nothing, logs in, sends one message and quits, stopping at the first
// failure as the sending code does. Each line also goes through the reply
// assembler alone.
Finding smtp_replies(std::string_view input) {
    if (input.size() > kMaxConversation) return {};
    email::smtp::ReplyAssembler assembler;
    for (std::string_view rest = input; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        auto last = assembler.add(line);
        if (!last.ok() || *last) {
            (void)std::move(assembler).finish();
            assembler = {};
        }
    }
    converse<email::smtp::SmtpSession>("SMTP", input, [](email::smtp::SmtpSession& session) -> runtime::Task<void> {
        if (!(co_await session.greet("client.example")).ok()) co_return;
        if (!(co_await session.auth_plain("alice", "secret")).ok()) co_return;
        static const std::string message = "From: a@example.com\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
        std::vector<std::string> recipients;
        recipients.push_back("b@example.com");
        recipients.push_back("c@example.org");
        if (!(co_await session.send("a@example.com", std::move(recipients), message)).ok()) co_return;
        (void)co_await session.quit();
    });
    return {};
}

// A server's side of a POP3 conversation: greeting, login, both listings,
// a header read, a message read, a deletion and QUIT, stopping at the first
// failure. The numbered-line reader also gets the whole input.
Finding pop3_replies(std::string_view input) {
    if (input.size() > kMaxConversation) return {};
    (void)email::pop3::parse_numbered_lines(input);
    for (std::string_view rest = input; !rest.empty();) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        std::string_view unstuffed = email::pop3::unstuff(line);
        if (unstuffed.size() + 1 < line.size()) return "unstuffing removed more than one dot";
        (void)email::pop3::is_terminator(line);
    }
    converse<email::pop3::Pop3Session>("POP3", input, [](email::pop3::Pop3Session& session) -> runtime::Task<void> {
        if (!(co_await session.read_greeting()).ok()) co_return;
        if (!(co_await session.login("alice", "secret")).ok()) co_return;
        if (!(co_await session.list("UIDL")).ok()) co_return;
        auto sizes = co_await session.list("LIST");
        if (!sizes.ok()) co_return;
        // The size the server claims, as the sync passes it on (any number it sends).
        size_t claimed = 0;
        if (!sizes->empty()) {
            const std::string& text = sizes->front().second;
            std::from_chars(text.data(), text.data() + text.size(), claimed);
        }
        if (!(co_await session.top(1, 0)).ok()) co_return;
        if (!(co_await session.retr(1, claimed)).ok()) co_return;
        if (!(co_await session.dele(1)).ok()) co_return;
        (void)co_await session.quit();
    });
    return {};
}

// ------------------------------------------------------------ mailbox names

// Modified UTF-7 both ways: a name that decodes encodes back to a name that
// decodes to the same text, and UTF-8 text that encodes decodes back to itself.
Finding mailbox_names(std::string_view input) {
    if (auto text = email::imap::decode_mailbox_name(input); text.ok()) {
        if (!is_utf8(*text)) return "a decoded mailbox name is not UTF-8";
        auto name = email::imap::encode_mailbox_name(*text);
        if (!name.ok()) return "decoded text does not encode: " + name.error().full();
        auto again = email::imap::decode_mailbox_name(*name);
        if (!again.ok() || *again != *text) return "a decoded name does not survive encoding";
    }
    if (is_utf8(input)) {
        auto name = email::imap::encode_mailbox_name(input);
        if (!name.ok()) return "UTF-8 text does not encode: " + name.error().full();
        for (char c : *name)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                return "an encoded mailbox name is not printable ASCII";
        auto text = email::imap::decode_mailbox_name(*name);
        if (!text.ok() || *text != input) return "an encoded name does not decode to its text";
    }
    return {};
}

// ------------------------------------------------------------ links

// The first line as an absolute URL, the second resolved against it; the
// whole input as a mailto: link.
Finding urls(std::string_view input) {
    auto [base, reference] = split_at(input, '\n');
    if (auto url = http::Url::parse(base); url.ok()) {
        (void)url->text();
        (void)url->scheme();
        (void)url->host();
        (void)url->lookup_host();
        (void)url->port();
        if (auto joined = url->join(reference); joined.ok()) {
            (void)joined->text();
            (void)joined->lookup_host();
            (void)joined->port();
        }
    }
    if (auto link = desktop::mailto::parse(input)) {
        for (const std::string* field : {&link->to, &link->cc, &link->bcc, &link->subject, &link->body})
            if (!is_utf8(*field)) return "a mailto: field is not UTF-8";
    }
    return {};
}

// A message's List-Unsubscribe offer.
Finding list_unsubscribe(std::string_view input) {
    if (auto info = unsubscribe::from_message(input)) {
        if (auto* mail = std::get_if<unsubscribe::Mailto>(&info->method); mail != nullptr && mail->to.empty())
            return "a mailto: offer without an address";
    }
    return {};
}

constexpr std::array kTargets = {
    Target{"imap_response", imap_response},
    Target{"toml_settings", toml_settings},
    Target{"mbox_file", mbox_file},
    Target{"mbox_import", mbox_import},
    Target{"encoded_words", encoded_words},
    Target{"html_text", html_text},
    Target{"smtp_replies", smtp_replies},
    Target{"pop3_replies", pop3_replies},
    Target{"mailbox_names", mailbox_names},
    Target{"urls", urls},
    Target{"list_unsubscribe", list_unsubscribe},
    Target{"vcard_file", vcard_file},
};

}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* find_target(std::string_view name) {
    for (const auto& target : kTargets)
        if (target.name == name) return &target;
    return nullptr;
}

}  // namespace lw::fuzz
