#include "sync/pop_filters.hpp"

#include "lib/app_state.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::sync::pop {

runtime::Task<filters::FilterOutcome> run_local_filters(AppState& state, std::string account_id,
                                                        std::string mailbox_path,
                                                        std::vector<StoredCandidate> candidates) {
    std::vector<filters::FilterCandidate> offered;
    offered.reserve(candidates.size());
    for (StoredCandidate& c : candidates) {
        filters::FilterCandidate one = run_candidate(std::move(c.message));
        one.location = c.at;
        offered.push_back(std::move(one));
    }
    auto backend = filters::FilterBackend::pop(state.storage.mbox_path(account_id, mailbox_path));
    co_return co_await filters::run_filters_over(state, std::move(account_id), std::move(mailbox_path), std::nullopt,
                                                 offered, backend, filters::FilterTarget::Incoming);
}

}  // namespace lw::sync::pop
