/*
 * Reads and writes config.toml through the AppConfig field table, so a new setting needs an entry
 * there too.
 */
#include "storage/config/app_config.hpp"

#include "storage/config/record_reader.hpp"
#include "storage/config/toml_writer.hpp"

namespace lw::storage::config {

Result<AppConfig> parse_config_toml(std::string_view text) { return read_toml<AppConfig>(text); }

Result<std::string> config_toml(const AppConfig& config) { return write_toml(form_of(config)); }

}  // namespace lw::storage::config
