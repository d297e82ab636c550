// The fixed description of the program that start-up hands to the window
// shell: identity, the window "main", the content security policy, the
// permission set of the windows and the embedded front end.
#pragma once

#include "context/assets.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::context {

struct Identity {
    std::string product_name;
    std::string version;
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    // Names the shell's own configuration folder (window geometry) and the
    // session-bus name of the single instance.
    std::string identifier;
    std::string authors;
    std::string description;
    std::string package_name;
};

// A window the shell creates itself at start-up.
struct WindowConfig {
    std::string label;
    std::string page;  // a path of the program's origin
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
};

// The set of shell operations ("family|operation") granted to windows whose
// labels match one of the patterns ("*" stands for any run of characters).
struct Capability {
    std::string identifier;
    std::vector<std::string> window_patterns;
    std::vector<std::string> operations;

    bool covers_window(std::string_view label) const;
    bool grants(std::string_view family, std::string_view operation) const;
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::vector<Capability> capabilities;
    std::shared_ptr<const AssetSource> assets;

    // Whether the window `label` may call the shell operation `family|operation`.
    bool allows(std::string_view label, std::string_view family, std::string_view operation) const;
};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' openlink: http://openlink.localhost; connect-src 'self' ipc: http://ipc.localhost; "
    "img-src 'self' data: imgproxy: http://imgproxy.localhost; media-src data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";

// The program's context, with the embedded front end. Built once at start-up.
AppContext build_context();

// Whole-label match of a pattern where "*" stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// The capability "default": every window of the program, the operations the
// front end and the shell's general grant need.
Capability default_capability();

}  // namespace lw::context
