/*
 * Carries the front end's reads and writes of stationery, signatures and the link history to
 * desktop::saved_lists, with the storage taken from AppState. A saving command first turns its
 * JSON argument into typed records, then fetches the state, then writes inside
 * runtime::spawn_blocking. The reads run directly in the coroutine, without that hop. A failing
 * step ends the command with its error, and a write that succeeds answers null.
 */
#include "commands/saved_lists.hpp"

#include "app_state.hpp"
#include "desktop/saved_lists.hpp"
#include "storage/config/record_form.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::saved_lists {

namespace lists = desktop::saved_lists;
namespace config = storage::config;

runtime::Task<Result<std::vector<config::Stationery>>> get_stationery(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lists::stationery(state->storage);
}

runtime::Task<Result<std::nullptr_t>> save_stationery(const ipc::Call& call, SaveStationeryArgs args) {
    // Parsed before the state is fetched, so a malformed list is refused under the argument's name
    // and nothing is written.
    auto list = config::stationery_from_json(args.stationery.value);
    if (!list.ok()) co_return call.argument_error("stationery", list.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    // The windows that hold the list are told by the one that saved it.
    co_return co_await runtime::spawn_blocking([&]() -> Result<std::nullptr_t> {
        // The closure may hold `list` and `state` by reference because this frame stays suspended,
        // and so alive, until the blocking work is done.
        LW_TRY_VOID(lists::save_stationery(state->storage, std::move(*list)));
        return nullptr;
    });
}

runtime::Task<Result<ipc::JsonOf<std::vector<SignatureView>>>> get_signatures(const ipc::Call& call,
                                                                              AccountArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(Json views, lists::signature_views(state->storage, args.account_id));
    // The views are already JSON here and are only labelled with the SignatureView type, so a
    // field changed in that record must be changed in signature_views too.
    co_return ipc::JsonOf<std::vector<SignatureView>>{std::move(views)};
}

runtime::Task<Result<std::nullptr_t>> save_signatures(const ipc::Call& call, SaveSignaturesArgs args) {
    auto list = config::signatures_from_json(args.signatures.value);
    if (!list.ok()) co_return call.argument_error("signatures", list.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&]() -> Result<std::nullptr_t> {
        // Only the account id in the arguments ties the list to its account; the parsed signatures
        // are passed beside it.
        LW_TRY_VOID(lists::save_signatures(state->storage, args.account_id, std::move(*list)));
        return nullptr;
    });
}

runtime::Task<Result<std::nullptr_t>> record_link_visit(const ipc::Call& call, LinkVisitArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&]() -> Result<std::nullptr_t> {
        // A missing message id or subject is handed on as an empty optional, not refused.
        LW_TRY_VOID(lists::record_link_visit(state->storage, std::move(args.url), std::move(args.message_id),
                                             std::move(args.subject)));
        return nullptr;
    });
}

runtime::Task<Result<std::vector<config::LinkVisit>>> get_link_history(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lists::link_history(state->storage);
}

runtime::Task<Result<std::nullptr_t>> clear_link_history(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&]() -> Result<std::nullptr_t> {
        LW_TRY_VOID(lists::clear_link_history(state->storage));
        return nullptr;
    });
}

}  // namespace lw::commands::saved_lists
