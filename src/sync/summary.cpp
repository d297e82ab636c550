/*
 * Holds the limits one account sync runs under and shapes what it reports. A connection budget
 * starts from a configured or learned limit, adds up the fetched messages and, after a failed
 * fetch, turns that sum into a limit. The time budget is one process-wide atomic, so it can be set
 * while other threads read it.
 */
#include "sync/summary.hpp"

#include "storage/config/record_form.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace lw::sync {
namespace {

std::atomic<std::chrono::steady_clock::duration::rep> time_budget{
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(2)).count()};

}  // namespace

std::chrono::steady_clock::duration sync_time_budget() {
    return std::chrono::steady_clock::duration(time_budget.load());
}

void set_sync_time_budget(std::chrono::steady_clock::duration budget) { time_budget = budget.count(); }

std::string_view scope_name(SyncScope scope) {
    switch (scope) {
    case SyncScope::Everything: return "Everything";
    case SyncScope::InboxOnly: return "InboxOnly";
    case SyncScope::SentOnly: return "SentOnly";
    }
    return "Everything";
}

ConnectionBudget ConnectionBudget::from(std::optional<uint32_t> configured, std::optional<uint32_t> learned) {
    ConnectionBudget budget;
    std::optional<uint32_t> chosen = configured ? configured : learned;
    if (chosen) {
        budget.has_limit = true;
        budget.limit = std::max(*chosen, kFloor);
    }
    return budget;
}

void ConnectionBudget::count(uint64_t messages) {
    // Added in 64 bits and then clamped, so the counter stays at its maximum instead of wrapping
    // to a small number that would make a spent connection look fresh.
    uint64_t sum = uint64_t(fetched) + messages;
    fetched = uint32_t(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

void ConnectionBudget::learn() {
    if (fetched < kFloor) return;
    // Dividing first keeps the product within 32 bits. 10000 fetched gives 2500 * 3 = 7500; 6000
    // gives 4500, which is raised to 5000.
    uint32_t candidate = std::max((fetched / 4) * 3, kFloor);
    limit = has_limit ? std::min(limit, candidate) : candidate;
    has_limit = true;
}

void note_unreadable_reason(NewMailSummary& summary, std::string reason) {
    auto& reasons = summary.unreadable_reasons;
    if (reasons.size() < kMaxUnreadableReasons && std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
        reasons.push_back(std::move(reason));
}

Json summary_json(const NewMailSummary& s) { return storage::config::json_with_nulls(s); }

}  // namespace lw::sync
