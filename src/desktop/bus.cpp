#include "desktop/bus.hpp"

namespace lw::desktop {

Result<GDBusConnection*> KeptConnection::get() {
    std::lock_guard lock(mutex_);
    if (connection_ != nullptr) return connection_;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (connection_ == nullptr) {
        Error why(error != nullptr ? error->message : "no session bus");
        if (error != nullptr) g_error_free(error);
        return why;
    }
    // The process goes on when the bus goes away; later calls then fail.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return connection_;
}

GDBusConnection* KeptConnection::if_open() {
    std::lock_guard lock(mutex_);
    return connection_;
}

}  // namespace lw::desktop
