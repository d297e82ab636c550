// The records of one account's account.toml.
#pragma once

#include "base/error.hpp"
#include "storage/config/record_form.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::storage::config {

// An incoming (IMAP or POP3) or outgoing (SMTP) server.
struct ServerConfig {
    std::string host;
    uint16_t port = 0;
    std::string security;  // "tls", "starttls" or "none", compared exactly
    std::string auth;      // "password" or "oauth2"; "oauth2" in any ASCII letter case (email::uses_oauth2) signs in
                           // with a token, anything else with the password
    std::optional<std::string> username;

    // The name to log in with: the user name trimmed of white space, or
    // `fallback` (the account's address, unchanged) when it is absent or blank.
    std::string login_name(std::string_view fallback) const;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

template <>
inline constexpr auto fields_of<ServerConfig> = record("ServerConfig",
    required("host", &ServerConfig::host),
    required("port", &ServerConfig::port),
    required("security", &ServerConfig::security),
    required("auth", &ServerConfig::auth),
    optional("username", &ServerConfig::username));

// One sending identity.
struct Identity {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> reply_to;
    std::optional<std::string> signature_id;
    std::optional<std::string> stationery_id;
    friend bool operator==(const Identity&, const Identity&) = default;
};

template <>
inline constexpr auto fields_of<Identity> = record("Identity",
    required("id", &Identity::id),
    required("name", &Identity::name),
    required("email", &Identity::email),
    optional("displayName", &Identity::display_name),
    optional("replyTo", &Identity::reply_to),
    optional("signatureId", &Identity::signature_id),
    optional("stationeryId", &Identity::stationery_id));

// What a POP3 account does with the messages on the server.
struct PopOptions {
    bool leave_on_server = true;
    uint32_t delete_after_days = 0;  // 0: never
    uint32_t skip_over_kb = 0;       // 0: no limit
    friend bool operator==(const PopOptions&, const PopOptions&) = default;
};

template <>
inline constexpr auto fields_of<PopOptions> = record("PopOptions",
    defaulted("leaveOnServer", &PopOptions::leave_on_server),
    defaulted("deleteAfterDays", &PopOptions::delete_after_days),
    defaulted("skipOverKb", &PopOptions::skip_over_kb));

struct AccountConfig {
    std::string id;
    std::string name;
    std::optional<std::string> display_name;
    std::string email;
    std::string protocol;  // "pop3" in any ASCII case means POP3, anything else IMAP
    std::map<std::string, std::string> special_folders;  // role to mailbox path
    ServerConfig incoming;
    ServerConfig outgoing;
    bool enabled = true;
    std::optional<std::string> last_sync;
    std::optional<std::string> sync_error;
    std::optional<std::string> oauth2_provider;
    std::vector<Identity> identities;
    std::optional<std::string> stationery_id;
    PopOptions pop;
    bool download_full_messages = false;
    bool watch_for_new_mail = true;
    std::optional<uint32_t> messages_per_connection;
    std::optional<uint32_t> learned_messages_per_connection;

    bool is_pop3() const;

    friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

// The whole of account.toml.
template <>
inline constexpr auto fields_of<AccountConfig> = record("AccountConfig",
    required("id", &AccountConfig::id),
    required("name", &AccountConfig::name),
    optional("display_name", &AccountConfig::display_name),
    required("email", &AccountConfig::email),
    required("protocol", &AccountConfig::protocol),
    defaulted("special_folders", &AccountConfig::special_folders),
    required("incoming", &AccountConfig::incoming),
    required("outgoing", &AccountConfig::outgoing),
    defaulted("enabled", &AccountConfig::enabled),
    optional("last_sync", &AccountConfig::last_sync),
    optional("sync_error", &AccountConfig::sync_error),
    optional("oauth2_provider", &AccountConfig::oauth2_provider),
    defaulted("identities", &AccountConfig::identities),
    optional("stationery_id", &AccountConfig::stationery_id),
    defaulted("pop", &AccountConfig::pop),
    defaulted("download_full_messages", &AccountConfig::download_full_messages),
    defaulted("watch_for_new_mail", &AccountConfig::watch_for_new_mail),
    optional("messages_per_connection", &AccountConfig::messages_per_connection),
    optional("learned_messages_per_connection", &AccountConfig::learned_messages_per_connection));

// account.toml text to a record; the error names the key at fault.
Result<AccountConfig> parse_account_toml(std::string_view text);
// The record as account.toml text, keys in the file's order.
Result<std::string> account_toml(const AccountConfig& account);

// The front end's `identities` (a list) and `pop` values.
Result<std::vector<Identity>> identities_from_json(const nlohmann::ordered_json& value);
Result<PopOptions> pop_options_from_json(const nlohmann::ordered_json& value);

}  // namespace lw::storage::config
