/*
 * Turns the front end's JSON into account records and back, and builds the record shown for a
 * stored account. Both directions run on the field tables declared beside the records, so no key
 * name appears here.
 */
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
    // Shared with the opposite direction, from an edited record to the stored one; the fields set
    // by hand around it are not part of an edit.
    copy_editable_settings(stored, out);
    out.enabled = stored.enabled;
    out.last_sync = stored.last_sync;
    out.sync_error = stored.sync_error;
    // A path may hold bytes that are not UTF-8, which JSON text cannot, so this text may differ
    // from the folder's real name.
    out.storage_path = utf8::lossy(account_dir.native());
    return out;
}

}  // namespace lw::accounts
