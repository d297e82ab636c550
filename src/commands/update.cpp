#include "commands/update.hpp"

#include "desktop/update_check.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::update {

runtime::Task<Result<desktop::update::UpdateAnswer>> check_for_updates(const ipc::Call&, ipc::NoArgs) {
    co_return co_await desktop::update::check_for_updates(desktop::update::default_source());
}

}  // namespace lw::commands::update
