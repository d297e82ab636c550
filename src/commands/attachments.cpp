/*
 * Connects the attachment and message-saving commands to lw::messages, which does the work, and
 * turns the paths it returns into text for the page. Each command first fetches the application
 * state and stops there if that fails. Arguments arrive by value, so their fields are moved into
 * the call and are not read again. Where a command can end without a path, the page gets an empty
 * optional and not an error. The two commands that change the attachment folder write it under the
 * configuration lock.
 */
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

// Keeps the order and the count, so the text at an index belongs to the path at that index. An
// empty list stays an empty list.
std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(lw::messages::path_text(path));
    return out;
}

// No path stays no value and is never turned into an empty string, so the page can tell it from a
// real path.
std::optional<std::string> path_text_or_none(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return lw::messages::path_text(*path);
}

}  // namespace

runtime::Task<Result<std::string>> download_attachment(const ipc::Call& call, DownloadArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto path, co_await lw::messages::download_attachment(*state, std::move(args.message_id),
                                                                    std::move(args.attachment_id),
                                                                    std::move(args.forward)));
    co_return lw::messages::path_text(path);
}

runtime::Task<Result<std::optional<std::string>>> save_attachment_as(const ipc::Call& call, AttachmentArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // Success has two forms here: a path when a file was written, or nothing. Only a real failure
    // leaves through the macro as an error.
    LW_CO_TRY(auto path, co_await lw::messages::save_attachment_as(call.app(), *state, std::move(args.message_id),
                                                                   std::move(args.attachment_id)));
    co_return path_text_or_none(path);
}

runtime::Task<Result<std::vector<std::string>>> save_all_attachments(const ipc::Call& call, MessageArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The application handle goes along here, while the folder variant below gets by with the
    // state alone. Both return a list with one text for each path they were given back.
    LW_CO_TRY(auto paths,
              co_await lw::messages::save_all_attachments(call.app(), *state, std::move(args.message_id)));
    co_return path_texts(paths);
}

runtime::Task<Result<std::vector<std::string>>> save_all_attachments_to_folder(const ipc::Call& call,
                                                                              MessageArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto paths, co_await lw::messages::save_all_attachments_to_folder(*state, std::move(args.message_id)));
    co_return path_texts(paths);
}

runtime::Task<Result<std::nullptr_t>> open_attachment(const ipc::Call& call, AttachmentArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // There is no path to report, so success is a plain null and only the error carries
    // information.
    LW_CO_TRY_VOID(co_await lw::messages::open_attachment(call.app(), *state, std::move(args.message_id),
                                                          std::move(args.attachment_id)));
    co_return nullptr;
}

runtime::Task<Result<std::string>> get_attachment_folder(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // Resolved anew at each call and not remembered here, so a folder set or reset a moment ago
    // shows in the next answer.
    co_return lw::messages::path_text(lw::messages::resolve_attachment_folder(state->storage));
}

runtime::Task<Result<std::optional<std::string>>> set_attachment_folder(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The user chooses before the configuration lock is taken. With the order reversed, everything
    // else needing the configuration would wait for as long as the dialog stays open.
    auto folder = co_await lw::messages::pick_folder(call.app());
    // Without a choice the command ends here with no value, and the stored setting stays as it
    // was.
    if (!folder) co_return std::optional<std::string>();
    std::string text = lw::messages::path_text(*folder);
    // Held until the command returns. Nothing is awaited after this line, so the coroutine is
    // never suspended while it holds the lock.
    LW_CO_TRY(auto config, state->storage.config.lock());
    // The setting is written before the text is moved into the reply, so the page is told of a new
    // folder only when storing it succeeded.
    LW_CO_TRY_VOID(config.get().set_attachment_folder(text));
    co_return std::optional<std::string>(std::move(text));
}

runtime::Task<Result<std::nullptr_t>> reset_attachment_folder(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto config, state->storage.config.lock());
    // An empty value clears the user's choice through the same setter that stores one. No dialog
    // is involved, and clearing a setting that is already empty takes the same path.
    LW_CO_TRY_VOID(config.get().set_attachment_folder(std::nullopt));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> reveal_in_folder(const ipc::Call& call, PathArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The text comes from the page, so it must first pass handed_out_path. The path which that
    // returns is the one revealed, not the argument itself; a refusal ends the command before the
    // desktop is asked for anything.
    LW_CO_TRY(auto path, lw::messages::handed_out_path(state->storage, args.path));
    LW_CO_TRY_VOID(call.app().reveal_path(path));
    co_return nullptr;
}

runtime::Task<Result<std::optional<std::string>>> save_messages_to_file(const ipc::Call& call, SaveMessagesArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The ids, the suggested name and the format are handed on unchecked, so judging them is left
    // to the call. As with saving one attachment, finishing without a path is reported as no
    // value.
    LW_CO_TRY(auto path, co_await lw::messages::save_messages_to_file(call.app(), *state, std::move(args.message_ids),
                                                                      std::move(args.suggested_name),
                                                                      std::move(args.format)));
    co_return path_text_or_none(path);
}

}  // namespace lw::commands::attachments
