#include "commands/messages.hpp"

#include "app_state.hpp"
#include "desktop/links.hpp"
#include "messages/flags.hpp"
#include "messages/reader.hpp"
#include "messages/remove.hpp"
#include "paths.hpp"
#include "resources.hpp"
#include "utf8.hpp"

#include <cstdint>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::messages {

runtime::Task<Result<Json>> read_license(const ipc::Call&) {
    auto folder = paths::resource_folder();
    if (!folder.ok()) co_return Error::format("Could not find {} in this build: {}", resources::kNotice, folder.error().full());
    co_return resources::license_texts(*folder);
}

runtime::Task<Result<Json>> open_third_party_notices(const ipc::Call& call) {
    auto folder = paths::resource_folder();
    if (!folder.ok()) co_return Error::format("Could not find the notices file: {}", folder.error().full());
    LW_CO_TRY_VOID(resources::open_third_party_notices(call.app(), *folder));
    co_return Json();
}

runtime::Task<Result<Json>> open_link(const ipc::Call& call) {
    LW_CO_TRY(std::string url, call.arg<std::string>("url"));
    LW_CO_TRY_VOID(desktop::links::open_link(call.app(), url));
    co_return Json();
}

runtime::Task<Result<Json>> open_flagged_link(const ipc::Call& call) {
    LW_CO_TRY(std::string token, call.arg<std::string>("token"));
    LW_CO_TRY_VOID(desktop::links::open_held_link(call.app(), token));
    co_return Json();
}

runtime::Task<Result<Json>> get_message_headers(const ipc::Call& call) {
    LW_CO_TRY(auto mailbox_id, call.arg<std::string>("mailboxId"));
    LW_CO_TRY(auto offset, call.arg<std::uint64_t>("offset"));
    LW_CO_TRY(auto limit, call.arg<std::uint64_t>("limit"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto page, lw::messages::header_page(state->storage, mailbox_id, offset, limit));
    co_return Json(page);
}

runtime::Task<Result<Json>> get_message(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto message, co_await lw::messages::open_message(*state, std::move(message_id)));
    co_return Json(message);
}

runtime::Task<Result<Json>> get_message_source(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto raw, co_await lw::messages::raw_message_bytes(*state, std::move(message_id)));
    co_return Json(utf8::lossy(raw));
}

runtime::Task<Result<Json>> mark_message_read(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(bool read, call.arg<bool>("read"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await lw::messages::mark_message_read(call.app(), *state, std::move(message_id), read));
    co_return Json();
}

runtime::Task<Result<Json>> mark_mailbox_read(const ipc::Call& call) {
    LW_CO_TRY(auto mailbox_id, call.arg<std::string>("mailboxId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::size_t changed, co_await lw::messages::mark_mailbox_read(call.app(), *state, std::move(mailbox_id)));
    co_return Json(changed);
}

runtime::Task<Result<Json>> set_message_status(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    lw::messages::StatusFlags flags;
    LW_CO_TRY(flags.seen, call.optional_arg<bool>("seen"));
    LW_CO_TRY(flags.answered, call.optional_arg<bool>("answered"));
    LW_CO_TRY(flags.forwarded, call.optional_arg<bool>("forwarded"));
    LW_CO_TRY(flags.redirected, call.optional_arg<bool>("redirected"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await lw::messages::set_message_status(call.app(), *state, std::move(message_id), flags));
    co_return Json();
}

runtime::Task<Result<Json>> toggle_message_flag(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(bool flagged, call.arg<bool>("flagged"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await lw::messages::toggle_message_flag(*state, std::move(message_id), flagged));
    co_return Json();
}

runtime::Task<Result<Json>> delete_message(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(std::optional<bool> permanent, call.optional_arg<bool>("permanent"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(
        co_await lw::messages::delete_message(call.app(), *state, std::move(message_id), permanent.value_or(false)));
    co_return Json();
}

runtime::Task<Result<Json>> move_message(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto target, call.arg<std::string>("targetMailboxId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto moved, co_await lw::messages::move_message(call.app(), *state, std::move(message_id), std::move(target)));
    co_return Json(moved);
}

}  // namespace lw::commands::messages
