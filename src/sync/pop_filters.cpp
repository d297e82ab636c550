/*
 * Turns freshly stored messages into filter candidates that carry their place in the mbox file,
 * runs the incoming filters over them with a backend on that file, and moves the run's effects,
 * relocated ids and notifications into the outcome type the check uses.
 */
#include "sync/pop_filters.hpp"

#include "filters/run.hpp"
#include "sync/services.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::sync::pop {

runtime::Task<FilterOutcome> run_local_filters(SyncServices& state, const storage::config::AccountConfig& account,
                                               std::string mailbox_id, std::vector<StoredCandidate> candidates) {
    // The id splits at its first colon: "acc1:Lists:dev" gives account "acc1" and path
    // "Lists:dev". Without a colon the whole id is the path and the account's own id is used.
    const size_t colon = mailbox_id.find(':');
    const std::string account_id = colon == std::string::npos ? account.id : mailbox_id.substr(0, colon);
    const std::string path = colon == std::string::npos ? mailbox_id : mailbox_id.substr(colon + 1);
    std::vector<filters::FilterCandidate> list;
    list.reserve(candidates.size());
    for (StoredCandidate& stored : candidates) {
        filters::FilterCandidate candidate = run_candidate(std::move(stored.message));
        candidate.location = stored.at;
        list.push_back(std::move(candidate));
    }
    auto backend = filters::FilterBackend::pop(state.storage.mbox_path(mailbox_id));
    filters::FilterOutcome outcome = co_await filters::run_filters_over(state, account_id, path, std::nullopt, list,
                                                                        backend, filters::FilterTarget::Incoming);
    FilterOutcome out;
    out.effects = std::move(outcome.effects);
    out.moved_or_deleted = std::move(outcome.relocated);
    out.notify = std::move(outcome.notified);
    co_return out;
}

}  // namespace lw::sync::pop
