// What one account sync covers, what it learns about the server's patience
// and what it reports back: the scope, the connection budget, the new-mail
// summary with the front-end effects the incoming filters asked for.
#pragma once

#include "app_handle.hpp"
#include "event.hpp"
#include "filters/front_effects.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::sync {

enum class SyncScope { Everything, InboxOnly, SentOnly };

// "Everything", "InboxOnly", "SentOnly", as log lines name them.
std::string_view scope_name(SyncScope scope);

// The limit on how many messages one IMAP connection is asked for before it
// is rebuilt. No limit is ever below kFloor.
struct ConnectionBudget {
    static constexpr uint32_t kFloor = 5000;

    bool has_limit = false;
    uint32_t limit = 0;
    uint32_t fetched = 0;  // on this connection, saturating

    // The configured limit wins over the learned one; either is raised to kFloor.
    static ConnectionBudget from(std::optional<uint32_t> configured, std::optional<uint32_t> learned);

    // Whether the connection must be rebuilt before the next counted fetch.
    bool spent() const { return has_limit && fetched >= limit; }
    void count(uint64_t messages);
    // After a counted fetch failed: with at least kFloor messages fetched on
    // the connection, three quarters of them become the limit (or the old,
    // smaller limit stays). Below kFloor nothing is learned.
    void learn();
};

// The time one account sync may take before it leaves the rest of its work
// to the next sync (two hours unless set; tests shorten it).
std::chrono::steady_clock::duration sync_time_budget();
void set_sync_time_budget(std::chrono::steady_clock::duration budget);

// The result of one account sync.
struct NewMailSummary {
    uint32_t count = 0;
    std::optional<std::string> latest_from;
    std::optional<std::string> latest_subject;
    std::optional<std::string> latest_message_id;
    std::vector<filters::FilterEffect> effects;
    std::vector<std::string> incomplete_mailboxes;
    uint32_t unreadable_messages = 0;
    // Why messages could not be read, each distinct text once (a limit's
    // own text, the server's refusal); a few at most.
    std::vector<std::string> unreadable_reasons;
    // What the sync left undone on purpose, in its own words (a mailbox
    // list cut short).
    std::vector<std::string> warnings;

    friend bool operator==(const NewMailSummary&, const NewMailSummary&) = default;
};

// Adds `reason` to the summary's unreadable reasons unless it is there
// already or kMaxUnreadableReasons are.
inline constexpr size_t kMaxUnreadableReasons = 5;
void note_unreadable_reason(NewMailSummary& summary, std::string reason);

// {count, latestFrom, latestSubject, latestMessageId, effects,
// incompleteMailboxes, unreadableMessages}; absent texts are null. With
// reasons, also unreadableReasons, and with warnings, warnings (arrays of
// texts).
Json summary_json(const NewMailSummary& summary);

// A check the server's announcement started found new mail.
struct NewMailArrived {
    std::string account_id;
    NewMailSummary summary;
};
inline constexpr Event<NewMailArrived> kNewMailArrived{"new-mail-arrived"};

}  // namespace lw::sync

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<sync::NewMailSummary> = record("NewMailSummary",
    required("count", &sync::NewMailSummary::count),
    optional("latestFrom", &sync::NewMailSummary::latest_from),
    optional("latestSubject", &sync::NewMailSummary::latest_subject),
    optional("latestMessageId", &sync::NewMailSummary::latest_message_id),
    required("effects", &sync::NewMailSummary::effects),
    required("incompleteMailboxes", &sync::NewMailSummary::incomplete_mailboxes),
    required("unreadableMessages", &sync::NewMailSummary::unreadable_messages),
    defaulted("unreadableReasons", &sync::NewMailSummary::unreadable_reasons).omitted_when_empty(),
    defaulted("warnings", &sync::NewMailSummary::warnings).omitted_when_empty());

template <>
inline constexpr auto fields_of<sync::NewMailArrived> = record("NewMailArrived",
    required("accountId", &sync::NewMailArrived::account_id),
    required("summary", &sync::NewMailArrived::summary));

}  // namespace lw::storage::config
