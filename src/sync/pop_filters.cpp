#include "sync/pop_filters.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::sync::pop {

runtime::Task<FilterOutcome> run_local_filters(AppState&, const storage::config::AccountConfig&, std::string,
                                               std::vector<StoredCandidate>) {
    co_return FilterOutcome{};
}

}  // namespace lw::sync::pop
