// A private D-Bus session bus in a temporary folder, with or without
// gnome-keyring-daemon serving the Secret Service from an unlocked
// collection (tests/peers/keyring). Its processes are stopped by PID when
// the object goes, or by the script's watchdog when the test process dies.
#pragma once

#include "temp_dir.hpp"

#include <memory>
#include <string>

namespace lw::test {

class KeyringPeer {
public:
    enum class Kind { Keyring, BusOnly };

    // Starts the peer; throws std::runtime_error with the script's reason.
    explicit KeyringPeer(Kind kind);
    ~KeyringPeer();
    KeyringPeer(const KeyringPeer&) = delete;
    KeyringPeer& operator=(const KeyringPeer&) = delete;

    const std::string& bus_address() const { return address_; }

    // Points this process's session bus at the peer. GLib connects to the
    // session bus once per process, so this must come before the first use.
    void use_in_this_process() const;

    struct Run {
        int status = -1;  // exit status, -1 when the command did not end normally
        std::string out;
    };
    // Runs a shell command with the peer as its session bus.
    Run run(const std::string& command) const;

    // One keyring shared by every test of this process, started on first
    // use and already set as the process's session bus; stopped at exit.
    static KeyringPeer& shared();

private:
    TempDir dir_;
    std::string address_;
};

// One word for the shell, whatever it holds.
std::string shell_word(const std::string& s);

}  // namespace lw::test
