/*
 * Converts account.toml text to records and back, and reads identities and POP3 options from JSON,
 * with the field tables beside the structs deciding keys and defaults.
 */
#include "storage/config/account.hpp"

#include "base/ascii.hpp"
#include "storage/config/record_reader.hpp"
#include "storage/config/toml_writer.hpp"
#include "utf8.hpp"

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

}  // namespace

std::string ServerConfig::login_name(std::string_view fallback) const {
    if (username) {
        // The view points into the stored user name, so a copy is returned: " ann " gives "ann",
        // while "  " falls through to the fallback.
        std::string_view trimmed = utf8::trim(*username);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(fallback);
}

bool AccountConfig::is_pop3() const { return ascii::iequals(protocol, "pop3"); }

Result<AccountConfig> parse_account_toml(std::string_view text) { return read_toml<AccountConfig>(text); }

Result<std::string> account_toml(const AccountConfig& account) { return write_toml(form_of(account)); }

Result<std::vector<Identity>> identities_from_json(const json& value) {
    return read_json<std::vector<Identity>>(value);
}

Result<PopOptions> pop_options_from_json(const json& value) { return read_json<PopOptions>(value); }

}  // namespace lw::storage::config
