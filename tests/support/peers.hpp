// Real and fake servers on 127.0.0.1 for integration tests. Each peer runs
// one script of tests/peers in its own temporary folder on free ports, is
// waited for until it is ready (within a time limit) and is stopped by PID
// when the object goes away. Peers never share state, so tests may run in
// parallel. Constructors throw lw::Failure (with the script's log) when a
// peer does not come up; GoogleTest reports that as a failed test.
//
// TLS: every peer of one test process presents a server certificate of the
// same throw-away CA (test_ca()), valid for "localhost" and "127.0.0.1".
// Point SSL_CERT_FILE at it with UseTestCa so email::secure_tls() trusts it.
#pragma once

#include "temp_dir.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::test {

// The peers' address. Certificates also name "localhost".
inline constexpr const char* peer_host = "127.0.0.1";

// How long a peer may take to come up: generous, for a loaded 2-core machine.
inline constexpr std::chrono::seconds peer_start_limit{60};

// The test CA of this process (made once, removed at exit).
struct TestCa {
    std::filesystem::path dir;          // holds everything below
    std::filesystem::path ca_file;      // ca.pem: what clients trust
    std::filesystem::path server_chain; // server-chain.pem
    std::filesystem::path server_key;   // server.key
};
const TestCa& test_ca();

// Sets SSL_CERT_FILE to the test CA for its lifetime (or to `file`), then
// restores the previous value.
class UseTestCa {
public:
    UseTestCa();
    explicit UseTestCa(const std::filesystem::path& file);
    ~UseTestCa();
    UseTestCa(const UseTestCa&) = delete;
    UseTestCa& operator=(const UseTestCa&) = delete;

private:
    std::optional<std::string> previous_;
};

// One script of tests/peers run as a child process. The script prints
// "READY key=value ..." on its standard output when it serves; its standard
// error goes to `log_file`. Stopping sends SIGTERM, waits, then SIGKILL.
class PeerProcess {
public:
    PeerProcess(std::vector<std::string> argv, std::filesystem::path log_file,
                std::chrono::seconds limit = peer_start_limit);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // A value of the READY line; throws when missing.
    const std::string& ready(const std::string& key) const;
    uint16_t ready_port(const std::string& key) const;
    pid_t pid() const { return pid_; }
    // What the script wrote to its standard error so far.
    std::string log() const;
    // Stops the script now (idempotent).
    void stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::filesystem::path log_file_;
    std::map<std::string, std::string> ready_;
};

// ---------------------------------------------------------------- Dovecot

struct DovecotOptions {
    // Leaves MOVE, UIDPLUS, CONDSTORE, QRESYNC and IDLE out of the
    // capability list (the server still obeys the commands).
    bool restricted = false;
    // Seconds between "* OK Still here" during IDLE; 0 keeps Dovecot's 2 min.
    int idle_keepalive_seconds = 0;
    // The folder the server's own folder (mail, indexes, log) is made in;
    // empty for the system's temporary folder.
    std::filesystem::path folder_under{};
    // False: no mailbox but INBOX until a client creates one, as on a fresh
    // account of a server that makes no special folders.
    bool special_folders = true;
    // Mail kept in mbox files, one a mailbox, as the server writes them
    // (mbox_file() names them), instead of Maildir; deliver() is then not
    // available, and mail comes in by APPEND.
    bool mbox = false;
};

// How deliver() files a message.
struct Delivery {
    std::string mailbox = "INBOX";      // "/"-separated ASCII name; created if missing
    bool seen = false;                  // delivered with \Seen, else unread
    std::optional<std::chrono::system_clock::time_point> internal_date{};  // default: now
};

// Dovecot 2.3 with IMAP (IDLE, MOVE, UIDPLUS, CONDSTORE) and POP3, each in
// plain (with STARTTLS / STLS) and implicit TLS. Two users:
//   user() / password()       password logins
//   token_user() / token()    AUTHENTICATE XOAUTH2 with the token as bearer
// Mailboxes Drafts, Sent, Trash, Junk, Archive exist with their special-use
// attributes (unless the options leave them out); the hierarchy separator
// is "/".
class DovecotPeer {
public:
    explicit DovecotPeer(const DovecotOptions& options = {});

    uint16_t imap_port() const { return imap_; }
    uint16_t imaps_port() const { return imaps_; }
    uint16_t pop3_port() const { return pop3_; }
    uint16_t pop3s_port() const { return pop3s_; }

    static std::string user() { return "alice"; }
    static std::string password() { return "alice-secret"; }
    static std::string token_user() { return "tokenuser"; }
    static std::string token() { return "ya29.test-token"; }
    static std::filesystem::path ca_file() { return test_ca().ca_file; }

    // Files `message` (bytes as they should be fetched; CRLF or LF line
    // ends) into a mailbox of `user` the way a local delivery agent does.
    // Safe while clients are connected: the server notices it at its next
    // mailbox sync (IDLE sessions within about a second). Messages
    // delivered by one peer get ascending UIDs in delivery order. Fast
    // enough for benchmarks (100,000 small messages in a few seconds);
    // may be called from any thread.
    void deliver(const std::string& user, std::string_view message, const Delivery& options = {});

    // Dovecot's own log, for failure messages.
    std::string log() const;
    // How many IMAP logins of `user` succeeded so far, once the log has
    // settled (Dovecot's log process writes a moment after the login).
    size_t imap_logins(const std::string& who = user()) const;
    const std::filesystem::path& dir() const { return dir_.path(); }
    // The mbox file of `mailbox` of `user` of a server made with `mbox`.
    std::filesystem::path mbox_file(const std::string& mailbox, const std::string& who = user()) const {
        return dir_ / "home" / who / "mail" / (mailbox == "INBOX" ? "inbox" : mailbox);
    }
    // Stops the server now (the destructor does it otherwise).
    void stop() { process_.reset(); }

private:
    TempDir dir_;
    std::optional<PeerProcess> process_;
    uint16_t imap_ = 0, imaps_ = 0, pop3_ = 0, pop3s_ = 0;
    std::atomic<uint64_t> delivered_{0};
    int64_t first_delivery_ = 0;
};

// ---------------------------------------------------------------- SMTP

struct SmtpOptions {
    bool auth_required = false;     // MAIL before AUTH gets 530
    bool auth_require_tls = false;  // no AUTH on a plain connection before STARTTLS
    bool require_starttls = false;  // nothing but EHLO, STARTTLS and QUIT before STARTTLS
    std::vector<std::string> refuse_mail_from{};  // MAIL FROM these gets 553
    std::vector<std::string> refuse_rcpt{};     // RCPT TO these gets 550
    bool fail_data = false;                     // every DATA ends in 451, nothing saved
    int line_limit = 0;  // longest line taken, CRLF included; 0 keeps RFC 5321's 1001
    // JSON rules for refusals, delays and dropped links; the format is
    // described at the top of tests/peers/smtpd.py. Example:
    //   {"rules": [{"command": "DATA", "reply": "451 4.3.0 Later", "times": 1}]}
    std::string script{};
};

// One message the server accepted (replied 250 to).
struct SmtpMessage {
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    std::vector<std::string> mail_options;  // e.g. "SIZE=123", "BODY=8BITMIME"
    std::string helo;                       // the EHLO/HELO name
    std::string auth_user;                  // empty without AUTH
    std::string tls;                        // "none", "starttls" or "implicit"
    std::string content;                    // DATA as received, dot-unstuffed, CRLF line ends
};

// aiosmtpd with a plain listener offering STARTTLS and an implicit-TLS
// listener. AUTH PLAIN and LOGIN take user() / password(); AUTH XOAUTH2
// takes token_user() / token() (a wrong token gets the 334 error challenge,
// then 535 after the client's empty line).
class SmtpPeer {
public:
    explicit SmtpPeer(SmtpOptions options = {});

    uint16_t smtp_port() const { return smtp_; }    // plain, STARTTLS offered
    uint16_t smtps_port() const { return smtps_; }  // implicit TLS

    static std::string user() { return "alice"; }
    static std::string password() { return "alice-secret"; }
    static std::string token_user() { return "tokenuser"; }
    static std::string token() { return "ya29.test-token"; }
    static std::filesystem::path ca_file() { return test_ca().ca_file; }

    // Replaces the script rules (those of the options' other fields stay);
    // they apply from the next command on, also on open connections.
    void set_script(const std::string& json);

    // The messages accepted so far, in order. A message is stored before
    // its 250 goes out, so after the client saw 250 it is here.
    std::vector<SmtpMessage> messages() const;

    std::string log() const { return process_ ? process_->log() : std::string(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    void stop() { process_.reset(); }

private:
    TempDir dir_;
    std::optional<PeerProcess> process_;
    uint16_t smtp_ = 0, smtps_ = 0;
};

// ---------------------------------------------------------------- fake IMAP

struct FakeImapOptions {
    // Named faults, each "NAME" or "NAME:ARG" (list at the top of
    // tests/peers/fake_imap.py), e.g. "drop-after:3", "silent:SELECT",
    // "fail-message:4", "truncate-search:5", "oversized-literal:1000000000000",
    // "malformed:literal", "silent-greeting", "endless-greeting", "endless:NOOP".
    std::vector<std::string> scenarios{};
    // JSON greeting and rules, e.g.
    //   {"rules": [{"command": "LOGIN", "reply": ["{tag} NO [UNAVAILABLE] Later"], "times": 1}]}
    std::string script{};
    int messages = 10;  // INBOX holds UIDs 1..messages
    // Ways real servers differ from Dovecot, each "NAME" or "NAME:ARG"
    // (list at the top of tests/peers/fake_imap.py), e.g. "inbox-prefix",
    // "no-move", "garbled:3".
    std::vector<std::string> quirks{};
};

// Our own IMAP server for faults a real one does not make. Without faults
// it serves INBOX to user() / password() (UID = sequence number; FETCH of
// UID, FLAGS, INTERNALDATE, RFC822.SIZE, BODY[]). Faults fire on every
// connection unless a script rule limits them with "times", so a client's
// retry can meet a healthy server. A greeting of its own and "line" rules
// make it a silent or endless SMTP or POP3 server too.
class FakeImapPeer {
public:
    explicit FakeImapPeer(FakeImapOptions options = {});

    uint16_t imap_port() const { return imap_; }
    uint16_t imaps_port() const { return imaps_; }  // implicit TLS, test CA
    static std::string user() { return "alice"; }
    static std::string password() { return "alice-secret"; }

    // Replaces the script's greeting and rules (scenarios stay); applies
    // from the next line received (the greeting: next connection).
    void set_script(const std::string& json);
    // A message exactly as BODY[] serves it (also those APPENDed).
    std::string message(uint32_t uid) const;
    // Every line received so far, as "CONNECTION LINE" (connections count from 1).
    std::vector<std::string> commands() const;

    std::string log() const { return process_ ? process_->log() : std::string(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    void stop() { process_.reset(); }

private:
    TempDir dir_;
    std::optional<PeerProcess> process_;
    uint16_t imap_ = 0, imaps_ = 0;
};

}  // namespace lw::test
