// The filter rules, labels, message labels and personalities and the
// automatic-reply interval as the front end reads and changes them. All of
// it lives in config.toml; every change is written through the
// configuration store before the configuration lock is let go.
#pragma once

#include "base/error.hpp"
#include "filters/evaluate.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lw::filters {

using storage::config::Label;

inline constexpr size_t kLabelSlots = 15;

// The fifteen default labels, label-1 ("Red") to label-15 ("Crimson").
const std::vector<Label>& default_labels();

// The list padded to the default slots: for slot i of 15, while the list
// (as it grows) is shorter than i and holds no label with slot i's id, the
// default of slot i is appended. The given labels keep their order.
std::vector<Label> fill_label_slots(std::vector<Label> labels);

Result<std::vector<Filter>> get_filters(storage::StorageManager& storage);
// Replaces the whole rule list (in memory even when the write fails).
Result<void> save_filters(storage::StorageManager& storage, std::vector<Filter> filters);
// The actions the current rules choose for the fields.
Result<std::vector<FilterAction>> evaluate_filters(storage::StorageManager& storage, const MessageFields& fields,
                                                   FilterTarget target);

// The stored labels padded to the slots (the padding is not stored).
Result<std::vector<Label>> get_labels(storage::StorageManager& storage);
// Stores the given labels padded to the slots.
Result<void> save_labels(storage::StorageManager& storage, std::vector<Label> labels);
// A label id that is not blank becomes the message's one label; none or a
// blank one removes its entry. config.toml is written in both cases. A
// message of no account is refused ("Unknown account: <id>").
Result<void> set_message_label(storage::StorageManager& storage, const std::string& message_id,
                               const std::optional<std::string>& label_id);
// Message id to the first label id of its list (empty lists left out).
Result<std::map<std::string, std::string>> all_message_labels(storage::StorageManager& storage);
Result<std::map<std::string, std::string>> all_message_personalities(storage::StorageManager& storage);

// Days between automatic replies to one sender; unset reads as 1.
Result<uint32_t> auto_reply_interval(storage::StorageManager& storage);
Result<void> set_auto_reply_interval(storage::StorageManager& storage, uint32_t days);

}  // namespace lw::filters
