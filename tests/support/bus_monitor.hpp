// dbus-monitor watching a test bus for the signals of one interface, and
// what it saw, one line per signal.
#pragma once

#include "keyring_peer.hpp"
#include "temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lw::test {

class BusMonitor {
public:
    // Starts `dbus-monitor` on the bus with the match rule
    // "type='signal',interface='<interface>'" and waits until it listens.
    BusMonitor(const KeyringPeer& bus, const std::string& interface);
    ~BusMonitor();
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // Each signal so far, but the bus's own, as "<member> <path> <arguments...>", the arguments
    // as dbus-monitor prints them, joined by single spaces.
    std::vector<std::string> signals() const;
    // Waits up to `limit` for at least `count` signals; the signals then.
    std::vector<std::string> wait_for(size_t count, std::chrono::milliseconds limit) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
};

}  // namespace lw::test
