#include "storage/config/account.hpp"

#include "storage/config/record_reader.hpp"
#include "storage/config/text.hpp"
#include "storage/config/toml_writer.hpp"

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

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

Result<AccountConfig> parse_account_toml(std::string_view text) { return read_toml<AccountConfig>(text); }

Result<std::string> account_toml(const AccountConfig& account) { return write_toml(form_of(account)); }

Result<std::vector<Identity>> identities_from_json(const json& value) {
    return read_json<std::vector<Identity>>(value);
}

Result<PopOptions> pop_options_from_json(const json& value) { return read_json<PopOptions>(value); }

}  // namespace lw::storage::config
