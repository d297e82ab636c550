// The program's settings: the whole of config.toml as one record.
#pragma once

#include "base/error.hpp"
#include "storage/config/lists.hpp"
#include "storage/config/record_form.hpp"
#include "storage/config/ui.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::storage::config {

// At most this many opened links are remembered.
inline constexpr size_t kLinkHistoryLimit = 500;

// Every key of config.toml is optional; a default-built record is the
// configuration of a first start.
struct AppConfig {
    UiPreferences ui;
    std::vector<std::string> accounts;  // ids, in the order each was first saved
    SpamModel spam_model;
    std::vector<SavedSearchRecord> saved_searches;
    std::vector<Stationery> stationery;
    std::map<std::string, std::vector<Signature>> signatures;       // by account id
    std::vector<Label> labels;
    std::vector<Filter> filters;
    std::map<std::string, std::vector<std::string>> message_labels;  // message id to label ids
    std::map<std::string, std::string> message_personalities;       // message id to personality
    std::map<std::string, std::string> auto_reply_history;          // auto_reply_key to RFC 3339 time
    std::vector<LinkVisit> link_history;                            // oldest first
    std::optional<uint32_t> auto_reply_interval_days;
    std::map<std::string, std::string> unsubscribed_lists;          // list key to RFC 3339 time
    std::optional<std::string> attachment_folder;
    // The most an encrypted message may hold once decrypted, in MiB; 256
    // when not set. At least 1: with 0 no encrypted message would open.
    std::optional<uint32_t> max_decrypted_mib;

    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The whole of config.toml.
template <>
inline constexpr auto fields_of<AppConfig> = record("AppConfig",
    defaulted("ui", &AppConfig::ui),
    defaulted("accounts", &AppConfig::accounts),
    defaulted("spam_model", &AppConfig::spam_model),
    defaulted("saved_searches", &AppConfig::saved_searches),
    defaulted("stationery", &AppConfig::stationery),
    defaulted("signatures", &AppConfig::signatures),
    defaulted("labels", &AppConfig::labels),
    defaulted("filters", &AppConfig::filters),
    defaulted("message_labels", &AppConfig::message_labels),
    defaulted("message_personalities", &AppConfig::message_personalities),
    defaulted("auto_reply_history", &AppConfig::auto_reply_history),
    defaulted("link_history", &AppConfig::link_history),
    optional("auto_reply_interval_days", &AppConfig::auto_reply_interval_days),
    defaulted("unsubscribed_lists", &AppConfig::unsubscribed_lists),
    optional("attachment_folder", &AppConfig::attachment_folder),
    optional("max_decrypted_mib", &AppConfig::max_decrypted_mib).at_least(1));

// config.toml text to a record; the error names the key at fault.
Result<AppConfig> parse_config_toml(std::string_view text);
// The record as config.toml text, keys in the file's order.
Result<std::string> config_toml(const AppConfig& config);

}  // namespace lw::storage::config
