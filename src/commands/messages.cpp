/*
 * Binds front-end calls to the functions that do the work on messages, links and resources. A
 * message handler takes the shared AppState from the call, passes it on with the decoded
 * arguments, and returns the result, or nullptr when success is all there is to report. A step
 * that fails ends the handler early, and its error becomes the answer. The licence and link
 * handlers need no AppState and work from the resource folder or the app handle.
 */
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

runtime::Task<Result<resources::LicenseTexts>> read_license(const ipc::Call&, ipc::NoArgs) {
    auto folder = paths::resource_folder();
    if (!folder.ok()) co_return Error::format("Could not find {} in this build: {}", resources::kNotice, folder.error().full());
    co_return resources::license_texts(*folder);
}

runtime::Task<Result<std::nullptr_t>> open_third_party_notices(const ipc::Call& call, ipc::NoArgs) {
    auto folder = paths::resource_folder();
    if (!folder.ok()) co_return Error::format("Could not find the notices file: {}", folder.error().full());
    // The folder lookup comes first because the file is opened from that folder. Only a lookup
    // failure is reworded above; a failure to open goes back as it is.
    LW_CO_TRY_VOID(resources::open_third_party_notices(call.app(), *folder));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> open_link(const ipc::Call& call, UrlArgs args) {
    LW_CO_TRY_VOID(desktop::links::open_link(call.app(), args.url));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> open_flagged_link(const ipc::Call& call, TokenArgs args) {
    // The caller hands over a token and no address, so what opens is the link held under that
    // token, not one the front end supplies at this point.
    LW_CO_TRY_VOID(desktop::links::open_held_link(call.app(), args.token));
    co_return nullptr;
}

runtime::Task<Result<std::vector<lw::messages::MessageHeader>>> get_message_headers(const ipc::Call& call,
                                                                                  HeaderPageArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lw::messages::header_page(state->storage, args.mailbox_id, args.offset, args.limit);
}

runtime::Task<Result<lw::messages::Message>> get_message(const ipc::Call& call, MessageArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The reference handed on comes from `state`, a local in this coroutine's frame, which stays
    // in place until the awaited call is done.
    co_return co_await lw::messages::open_message(*state, std::move(args.message_id));
}

runtime::Task<Result<std::string>> get_message_source(const ipc::Call& call, MessageArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto raw, co_await lw::messages::raw_message_bytes(*state, std::move(args.message_id)));
    // Mail bytes may be in any charset while the answer is text, so the original bytes cannot
    // always be recovered from this result.
    co_return utf8::lossy(raw);
}

runtime::Task<Result<std::nullptr_t>> mark_message_read(const ipc::Call& call, MarkReadArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await lw::messages::mark_message_read(call.app(), *state, std::move(args.message_id), args.read));
    co_return nullptr;
}

runtime::Task<Result<std::size_t>> mark_mailbox_read(const ipc::Call& call, MailboxArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await lw::messages::mark_mailbox_read(call.app(), *state, std::move(args.mailbox_id));
}

runtime::Task<Result<std::nullptr_t>> set_message_status(const ipc::Call& call, StatusArgs args) {
    // The initialiser is positional, so its order must match the members of StatusFlags. Omitted
    // flags stay empty, which is distinct from false: {seen: true} alone gives seen a value and
    // leaves the other three empty.
    lw::messages::StatusFlags flags{args.seen, args.answered, args.forwarded, args.redirected};
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await lw::messages::set_message_status(call.app(), *state, std::move(args.message_id), flags));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> toggle_message_flag(const ipc::Call& call, FlagArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await lw::messages::toggle_message_flag(*state, std::move(args.message_id), args.flagged));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> delete_message(const ipc::Call& call, DeleteArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // An omitted `permanent` counts as false, so only an explicit true asks for permanent
    // deletion.
    LW_CO_TRY_VOID(co_await lw::messages::delete_message(call.app(), *state, std::move(args.message_id),
                                                         args.permanent.value_or(false)));
    co_return nullptr;
}

runtime::Task<Result<std::string>> move_message(const ipc::Call& call, MoveArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await lw::messages::move_message(call.app(), *state, std::move(args.message_id),
                                                  std::move(args.target_mailbox_id));
}

}  // namespace lw::commands::messages
