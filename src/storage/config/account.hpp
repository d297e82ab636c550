// The records of one account's account.toml.
#pragma once

#include "base/error.hpp"

#include "storage/config/form.hpp"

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
    std::string auth;      // "password" or "oauth2"; anything but "oauth2" logs in with the password
    std::optional<std::string> username;

    // The name to log in with: the user name trimmed of white space, or
    // `fallback` (the account's address, unchanged) when it is absent or blank.
    std::string login_name(std::string_view fallback) const;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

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

// What a POP3 account does with the messages on the server.
struct PopOptions {
    bool leave_on_server = true;
    uint32_t delete_after_days = 0;  // 0: never
    uint32_t skip_over_kb = 0;       // 0: no limit
    friend bool operator==(const PopOptions&, const PopOptions&) = default;
};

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

// account.toml text to a record; the error names the key at fault.
Result<AccountConfig> parse_account_toml(std::string_view text);
// The record as account.toml text, keys in the file's order.
Result<std::string> account_toml(const AccountConfig& account);

// Stored forms; `nlohmann::ordered_json j = record;` gives the JSON form.
Form form_of(const ServerConfig& value);
Form form_of(const Identity& value);
Form form_of(const PopOptions& value);
Form form_of(const AccountConfig& value);

// The front end's `identities` (a list) and `pop` values.
Result<std::vector<Identity>> identities_from_json(const nlohmann::ordered_json& value);
Result<PopOptions> pop_options_from_json(const nlohmann::ordered_json& value);

}  // namespace lw::storage::config
