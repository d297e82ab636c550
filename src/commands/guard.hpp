// The guard commands: the link check of a message being read, the tone
// check of a draft, and teaching the spam word model.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "storage/config.hpp"

// The mail-format library's module; quotes would find this file itself.
#include <guard.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace lw::commands::guard {

using ConfigLock = Guarded<storage::config::ConfigManager>;

// `scan_links`: the suspicious links, in their order.
std::vector<lw::guard::SuspiciousLink> scan_links(const std::vector<lw::guard::LinkPair>& links);

// `check_mood`: the tone report of a draft.
lw::guard::ToneReport check_mood(std::string_view text);

// `train_spam`: counts each distinct token of `text` once in the spam or
// ham table, counts the message, and rewrites config.toml, all under the
// configuration lock so that no training is lost. Returns how many
// messages the model has learned from. A failed save keeps the change in
// memory for the next save.
Result<uint32_t> train_spam(ConfigLock& config, std::string_view text, bool is_spam);

}  // namespace lw::commands::guard
