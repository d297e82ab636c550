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

runtime::Task<Result<Json>> get_stationery(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto list, lists::stationery(state->storage));
    co_return config::json_with_nulls(list);
}

runtime::Task<Result<Json>> save_stationery(const ipc::Call& call) {
    LW_CO_TRY(Json given, call.take_arg("stationery"));
    auto list = config::stationery_from_json(given);
    if (!list.ok()) co_return call.argument_error("stationery", list.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    // The windows that hold the list are told by the one that saved it.
    co_return co_await runtime::spawn_blocking([&]() -> Result<Json> {
        LW_TRY_VOID(lists::save_stationery(state->storage, std::move(*list)));
        return Json();
    });
}

runtime::Task<Result<Json>> get_signatures(const ipc::Call& call) {
    LW_CO_TRY(std::string account, call.arg<std::string>("accountId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lists::signature_views(state->storage, account);
}

runtime::Task<Result<Json>> save_signatures(const ipc::Call& call) {
    LW_CO_TRY(std::string account, call.arg<std::string>("accountId"));
    LW_CO_TRY(Json given, call.take_arg("signatures"));
    auto list = config::signatures_from_json(given);
    if (!list.ok()) co_return call.argument_error("signatures", list.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&]() -> Result<Json> {
        LW_TRY_VOID(lists::save_signatures(state->storage, account, std::move(*list)));
        return Json();
    });
}

runtime::Task<Result<Json>> record_link_visit(const ipc::Call& call) {
    LW_CO_TRY(std::string url, call.arg<std::string>("url"));
    LW_CO_TRY(std::optional<std::string> message_id, call.optional_arg<std::string>("messageId"));
    LW_CO_TRY(std::optional<std::string> subject, call.optional_arg<std::string>("subject"));
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&]() -> Result<Json> {
        LW_TRY_VOID(lists::record_link_visit(state->storage, std::move(url), std::move(message_id), std::move(subject)));
        return Json();
    });
}

runtime::Task<Result<Json>> get_link_history(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto history, lists::link_history(state->storage));
    co_return config::json_with_nulls(history);
}

runtime::Task<Result<Json>> clear_link_history(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&]() -> Result<Json> {
        LW_TRY_VOID(lists::clear_link_history(state->storage));
        return Json();
    });
}

}  // namespace lw::commands::saved_lists
