/*
 * Reads the client credentials of two mail services from TOML text or from a file. Failures are
 * not reported: they yield an empty OAuthFile.
 */
#include "storage/config/oauth.hpp"

#include "files.hpp"
#include "storage/config/node.hpp"

namespace lw::storage::config {
namespace {

// The section's two keys; false on a value that is not text.
bool read_section(const toml::node* node, std::optional<OAuthCredentials>& out) {
    // An absent section is no error and leaves `out` unset, while a present section without either
    // key sets it to default credentials.
    if (node == nullptr) return true;
    const toml::table* table = node->as_table();
    if (table == nullptr) return false;
    OAuthCredentials credentials;
    for (auto [key, field] : {std::pair{"client_id", &credentials.client_id},
                              std::pair{"client_secret", &credentials.client_secret}}) {
        const toml::node* value = table->get(key);
        if (value == nullptr) continue;
        const auto* text = value->as_string();
        if (text == nullptr) return false;
        *field = text->get();
    }
    // Assigned last, so a bad value leaves `out` untouched.
    out = std::move(credentials);
    return true;
}

}  // namespace

OAuthFile parse_oauth_toml(std::string_view text) {
    auto document = parse_toml(text);
    if (!document.ok()) return {};
    OAuthFile file;
    // One malformed section discards both.
    if (!read_section(document->get("gmail"), file.gmail) || !read_section(document->get("outlook"), file.outlook))
        return {};
    return file;
}

OAuthFile read_oauth_toml(const std::filesystem::path& path) {
    auto text = files::read_file(path);
    if (!text.ok()) return {};
    return parse_oauth_toml(*text);
}

}  // namespace lw::storage::config
