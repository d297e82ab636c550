#include "accounts/records.hpp"

#include "storage/config/record_form.hpp"
#include "storage/config/record_reader.hpp"
#include "utf8.hpp"

namespace lw::accounts {

using Json = nlohmann::ordered_json;

Result<Account> account_from_json(const Json& value) { return storage::config::read_json<Account>(value); }

Result<AddAccountRequest> add_request_from_json(const Json& value) {
    return storage::config::read_json<AddAccountRequest>(value);
}

Result<ConnectionConfig> connection_config_from_json(const Json& value) {
    return storage::config::read_json<ConnectionConfig>(value);
}

Result<DiscoverRequest> discover_request_from_json(const Json& value) {
    return storage::config::read_json<DiscoverRequest>(value);
}

Json to_json(const Account& account) { return storage::config::json_with_nulls(account); }

Json to_json(const ServerConfig& server) { return storage::config::json_with_nulls(server); }

Account account_from_config(const storage::config::AccountConfig& stored, const std::filesystem::path& account_dir) {
    Account out;
    out.id = stored.id;
    out.name = stored.name;
    out.display_name = stored.display_name;
    out.email = stored.email;
    out.protocol = stored.protocol;
    out.incoming = stored.incoming;
    out.outgoing = stored.outgoing;
    out.enabled = stored.enabled;
    out.last_sync = stored.last_sync;
    out.sync_error = stored.sync_error;
    out.identities = stored.identities;
    out.pop = stored.pop;
    out.stationery_id = stored.stationery_id;
    out.download_full_messages = stored.download_full_messages;
    out.watch_for_new_mail = stored.watch_for_new_mail;
    out.messages_per_connection = stored.messages_per_connection;
    out.storage_path = utf8::lossy(account_dir.native());
    return out;
}

}  // namespace lw::accounts
