/*
 * Runs a peer script through the shell to start and stop a private session bus, and takes the bus
 * address from what the script prints. The constructor obtains that address first; later commands
 * get it in their environment, while the shared instance puts it in this process's own. Each
 * command is a single shell string, so paths and nested commands pass through shell_word.
 */
#include "keyring_peer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace lw::test {
namespace {

std::string script() { return std::string(LW_SOURCE_DIR) + "/tests/peers/keyring"; }


// Reads to end of file before pclose, which then waits for the exit status. Standard error is not
// captured unless the command itself redirects it.
KeyringPeer::Run run_shell(const std::string& command) {
    KeyringPeer::Run result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("Could not run: " + command);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace

KeyringPeer::KeyringPeer(Kind kind) {
    std::string command = script() + (kind == Kind::Keyring ? " start " : " bus ") + shell_word((dir_ / "peer").string()) +
                          " " + std::to_string(::getpid());
    Run started = run_shell(command);
    const std::string prefix = "DBUS_SESSION_BUS_ADDRESS=";
    size_t at = started.out.find(prefix);
    if (started.status != 0 || at == std::string::npos)
        throw std::runtime_error("The keyring peer did not start (status " + std::to_string(started.status) +
                                 "): " + started.out);
    size_t end = started.out.find('\n', at);
    // For "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/b" plus a newline, `at` is 0, the prefix 25
    // long and `end` 41, which leaves 16 characters. Without a newline the rest of the output is
    // the address.
    address_ = started.out.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

KeyringPeer::~KeyringPeer() { run_shell(script() + " stop " + shell_word((dir_ / "peer").string())); }

void KeyringPeer::use_in_this_process() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

KeyringPeer::Run KeyringPeer::run(const std::string& command) const {
    return run_shell("env DBUS_SESSION_BUS_ADDRESS=" + shell_word(address_) + " sh -c " + shell_word(command));
}

KeyringPeer& KeyringPeer::shared() {
    static KeyringPeer peer(Kind::Keyring);
    static const bool in_use = (peer.use_in_this_process(), true);
    (void)in_use;
    return peer;
}

std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the word is closed, a quote added and
        // the word reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace lw::test
