// The working state of one filter run, shared by the run and its actions.
// Private to src/filters.
#pragma once

#include "filters/run.hpp"
#include "storage/config/account.hpp"
#include "storage/database/database.hpp"

#include <optional>
#include <string>

namespace lw::filters {

struct RunContext {
    MailServices& state;
    std::string account_id;
    std::string mailbox_path;
    std::optional<std::string> trash_path;
    FilterBackend& backend;
    storage::Database& database;
    FilterOutcome& outcome;
    FilterTarget target;
    uint32_t extra_data = 0;  // bodies and raw headers loaded
    uint32_t relays = 0;      // forwards, redirects and replies
    // Loaded the first time a relay needs it; a failed load is tried again.
    std::optional<storage::config::AccountConfig> account;
    // The labels the run gives, by message, stored together when it ends:
    // each store rewrites config.toml, which holds every message's label.
    std::vector<std::pair<std::string, std::optional<std::string>>> labels;
    // The changes of rows the run makes (status, priority), written together
    // when it ends: one transaction instead of one per change.
    std::vector<storage::FilterRowChange> changes;
};

// One candidate as the actions see it.
struct Subject {
    const FilterCandidate& candidate;
    uint32_t uid;
};

// What an action did to the message's remaining actions.
enum class Then { Continue, Stop };

// The actions on the message itself: "move", "copy", "delete", "flag",
// "markRead", "setStatus", "label", "setPersonality", "setPriority".
// Nothing when the name is not one of them.
runtime::Task<std::optional<Then>> message_action(RunContext& run, const FilterAction& action, const Subject& subject);

// The effects for the front end: "notify", "speak", "playSound", "open",
// "print". False when the name is not one of them.
bool effect_action(RunContext& run, const FilterAction& action, const Subject& subject);

// Stores the labels the run gave.
void store_labels(RunContext& run);
// Writes the changes of rows the run made.
void store_changes(RunContext& run);

// "forwardTo", "redirectTo", "replyWith". False when the name is not one of them.
runtime::Task<bool> relay_action(RunContext& run, const FilterAction& action, const Subject& subject);

}  // namespace lw::filters
