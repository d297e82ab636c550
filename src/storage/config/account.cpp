#include "storage/config/account.hpp"

#include "storage/config/readers.hpp"
#include "storage/config/text.hpp"
#include "storage/config/toml_writer.hpp"

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

Result<ServerConfig> read_server_config(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct ServerConfig"));
    ServerConfig out;
    LW_TRY(out.host, f.required("host", 0, read_string));
    LW_TRY(out.port, f.required("port", 1, read_u16));
    LW_TRY(out.security, f.required("security", 2, read_string));
    LW_TRY(out.auth, f.required("auth", 3, read_string));
    LW_TRY(out.username, f.optional("username", 4, read_string));
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string ServerConfig::login_name(std::string_view fallback) const {
    if (username) {
        std::string_view trimmed = trim_whitespace(*username);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(fallback);
}

bool AccountConfig::is_pop3() const { return ascii_iequals(protocol, "pop3"); }

Result<Identity> read_identity(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct Identity"));
    Identity out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.email, f.required("email", 2, read_string));
    LW_TRY(out.display_name, f.optional("displayName", 3, read_string));
    LW_TRY(out.reply_to, f.optional("replyTo", 4, read_string));
    LW_TRY(out.signature_id, f.optional("signatureId", 5, read_string));
    LW_TRY(out.stationery_id, f.optional("stationeryId", 6, read_string));
    return out;
}

Result<PopOptions> read_pop_options(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct PopOptions"));
    PopOptions out;
    LW_TRY(out.leave_on_server, f.or_default("leaveOnServer", 0, read_bool, true));
    LW_TRY(out.delete_after_days, f.or_default("deleteAfterDays", 1, read_u32, uint32_t{0}));
    LW_TRY(out.skip_over_kb, f.or_default("skipOverKb", 2, read_u32, uint32_t{0}));
    return out;
}

Result<AccountConfig> read_account_config(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct AccountConfig"));
    AccountConfig out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.display_name, f.optional("display_name", 2, read_string));
    LW_TRY(out.email, f.required("email", 3, read_string));
    LW_TRY(out.protocol, f.required("protocol", 4, read_string));
    LW_TRY(out.special_folders,
           f.or_default("special_folders", 5,
                        [](const Node& n, const Path& p) { return read_map<std::string>(n, p, read_string); },
                        std::map<std::string, std::string>{}));
    LW_TRY(out.incoming, f.required("incoming", 6, read_server_config));
    LW_TRY(out.outgoing, f.required("outgoing", 7, read_server_config));
    LW_TRY(out.enabled, f.or_default("enabled", 8, read_bool, true));
    LW_TRY(out.last_sync, f.optional("last_sync", 9, read_string));
    LW_TRY(out.sync_error, f.optional("sync_error", 10, read_string));
    LW_TRY(out.oauth2_provider, f.optional("oauth2_provider", 11, read_string));
    LW_TRY(out.identities,
           f.or_default("identities", 12,
                        [](const Node& n, const Path& p) { return read_vector<Identity>(n, p, read_identity); },
                        std::vector<Identity>{}));
    LW_TRY(out.stationery_id, f.optional("stationery_id", 13, read_string));
    LW_TRY(out.pop, f.or_default("pop", 14, read_pop_options, PopOptions{}));
    LW_TRY(out.download_full_messages, f.or_default("download_full_messages", 15, read_bool, false));
    LW_TRY(out.watch_for_new_mail, f.or_default("watch_for_new_mail", 16, read_bool, true));
    LW_TRY(out.messages_per_connection, f.optional("messages_per_connection", 17, read_u32));
    LW_TRY(out.learned_messages_per_connection, f.optional("learned_messages_per_connection", 18, read_u32));
    return out;
}

Result<AccountConfig> parse_account_toml(std::string_view text) {
    LW_TRY(toml::table document, parse_toml(text));
    Path root;
    return read_account_config(Node(document), root);
}

Result<std::string> account_toml(const AccountConfig& account) { return write_toml(form_of(account)); }

Form form_of(const ServerConfig& value) {
    Form out = Form::table();
    out.add("host", value.host);
    out.add("port", value.port);
    out.add("security", value.security);
    out.add("auth", value.auth);
    out.add_optional("username", value.username);
    return out;
}

Form form_of(const Identity& value) {
    Form out = Form::table();
    out.add("id", value.id);
    out.add("name", value.name);
    out.add("email", value.email);
    out.add_optional("displayName", value.display_name);
    out.add_optional("replyTo", value.reply_to);
    out.add_optional("signatureId", value.signature_id);
    out.add_optional("stationeryId", value.stationery_id);
    return out;
}

Form form_of(const PopOptions& value) {
    Form out = Form::table();
    out.add("leaveOnServer", value.leave_on_server);
    out.add("deleteAfterDays", value.delete_after_days);
    out.add("skipOverKb", value.skip_over_kb);
    return out;
}

Form form_of(const AccountConfig& value) {
    Form out = Form::table();
    out.add("id", value.id);
    out.add("name", value.name);
    out.add_optional("display_name", value.display_name);
    out.add("email", value.email);
    out.add("protocol", value.protocol);
    out.add("special_folders", form_of_map(value.special_folders, [](const std::string& v) { return Form(v); }));
    out.add("incoming", value.incoming);
    out.add("outgoing", value.outgoing);
    out.add("enabled", value.enabled);
    out.add_optional("last_sync", value.last_sync);
    out.add_optional("sync_error", value.sync_error);
    out.add_optional("oauth2_provider", value.oauth2_provider);
    out.add("identities", value.identities);
    out.add_optional("stationery_id", value.stationery_id);
    out.add("pop", value.pop);
    out.add("download_full_messages", value.download_full_messages);
    out.add("watch_for_new_mail", value.watch_for_new_mail);
    out.add_optional("messages_per_connection", value.messages_per_connection);
    out.add_optional("learned_messages_per_connection", value.learned_messages_per_connection);
    return out;
}

Result<std::vector<Identity>> identities_from_json(const json& value) {
    Path root;
    return read_vector<Identity>(Node(value), root, read_identity);
}

Result<PopOptions> pop_options_from_json(const json& value) {
    Path root;
    return read_pop_options(Node(value), root);
}

}  // namespace lw::storage::config
