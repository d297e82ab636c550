// The desktop's default handlers: web addresses, files, and a file shown
// in its folder.
#include "base/log.hpp"
#include "shell/impl.hpp"

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

// Opens `uri` with the desktop's handler; errors name it as `shown`.
Result<void> launch_default(const std::string& uri, std::string_view shown) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        Error failure = Error::format("Could not open {}: {}", shown, error ? error->message : "no handler");
        if (error) g_error_free(error);
        return failure;
    }
    return {};
}

}  // namespace

Result<void> Shell::open_url(std::string_view url) { return launch_default(std::string(url), url); }

Result<void> Shell::open_path(const std::filesystem::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return Error::format("Could not open {}: not an absolute path", path.string());
    return launch_default(take_string(uri), path.string());
}

Result<void> Shell::reveal_path(const std::filesystem::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return Error::format("Could not show {}: not an absolute path", path.string());
    std::string text = take_string(uri);
    // The desktop's file manager selects the file; without one, its folder is opened.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        const char* uris[] = {text.c_str(), nullptr};
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (result) {
            g_variant_unref(result);
            return {};
        }
    }
    if (error) {
        LW_DEBUG("No file manager to show {}: {}", path.string(), error->message);
        g_error_free(error);
    }
    return open_path(path.parent_path());
}

}  // namespace lw::shell
