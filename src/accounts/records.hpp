// The account records the front end sends and receives: `Account` (an
// account as the account screens show it), `AddAccountRequest` (the new
// account wizard's answer), `ConnectionConfig` (settings to try before
// saving them) and `DiscoverRequest` (an address to look up). Each is read
// from and written as JSON by its field table, like the settings records:
// a missing required key is "missing field `{}`", a wrong type the reader's
// message. Written records carry every key, an absent value as null.
#pragma once

#include "base/error.hpp"
#include "storage/config/account.hpp"
#include "storage/config/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace lw::accounts {

using storage::config::Identity;
using storage::config::PopOptions;
using storage::config::ServerConfig;

struct Account {
    std::string id;
    std::string name;
    std::optional<std::string> display_name;
    std::string email;
    std::string protocol;
    ServerConfig incoming;
    ServerConfig outgoing;
    bool enabled = false;
    std::optional<std::string> last_sync;
    std::optional<std::string> sync_error;
    std::vector<Identity> identities;
    PopOptions pop;
    std::optional<std::string> stationery_id;
    bool download_full_messages = false;
    bool watch_for_new_mail = true;
    std::optional<uint32_t> messages_per_connection;
    // The account folder; filled on every record sent, ignored when read.
    std::optional<std::string> storage_path;

    friend bool operator==(const Account&, const Account&) = default;
};

struct AddAccountRequest {
    std::string name;
    std::optional<std::string> display_name;
    std::string email;
    std::string protocol;
    ServerConfig incoming;
    ServerConfig outgoing;
    std::optional<std::string> password;
    bool download_full_messages = false;
    // Must be given; a new account is always enabled.
    bool enabled = false;
};

struct ConnectionConfig {
    std::string protocol = "imap";
    ServerConfig incoming;
    ServerConfig outgoing;
    std::optional<std::string> email;
    std::optional<std::string> password;
    std::optional<std::string> account_id;
};

struct DiscoverRequest {
    std::string email;
    std::optional<std::string> username;
    std::string password;
};

// The records read from the front end's JSON; the error is the reader's text.
Result<Account> account_from_json(const nlohmann::ordered_json& value);
Result<AddAccountRequest> add_request_from_json(const nlohmann::ordered_json& value);
Result<ConnectionConfig> connection_config_from_json(const nlohmann::ordered_json& value);
Result<DiscoverRequest> discover_request_from_json(const nlohmann::ordered_json& value);

nlohmann::ordered_json to_json(const Account& account);
nlohmann::ordered_json to_json(const ServerConfig& server);

// The account as the front end sees it: the stored fields one to one, and
// `storagePath` the account folder as text (invalid UTF-8 replaced).
Account account_from_config(const storage::config::AccountConfig& stored, const std::filesystem::path& account_dir);

// Copies the settings the account screens show and change, either way
// between an `Account` and the stored account.
template <typename From, typename To>
void copy_editable_settings(const From& from, To& to) {
    to.name = from.name;
    to.display_name = from.display_name;
    to.email = from.email;
    to.protocol = from.protocol;
    to.incoming = from.incoming;
    to.outgoing = from.outgoing;
    to.identities = from.identities;
    to.pop = from.pop;
    to.stationery_id = from.stationery_id;
    to.download_full_messages = from.download_full_messages;
    to.watch_for_new_mail = from.watch_for_new_mail;
    to.messages_per_connection = from.messages_per_connection;
}

}  // namespace lw::accounts

namespace lw::storage::config {

// The keys the account screens send alike for a new account and for an
// existing one.
template <typename T>
constexpr auto account_basics() {
    return std::tuple(required("name", &T::name),
                      optional("displayName", &T::display_name),
                      required("email", &T::email),
                      required("protocol", &T::protocol),
                      required("incoming", &T::incoming),
                      required("outgoing", &T::outgoing));
}

template <>
inline constexpr auto fields_of<accounts::Account> = record_from("Account", std::tuple_cat(
    std::tuple(defaulted("id", &accounts::Account::id)),
    account_basics<accounts::Account>(),
    std::tuple(defaulted("enabled", &accounts::Account::enabled),
               optional("lastSync", &accounts::Account::last_sync),
               optional("syncError", &accounts::Account::sync_error),
               defaulted("identities", &accounts::Account::identities),
               defaulted("pop", &accounts::Account::pop),
               optional("stationeryId", &accounts::Account::stationery_id),
               defaulted("downloadFullMessages", &accounts::Account::download_full_messages),
               defaulted("watchForNewMail", &accounts::Account::watch_for_new_mail),
               optional("messagesPerConnection", &accounts::Account::messages_per_connection),
               optional("storagePath", &accounts::Account::storage_path))));

template <>
inline constexpr auto fields_of<accounts::AddAccountRequest> = record_from("AddAccountRequest", std::tuple_cat(
    account_basics<accounts::AddAccountRequest>(),
    std::tuple(optional("password", &accounts::AddAccountRequest::password),
               defaulted("downloadFullMessages", &accounts::AddAccountRequest::download_full_messages),
               required("enabled", &accounts::AddAccountRequest::enabled))));

template <>
inline constexpr auto fields_of<accounts::ConnectionConfig> = record("ConnectionConfig",
    defaulted("protocol", &accounts::ConnectionConfig::protocol),
    required("incoming", &accounts::ConnectionConfig::incoming),
    required("outgoing", &accounts::ConnectionConfig::outgoing),
    optional("email", &accounts::ConnectionConfig::email),
    optional("password", &accounts::ConnectionConfig::password),
    optional("accountId", &accounts::ConnectionConfig::account_id));

template <>
inline constexpr auto fields_of<accounts::DiscoverRequest> = record("DiscoverRequest",
    required("email", &accounts::DiscoverRequest::email),
    optional("username", &accounts::DiscoverRequest::username),
    required("password", &accounts::DiscoverRequest::password));

}  // namespace lw::storage::config
