// A session-bus connection of its own, opened on first use and kept for the
// run: the launcher badge and the notifications each hold one, so that a
// slow notification server never delays the badge.
#pragma once

#include "base/error.hpp"

#include <gio/gio.h>

#include <mutex>

namespace lw::desktop {

class KeptConnection {
public:
    KeptConnection() = default;
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    // The connection, opened now when it never was; the bus's error text
    // when it cannot be, and the next call tries again. Never released.
    Result<GDBusConnection*> get();
    // The connection when it was opened, without opening it.
    GDBusConnection* if_open();

private:
    std::mutex mutex_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace lw::desktop
