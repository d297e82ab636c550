/*
 * Runs mail servers as child processes for tests and reads back what they record. Each peer builds
 * an argument list for its script and hands it to PeerProcess, which waits for a READY line and
 * keeps its key=value fields; the peer then takes its ports from there. Scripts, logs and messages
 * pass through files in the peer's own folder, so those methods read the disk afresh on each call.
 * The servers present certificates from one test CA, made on first use and shared by the whole
 * process.
 */
#include "peers.hpp"

#include "base/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace lw::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string peers_script(const std::string& name) {
    return std::string(LW_SOURCE_DIR) + "/tests/peers/" + name;
}

[[noreturn]] void fail(std::string text) { throw Failure(Error(std::move(text))); }

[[noreturn]] void fail_errno(const std::string& what) {
    fail(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The last `max` bytes of a log, enough to explain a failure.
std::string tail(const std::string& text, size_t max = 4000) {
    // A text of 5000 bytes becomes "..." and its last 4000; one of 4000 or less is returned whole.
    return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Waits up to `limit` for `pid` to end; true when it has been reaped.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        // With WNOHANG, 0 means the child is still running. ECHILD means there is no such child
        // left to wait for, which counts as ended.
        if (got == pid || (got < 0 && errno == ECHILD)) return true;
        // Checked after waitpid, so even a limit of zero looks at the child once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Replaced whole, so the server never reads half a script.
void write_script(const fs::path& path, const std::string& json) {
    // Checked before any file is touched, so a malformed script leaves the previous one in place.
    if (!nlohmann::json::accept(json)) fail("A peer's script is not JSON: " + json);
    fs::path temp = path;
    temp += ".tmp";
    write_file(temp, json);
    // The temporary file sits in the same folder, so the rename stays on one file system and
    // replaces the old script in a single step.
    fs::rename(temp, path);
}

}  // namespace

// ---------------------------------------------------------------- test CA

const TestCa& test_ca() {
    // Keeps the folder and the paths into it together, so the certificate files last as long as
    // the paths handed out.
    struct Holder {
        TempDir dir;
        TestCa ca;
        Holder() {
            std::string command = peers_script("make-test-ca") + " '" + dir.path().string() + "'";
            if (std::system(command.c_str()) != 0) fail("make-test-ca failed");
            ca = {dir.path(), dir / "ca.pem", dir / "server-chain.pem", dir / "server.key"};
        }
    };
    // Built on the first call, once even when threads race for it. If make-test-ca fails, the
    // constructor throws and the next call tries again.
    static Holder holder;
    return holder.ca;
}

UseTestCa::UseTestCa() : UseTestCa(test_ca().ca_file) {}

UseTestCa::UseTestCa(const fs::path& file) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
}

UseTestCa::~UseTestCa() {
    // An unset variable and an empty one are restored differently: only a variable that was unset
    // is removed again.
    if (previous_)
        setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

// ---------------------------------------------------------------- process

PeerProcess::PeerProcess(std::vector<std::string> argv, fs::path log_file, std::chrono::seconds limit)
    : log_file_(std::move(log_file)) {
    int pipe_fds[2];
    // Close-on-exec keeps these descriptors out of the child, except for the copies the dup2
    // actions make at 1 and 2, which do not inherit the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail_errno("pipe2");
    int log_fd = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) fail_errno("open " + log_file_.string());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    // With LW_PEER_CPUS set (a CPU list as taskset reads it, "6,7"), the
    // peer and every process it starts run on those CPUs only: a benchmark
    // can then put the server on processors of its own, as a server on
    // another machine would be, instead of sharing the client's.
    std::vector<std::string> spawned = argv;
    if (const char* cpus = std::getenv("LW_PEER_CPUS"); cpus != nullptr && *cpus != '\0')
        spawned.insert(spawned.begin(), {"/usr/bin/taskset", "--cpu-list", cpus});
    // The pointers lead into the strings of `spawned`, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> args;
    for (auto& a : spawned) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end: while it is open, read would never report
    // end of file when the peer dies early.
    close(pipe_fds[1]);
    close(log_fd);
    out_ = pipe_fds[0];
    if (rc != 0) {
        close(out_);
        // posix_spawn returns its error code and need not set errno, which fail_errno reads.
        errno = rc;
        fail_errno("Failed to start " + argv[0]);
    }

    // Read standard output until the READY line, the end or the deadline.
    auto deadline = Clock::now() + limit;
    std::string buffer;
    while (true) {
        // Lines already buffered are handled before the deadline is looked at, so a READY line
        // that has been read counts even if time has just run out.
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            // Other output before the READY line is skipped.
            if (line.rfind("READY", 0) != 0) continue;
            std::istringstream fields(line.substr(5));
            std::string field;
            while (fields >> field) {
                size_t eq = field.find('=');
                // "READY imap=1143 pid=77" stores imap as "1143" and pid as "77". The split is at
                // the first '=', so a value may contain more of them; a field without one is
                // ignored.
                if (eq != std::string::npos) ready_[field.substr(0, eq)] = field.substr(eq + 1);
            }
            // The read end stays open until stop(), so the peer can still write to its standard
            // output without getting SIGPIPE.
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::string why;
        if (left.count() <= 0) {
            why = fmt::format("was not ready within {} s", limit.count());
        } else {
            pollfd p{out_, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            // A timeout goes round once more, where the time left is found to be used up and the
            // failure gets its reason.
            if (n == 0) continue;
            char chunk[4096];
            ssize_t got = read(out_, chunk, sizeof chunk);
            if (got > 0) {
                buffer.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            // Reached when read returns 0, the end of the output, or fails with an error other
            // than EINTR.
            why = "ended before it was ready";
        }
        std::string name = fs::path(argv.size() > 1 ? argv[1] : argv[0]).filename().string();
        // The destructor does not run for an object whose constructor throws, so the child must be
        // stopped here. Doing it before reading the log also lets the peer's last lines in.
        stop();
        fail(fmt::format("Peer {} {}; its log:\n{}", name, why, tail(log())));
    }
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
    // Resetting pid_ and out_ makes a second call do nothing, so the destructor may follow an
    // explicit stop() without signalling a process ID that has since been reused.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // SIGTERM comes first, with 15 seconds for the script to shut its own server down. SIGKILL
        // follows only if that time runs out.
        if (!reap(pid_, std::chrono::seconds(15))) {
            kill(pid_, SIGKILL);
            reap(pid_, std::chrono::seconds(5));
            // The script had no chance to stop its own server.
            if (auto it = ready_.find("pid"); it != ready_.end()) {
                // The script's READY line may name the server's process as pid. atoi gives 0 for
                // text that is no number, and the check below matters because kill with 0 or a
                // negative number would signal a process group.
                pid_t server = static_cast<pid_t>(std::atoi(it->second.c_str()));
                if (server > 0) kill(server, SIGKILL);
            }
        }
        pid_ = -1;
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

const std::string& PeerProcess::ready(const std::string& key) const {
    auto it = ready_.find(key);
    if (it == ready_.end()) fail(fmt::format("The peer's READY line has no {}", key));
    return it->second;
}

uint16_t PeerProcess::ready_port(const std::string& key) const {
    int port = std::atoi(ready(key).c_str());
    // atoi turns text that is no number into 0, which is refused along with anything above 65535,
    // so the cast below cannot cut the value.
    if (port <= 0 || port > 65535) fail(fmt::format("The peer's READY line has a bad {}", key));
    return static_cast<uint16_t>(port);
}

std::string PeerProcess::log() const { return read_file(log_file_); }

// ---------------------------------------------------------------- Dovecot

DovecotPeer::DovecotPeer(const DovecotOptions& options)
    : dir_(options.folder_under), first_delivery_(std::time(nullptr)) {
    std::vector<std::string> argv = {peers_script("dovecot.py"), "--dir", dir_.path().string(),
                                     "--tls-dir", test_ca().dir.string()};
    if (options.restricted) argv.push_back("--restricted");
    if (!options.special_folders) argv.push_back("--no-special-folders");
    if (options.mbox) argv.push_back("--mbox");
    // Zero leaves the option out, so the script's own setting applies.
    if (options.idle_keepalive_seconds > 0) {
        argv.push_back("--idle-keepalive");
        argv.push_back(std::to_string(options.idle_keepalive_seconds));
    }
    try {
        process_.emplace(std::move(argv), dir_ / "script.log");
    } catch (const Failure& e) {
        // The failure already carries the script's output; Dovecot writes to a separate file, so
        // its log is added here.
        fail(fmt::format("{}\nDovecot's log:\n{}", e.what(), tail(log())));
    }
    // A missing or bad port throws. process_ is by then a finished member, so its destructor stops
    // the server.
    imap_ = process_->ready_port("imap");
    imaps_ = process_->ready_port("imaps");
    pop3_ = process_->ready_port("pop3");
    pop3s_ = process_->ready_port("pop3s");
}

std::string DovecotPeer::log() const { return read_file(dir_ / "dovecot.log"); }

size_t DovecotPeer::imap_logins(const std::string& who) const {
    // The closing bracket makes the match exact: "ann" does not count logins of "anna".
    const std::string login = "Login: user=<" + who + ">";
    auto count = [&] {
        std::istringstream text(log());
        size_t n = 0;
        for (std::string line; std::getline(text, line);)
            if (line.find("imap-login") != std::string::npos && line.find(login) != std::string::npos) ++n;
        return n;
    };
    // The log may lag behind the logins, so the count is repeated until it settles. At least four
    // rounds of 100 ms pass, and after 20 rounds, about two seconds, the latest count is returned.
    size_t last = count();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t now = count();
        if (now == last && i >= 3) break;
        last = now;
    }
    return last;
}

void DovecotPeer::deliver(const std::string& user, std::string_view message, const Delivery& options) {
    fs::path maildir = dir_ / "home" / user / "Maildir";
    struct stat owner;
    // Besides proving that the user exists, this gives the owner that new folders and files must
    // get.
    if (stat(maildir.c_str(), &owner) != 0) fail(fmt::format("No mail folder for user {}", user));

    // Maildir++: INBOX is the root, "a/b" is ".a.b".
    fs::path folder = maildir;
    if (options.mailbox != "INBOX") {
        std::string name = options.mailbox;
        // A dot would be read as a level separator in the folder name, and other characters would
        // need IMAP's mailbox name encoding, which is not done here.
        for (char c : name)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '.')
                fail(fmt::format("deliver() takes plain ASCII mailbox names without dots, not {}", name));
        std::replace(name.begin(), name.end(), '/', '.');
        folder = maildir / ("." + name);
    }
    if (!fs::exists(folder / "tmp")) {
        // The empty name stands for the folder itself, which needs the right owner as much as its
        // three subfolders do.
        for (const char* sub : {"", "cur", "new", "tmp"}) {
            fs::create_directories(folder / sub);
            if (chown((folder / sub).c_str(), owner.st_uid, owner.st_gid) != 0) fail_errno("chown");
        }
        // Maildir++ marks a subfolder with this file; the root, which is INBOX, has none.
        if (folder != maildir) write_file(folder / "maildirfolder", "");
    }

    // Dovecot gives new files their UIDs in the order of the time in their
    // names (seconds, then microseconds), so a made-up ascending time keeps
    // the delivery order and makes each name unique within the folder. The
    // microseconds have a fixed width and the count appears nowhere else in
    // the name: Dovecot keys its folder listing by a hash of the name that
    // shifts four bits per character, and the same number written twice
    // (once as microseconds, once as a counter) made names cancel out into
    // a few thousand hash values. A SELECT of 100,000 such files compared
    // names for minutes.
    uint64_t n = delivered_++;
    // With first_delivery_ 1700000000, delivery 5 is named 1700000000.M000005 and delivery 1000002
    // is named 1700000001.M000002: the count carries into the seconds when the microseconds are
    // full.
    std::string base = fmt::format("{}.M{:06}P{}.larkwhistle-test,S={}", first_delivery_ + static_cast<int64_t>(n / 1000000),
                                   n % 1000000, getpid(), message.size());
    fs::path temp = folder / "tmp" / base;
    // Straight into cur/: Dovecot moving 100,000 files out of new/ takes minutes.
    fs::path final = folder / "cur" / (base + (options.seen ? ":2,S" : ":2,"));

    // Dovecot takes a Maildir message's internal date from the file's modification time.
    // UTIME_OMIT leaves both times as they are when no date is asked for.
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (options.internal_date) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.internal_date->time_since_epoch());
        times[0] = times[1] = {secs.count(), 0};
    }
    // O_EXCL makes a name that already exists an error instead of overwriting that file.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno("open " + temp.string());
    bool ok = true;
    for (size_t done = 0; ok && done < message.size();) {
        ssize_t written = write(fd, message.data() + done, message.size() - done);
        // A short write goes on from where it stopped, and one interrupted by a signal is tried
        // again from the same place.
        if (written > 0) done += static_cast<size_t>(written);
        ok = written > 0 || errno == EINTR;
    }
    // The mail processes run as the Maildir's owner and must be able to rename it.
    ok = ok && fchown(fd, owner.st_uid, owner.st_gid) == 0 && futimens(fd, times) == 0;
    // Saved because close may change errno before the failure is reported.
    int error = errno;
    close(fd);
    if (!ok) {
        errno = error;
        fail_errno("write " + temp.string());
    }
    // The message appears in cur/ only now, complete and with owner and times set, so Dovecot
    // never sees part of it.
    if (rename(temp.c_str(), final.c_str()) != 0) fail_errno("rename " + temp.string());
}

// ---------------------------------------------------------------- SMTP

SmtpPeer::SmtpPeer(SmtpOptions options) {
    // Written before the process starts, because its path is on the command line. An empty option
    // means a script without rules.
    set_script(options.script.empty() ? R"({"rules": []})" : options.script);
    std::vector<std::string> argv = {peers_script("smtpd.py"), "--dir", dir_.path().string(),
                                     "--tls-dir", test_ca().dir.string(),
                                     "--script", (dir_ / "script.json").string()};
    if (options.auth_required) argv.push_back("--auth-required");
    if (options.auth_require_tls) argv.push_back("--auth-require-tls");
    if (options.require_starttls) argv.push_back("--require-starttls");
    if (options.fail_data) argv.push_back("--fail-data");
    if (options.line_limit > 0) {
        argv.push_back("--line-limit");
        argv.push_back(std::to_string(options.line_limit));
    }
    // The option is repeated once for each address, so an empty list adds nothing.
    for (const auto& address : options.refuse_mail_from) {
        argv.push_back("--refuse-mail-from");
        argv.push_back(address);
    }
    for (const auto& address : options.refuse_rcpt) {
        argv.push_back("--refuse-rcpt");
        argv.push_back(address);
    }
    process_.emplace(std::move(argv), dir_ / "smtpd.log");
    smtp_ = process_->ready_port("smtp");
    smtps_ = process_->ready_port("smtps");
}

void SmtpPeer::set_script(const std::string& json) { write_script(dir_ / "script.json", json); }

std::vector<SmtpMessage> SmtpPeer::messages() const {
    std::vector<fs::path> envelopes;
    // Until the folder exists, the result is empty.
    if (fs::exists(dir_ / "messages"))
        for (const auto& entry : fs::directory_iterator(dir_ / "messages"))
            if (entry.path().extension() == ".json") envelopes.push_back(entry.path());
    // Directory order is unspecified; sorting by path makes the result follow the file names.
    std::sort(envelopes.begin(), envelopes.end());
    std::vector<SmtpMessage> out;
    for (const auto& path : envelopes) {
        auto meta = nlohmann::json::parse(read_file(path));
        SmtpMessage m;
        m.mail_from = meta.at("mail_from").get<std::string>();
        m.rcpt_to = meta.at("rcpt_to").get<std::vector<std::string>>();
        m.mail_options = meta.at("mail_options").get<std::vector<std::string>>();
        // helo may be absent or null, while auth_user must be present but may be null. Both become
        // an empty string; a field read with at() throws when it is missing.
        m.helo = meta.value("helo", nlohmann::json()).is_string() ? meta["helo"].get<std::string>() : "";
        m.auth_user = meta.at("auth_user").is_string() ? meta["auth_user"].get<std::string>() : "";
        m.tls = meta.at("tls").get<std::string>();
        // replace_extension changes the path in place, so it works on a copy: 1.json leads to
        // 1.eml beside it.
        fs::path content = path;
        m.content = read_file(content.replace_extension(".eml"));
        out.push_back(std::move(m));
    }
    return out;
}

// ---------------------------------------------------------------- fake IMAP

FakeImapPeer::FakeImapPeer(FakeImapOptions options) {
    // The file must exist before the server starts; without a script of the test's own it holds an
    // empty object.
    set_script(options.script.empty() ? "{}" : options.script);
    std::vector<std::string> argv = {peers_script("fake_imap.py"), "--dir", dir_.path().string(),
                                     "--tls-dir", test_ca().dir.string(),
                                     "--script", (dir_ / "script.json").string(),
                                     "--messages", std::to_string(options.messages)};
    for (const auto& scenario : options.scenarios) {
        argv.push_back("--scenario");
        argv.push_back(scenario);
    }
    for (const auto& quirk : options.quirks) {
        argv.push_back("--quirk");
        argv.push_back(quirk);
    }
    process_.emplace(std::move(argv), dir_ / "fake_imap.log");
    imap_ = process_->ready_port("imap");
    imaps_ = process_->ready_port("imaps");
}

void FakeImapPeer::set_script(const std::string& json) { write_script(dir_ / "script.json", json); }

std::string FakeImapPeer::message(uint32_t uid) const {
    fs::path path = dir_ / "messages" / fmt::format("{}.eml", uid);
    // Turns a wrong UID into a failure that names it; UID 7 is looked up as 7.eml.
    if (!fs::exists(path)) fail(fmt::format("The fake IMAP server has no message {}", uid));
    return read_file(path);
}

std::vector<std::string> FakeImapPeer::commands() const {
    std::vector<std::string> lines;
    // Returns the whole log so far, oldest line first, so a test can compare the counts before and
    // after a step.
    std::istringstream in(read_file(dir_ / "commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace lw::test
