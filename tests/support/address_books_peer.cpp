/*
 * Starts and stops an address-book service through a helper script and fills its book over D-Bus.
 * The constructor and destructor pass the script the same service folder, which is how a stop
 * finds what a start left. Storing contacts opens a separate connection to the bus address kept
 * from construction, asks the factory for the book, opens it and then sends the cards. Failures to
 * start or to store surface as std::runtime_error.
 */
#include "address_books_peer.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace lw::test {
namespace {

std::string script() { return std::string(LW_SOURCE_DIR) + "/tests/peers/address_books"; }

// Takes over the error: its message is copied into the text before it is freed.
[[noreturn]] void fail(const std::string& what, GError* error) {
    std::string text = what + ": " + (error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(text);
}

}  // namespace

AddressBooksPeer::AddressBooksPeer(const KeyringPeer& bus, Kind kind) : bus_address_(bus.bus_address()) {
    // Error output is merged into the normal output, so the exception below can carry the script's
    // reason.
    auto started = bus.run(script() + (kind == Kind::Real ? " start " : " silent ") +
                           shell_word((dir_ / "service").string()) + " " + shell_word(bus.bus_address()) + " " +
                           std::to_string(::getpid()) + " 2>&1");
    if (started.status != 0) throw std::runtime_error("The address-book service did not start: " + started.out);
}

// The body runs before dir_ is destroyed, so the folder still exists for the script. The result is
// dropped, as a destructor has no way to report it.
AddressBooksPeer::~AddressBooksPeer() {
    (void)std::system((script() + " stop " + shell_word((dir_ / "service").string())).c_str());
}

void AddressBooksPeer::create_contacts(const std::vector<std::string>& vcards) const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) fail("connect", error);
    // Blocks for up to 20 seconds. The caller owns the reply and must unref it; on failure the
    // connection is released before the throw.
    auto call = [&](const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                    const GVariantType* type) {
        GVariant* reply = g_dbus_connection_call_sync(connection, name, path, interface, method, args, type,
                                                      G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        if (reply == nullptr) {
            g_object_unref(connection);
            fail(method, error);
        }
        return reply;
    };
    // The reply holds the object path first and the bus name second; the later calls are addressed
    // to these two.
    GVariant* opened = call("org.gnome.evolution.dataserver.AddressBook10", "/org/gnome/evolution/dataserver/AddressBookFactory",
                            "org.gnome.evolution.dataserver.AddressBookFactory", "OpenAddressBook",
                            g_variant_new("(s)", "system-address-book"), G_VARIANT_TYPE("(ss)"));
    gchar* path = nullptr;
    gchar* name = nullptr;
    g_variant_get(opened, "(ss)", &path, &name);
    g_variant_unref(opened);
    g_variant_unref(call(name, path, "org.gnome.evolution.dataserver.AddressBook", "Open", nullptr, nullptr));
    GVariantBuilder cards;
    g_variant_builder_init(&cards, G_VARIANT_TYPE("as"));
    for (const std::string& vcard : vcards) g_variant_builder_add(&cards, "s", vcard.c_str());
    // g_variant_new takes the builder's contents, so the builder needs no clearing of its own.
    g_variant_unref(call(name, path, "org.gnome.evolution.dataserver.AddressBook", "CreateContacts",
                         g_variant_new("(asu)", &cards, 0u), nullptr));
    // g_variant_get made copies of both strings, which is why they outlived the reply and are
    // freed here.
    g_free(path);
    g_free(name);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

}  // namespace lw::test
