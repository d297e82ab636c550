// A stand-in desktop notification server on a private session bus
// (tests/peers/notification_server over python3-dbusmock), with the calls it got.
#pragma once

#include "keyring_peer.hpp"
#include "temp_dir.hpp"

#include <string>
#include <vector>

namespace lw::test {

class NotificationServer {
public:
    // Starts the server on `bus`; throws std::runtime_error with the script's reason.
    explicit NotificationServer(const KeyringPeer& bus);
    ~NotificationServer();
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    // The calls so far, one per line without its time stamp:
    // `Notify "Larkwhistle" 0 "larkwhistle" "title" "body" ["default", "Open"] {...} -1`.
    std::vector<std::string> calls() const;

    // Has the server send a signal of its interface, as a user's click or
    // close would: `emit("ActionInvoked", "us", "[<uint32 1>, <'default'>]")`.
    void emit(const std::string& member, const std::string& signature, const std::string& arguments) const;

private:
    const KeyringPeer& bus_;
    TempDir dir_;
};

}  // namespace lw::test
