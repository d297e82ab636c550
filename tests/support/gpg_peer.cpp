/*
 * Drives the gpg command line through a shell, with a home folder inside the object's temporary
 * folder. The key operations go through must(), which calls gpg() and turns a non-zero status into
 * an exception carrying the log; gpg() itself just reports the status. Keys are named by the
 * fingerprint that generate() returns, which the later calls take. packets() runs a Python script
 * instead and exchanges data with it through files.
 */
#include "gpg_peer.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>

namespace lw::test {
namespace {

// The status is the exit code, or -1 when the shell could not be started or did not exit normally.
// Output is read to its end before pclose, so the command is not cut off while still writing.
// Appending by byte count keeps zero bytes, which binary key exports can contain.
GpgPeer::Run run_shell(const std::string& command) {
    GpgPeer::Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.out.append(buf.data(), n);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

GpgPeer::GpgPeer() {
    std::filesystem::create_directories(home());
    // gpg warns about a home folder that other users can access.
    std::filesystem::permissions(home(), std::filesystem::perms::owner_all);
    // The agent otherwise measures how many passphrase rounds take a tenth of
    // a second and spends that on every key it makes, protects or exports:
    // seconds of CPU per test key. These passphrases guard nothing.
    write_file(home() / "gpg-agent.conf", "s2k-count 65536\n");
}

GpgPeer::~GpgPeer() {
    // Runs while the home still exists, since dir_ is destroyed after this body. The result is
    // ignored.
    run_shell(fmt::format("gpgconf --homedir {} --kill all 2>/dev/null", shell_quote(home().string())));
}

// `arguments` goes into the command line as it is, so it can hold several options, and callers
// quote the values that need it. Loopback mode takes the passphrase from the command line instead
// of opening a prompt. The log is appended to, so the text must() throws also holds messages of
// earlier runs.
GpgPeer::Run GpgPeer::gpg(const std::string& arguments) const {
    return run_shell(fmt::format("gpg --homedir {} --batch --yes --pinentry-mode loopback --passphrase {} {} 2>>{}",
                                 shell_quote(home().string()), shell_quote(passphrase_), arguments,
                                 shell_quote((dir_ / "gpg.log").string())));
}

std::string GpgPeer::must(const std::string& arguments) const {
    Run run = gpg(arguments);
    if (run.status != 0)
        throw std::runtime_error(fmt::format("gpg {} failed: {}", arguments, read_file(dir_ / "gpg.log")));
    return run.out;
}

std::string GpgPeer::generate(const std::string& user_id, const std::string& algorithm, const std::string& usage,
                              const std::string& expiry, const std::string& faked, const std::string& extra) {
    std::string time = faked.empty() ? "" : "--faked-system-time " + faked;
    must(fmt::format("{} {} --quick-gen-key {} {} {} {}", time, extra, shell_quote(user_id), algorithm, usage, expiry));
    std::string listing = must("--with-colons --list-keys " + shell_quote(user_id));
    // The newest key of that user id is the last "fpr" after the last "pub".
    auto pub = listing.rfind("\npub:");
    // The first "fpr" after "pub" belongs to the primary key; those of subkeys come later. Without
    // a "pub" match the search starts at the top of the listing.
    auto fpr = listing.find("\nfpr:", pub == std::string::npos ? 0 : pub);
    if (fpr == std::string::npos) throw std::runtime_error("gpg listed no fingerprint");
    // fpr:::::::::FINGERPRINT:
    size_t field = fpr + 1;
    // Each round moves past one colon, so nine rounds reach the tenth field: "fpr:::::::::ABCD:"
    // gives "ABCD".
    for (int i = 0; i < 9; ++i) field = listing.find(':', field) + 1;
    return listing.substr(field, listing.find(':', field) - field);
}

void GpgPeer::add_subkey(const std::string& fingerprint, const std::string& algorithm, const std::string& usage,
                         const std::string& expiry, const std::string& faked, const std::string& extra) {
    std::string time = faked.empty() ? "" : "--faked-system-time " + faked;
    must(fmt::format("{} {} --quick-add-key {} {} {} {}", time, extra, fingerprint, algorithm, usage, expiry));
}

void GpgPeer::revoke(const std::string& fingerprint) {
    // The file is named after the full fingerprint, so a short key id or a user id would not find
    // it.
    std::filesystem::path stored = home() / "openpgp-revocs.d" / (fingerprint + ".rev");
    std::string text = read_file(stored);
    // gpg guards the certificate with a leading colon against an accidental import.
    auto at = text.find(":-----BEGIN");
    if (at != std::string::npos) text.erase(at, 1);
    write_file(dir_ / "revoke.asc", text);
    must("--import " + shell_quote((dir_ / "revoke.asc").string()));
}

std::string GpgPeer::public_key(const std::string& fingerprint, bool armor) const {
    return must(fmt::format("{} --export {}", armor ? "--armor" : "", fingerprint));
}

std::string GpgPeer::secret_key(const std::string& fingerprint, bool armor) const {
    return must(fmt::format("{} --export-secret-keys {}", armor ? "--armor" : "", fingerprint));
}

std::string GpgPeer::secret_subkeys(const std::string& fingerprint) const {
    return must("--export-secret-subkeys " + fingerprint);
}

std::string GpgPeer::packets(const std::string& command, const std::string& certificate,
                             const std::string& arguments) const {
    // Both file names are fixed, so each call overwrites the input of the one before.
    write_file(dir_ / "in.pgp", certificate);
    Run run = run_shell(fmt::format("python3 {}/tests/peers/pgp_packets.py {} {} {} {}", LW_SOURCE_DIR, command,
                                    shell_quote((dir_ / "in.pgp").string()), shell_quote((dir_ / "out.pgp").string()),
                                    arguments));
    if (run.status != 0) throw std::runtime_error("pgp_packets.py failed");
    return read_file(dir_ / "out.pgp");
}

}  // namespace lw::test
