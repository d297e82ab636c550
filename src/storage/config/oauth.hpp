// oauth.toml: the application's own OAuth2 client registration per
// provider, written by the user and only ever read here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lw::storage::config {

struct OAuthCredentials {
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;

    friend bool operator==(const OAuthCredentials&, const OAuthCredentials&) = default;
};

// The optional `gmail` and `outlook` tables of oauth.toml.
struct OAuthFile {
    std::optional<OAuthCredentials> gmail;
    std::optional<OAuthCredentials> outlook;
};

// The file's text read. Anything amiss (not TOML, a key twice, a value of
// the wrong type in either table) makes the whole file count as empty.
OAuthFile parse_oauth_toml(std::string_view text);
// The same for the file at `path`; a missing or unreadable file is empty.
OAuthFile read_oauth_toml(const std::filesystem::path& path);

}  // namespace lw::storage::config
