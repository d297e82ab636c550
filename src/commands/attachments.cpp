#include "commands/attachments.hpp"

#include "app_state.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/attachments.hpp"
#include "messages/save_to_file.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::attachments {
namespace {

Json paths_json(const std::vector<std::filesystem::path>& paths) {
    Json out = Json::array();
    for (const auto& path : paths) out.push_back(lw::messages::path_text(path));
    return out;
}

}  // namespace

runtime::Task<Result<Json>> download_attachment(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto attachment_id, call.arg<std::string>("attachmentId"));
    LW_CO_TRY(std::optional<std::string> forward, call.optional_arg<std::string>("forward"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto path, co_await lw::messages::download_attachment(*state, std::move(message_id),
                                                                    std::move(attachment_id), std::move(forward)));
    co_return Json(lw::messages::path_text(path));
}

runtime::Task<Result<Json>> save_attachment_as(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto attachment_id, call.arg<std::string>("attachmentId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto path, co_await lw::messages::save_attachment_as(call.app(), *state, std::move(message_id),
                                                                   std::move(attachment_id)));
    co_return path ? Json(lw::messages::path_text(*path)) : Json();
}

runtime::Task<Result<Json>> save_all_attachments(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto paths, co_await lw::messages::save_all_attachments(call.app(), *state, std::move(message_id)));
    co_return paths_json(paths);
}

runtime::Task<Result<Json>> save_all_attachments_to_folder(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto paths, co_await lw::messages::save_all_attachments_to_folder(*state, std::move(message_id)));
    co_return paths_json(paths);
}

runtime::Task<Result<Json>> open_attachment(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto attachment_id, call.arg<std::string>("attachmentId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(
        co_await lw::messages::open_attachment(call.app(), *state, std::move(message_id), std::move(attachment_id)));
    co_return Json();
}

runtime::Task<Result<Json>> get_attachment_folder(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return Json(lw::messages::path_text(lw::messages::resolve_attachment_folder(state->storage)));
}

runtime::Task<Result<Json>> set_attachment_folder(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    auto folder = co_await lw::messages::pick_folder(call.app());
    if (!folder) co_return Json();
    std::string text = lw::messages::path_text(*folder);
    LW_CO_TRY(auto config, state->storage.config.lock());
    LW_CO_TRY_VOID(config.get().set_attachment_folder(text));
    co_return Json(text);
}

runtime::Task<Result<Json>> reset_attachment_folder(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto config, state->storage.config.lock());
    LW_CO_TRY_VOID(config.get().set_attachment_folder(std::nullopt));
    co_return Json();
}

runtime::Task<Result<Json>> reveal_in_folder(const ipc::Call& call) {
    LW_CO_TRY(auto text, call.arg<std::string>("path"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto path, lw::messages::handed_out_path(state->storage, text));
    LW_CO_TRY_VOID(call.app().reveal_path(path));
    co_return Json();
}

runtime::Task<Result<Json>> save_messages_to_file(const ipc::Call& call) {
    LW_CO_TRY(auto message_ids, call.arg<std::vector<std::string>>("messageIds"));
    LW_CO_TRY(auto suggested_name, call.arg<std::string>("suggestedName"));
    LW_CO_TRY(auto format, call.arg<std::string>("format"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto path, co_await lw::messages::save_messages_to_file(call.app(), *state, std::move(message_ids),
                                                                      std::move(suggested_name), std::move(format)));
    co_return path ? Json(lw::messages::path_text(*path)) : Json();
}

}  // namespace lw::commands::attachments
