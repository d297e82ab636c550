/*
 * Reads and changes the rules, labels and reply interval kept in the configuration. A reader takes
 * the lock, copies out what it needs and lets go; a writer hands a change to the configuration's
 * update or label call while holding the lock. Label lists pass through the same padding on
 * reading and on saving, so callers get the default slots even when nothing is stored.
 */
#include "filters/settings.hpp"

#include "messages/ids.hpp"
#include "storage/database/database.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lw::filters {

const std::vector<Label>& default_labels() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes this first build safe between threads.
    static const std::vector<Label> labels = [] {
        const std::pair<const char*, const char*> slots[kLabelSlots] = {
            {"Red", "#dc2626"},     {"Orange", "#ea580c"}, {"Amber", "#b45309"},  {"Green", "#16a34a"},
            {"Teal", "#0d9488"},    {"Blue", "#2563eb"},   {"Indigo", "#4f46e5"}, {"Purple", "#7c3aed"},
            {"Magenta", "#c026d3"}, {"Pink", "#db2777"},   {"Brown", "#92400e"},  {"Olive", "#4d7c0f"},
            {"Cyan", "#0891b2"},    {"Slate", "#475569"},  {"Crimson", "#9f1239"}};
        std::vector<Label> out;
        for (size_t i = 0; i < kLabelSlots; ++i)
            out.push_back(Label{fmt::format("label-{}", i + 1), slots[i].first, slots[i].second});
        return out;
    }();
    return labels;
}

std::vector<Label> fill_label_slots(std::vector<Label> labels) {
    for (size_t slot = 1; slot <= kLabelSlots; ++slot) {
        // Slots are filled by list length, not by missing id. Given "label-3" and "x", slots 1 and
        // 2 are passed over, slot 3 finds its id taken, and label-4 to label-15 are appended: 14
        // labels, so the result can be shorter than kLabelSlots.
        if (labels.size() >= slot) continue;
        const Label& fallback = default_labels()[slot - 1];
        if (std::any_of(labels.begin(), labels.end(), [&](const Label& l) { return l.id == fallback.id; })) continue;
        labels.push_back(fallback);
    }
    return labels;
}

Result<std::vector<Filter>> get_filters(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    return config->config.filters;
}

Result<void> save_filters(storage::StorageManager& storage, std::vector<Filter> filters) {
    LW_TRY(auto config, storage.config.lock());
    return config->update([&](storage::config::AppConfig& next) -> Result<void> {
        next.filters = std::move(filters);
        return {};
    });
}

Result<std::vector<FilterAction>> evaluate_filters(storage::StorageManager& storage, const MessageFields& fields,
                                                   FilterTarget target) {
    // This is a copy, and the lock is released when get_filters returns, so the rules are
    // evaluated without it.
    LW_TRY(std::vector<Filter> filters, get_filters(storage));
    return evaluate(filters, fields, target);
}

Result<std::vector<Label>> get_labels(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    return fill_label_slots(config->config.labels);
}

Result<void> save_labels(storage::StorageManager& storage, std::vector<Label> labels) {
    // Padding needs no configuration, so it is done before the lock is taken.
    labels = fill_label_slots(std::move(labels));
    LW_TRY(auto config, storage.config.lock());
    return config->update([&](storage::config::AppConfig& next) -> Result<void> {
        next.labels = std::move(labels);
        return {};
    });
}

Result<void> set_message_label(storage::StorageManager& storage, const std::string& message_id,
                               const std::optional<std::string>& label_id) {
    // The account is taken from the message id and checked first, so an unknown account is refused
    // even when the label is only being removed.
    const std::string account_id = storage::parse_mailbox_id(message_id).account;
    LW_TRY_VOID(storage.load_account(account_id));
    // A label goes only on a stored message; taking one off needs none.
    if (label_id && !utf8::trim(*label_id).empty()) LW_TRY_VOID(messages::stored_message(storage, message_id));
    LW_TRY(auto config, storage.config.lock());
    return config->set_message_label(message_id, label_id);
}

Result<std::map<std::string, std::string>> all_message_labels(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    std::map<std::string, std::string> out;
    // Testing for an empty list also guards front(), which is undefined on one.
    for (const auto& [message_id, labels] : config->config.message_labels)
        if (!labels.empty()) out.emplace(message_id, labels.front());
    return out;
}

Result<std::map<std::string, std::string>> all_message_personalities(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    return config->config.message_personalities;
}

Result<uint32_t> auto_reply_interval(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    // Only an unset interval becomes 1; a stored 0 is returned as 0.
    return config->config.auto_reply_interval_days.value_or(1);
}

Result<void> set_auto_reply_interval(storage::StorageManager& storage, uint32_t days) {
    LW_TRY(auto config, storage.config.lock());
    return config->update([&](storage::config::AppConfig& next) -> Result<void> {
        next.auto_reply_interval_days = days;
        return {};
    });
}

}  // namespace lw::filters
