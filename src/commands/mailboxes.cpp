/*
 * Serves the mailbox commands by fetching the shared AppState and passing each request to
 * lw::mailboxes. Listing and the special folder choices run through spawn_blocking, while
 * creating, deleting, renaming, emptying and compacting are coroutines awaited directly. Errors
 * from either kind become the command's own answer.
 */
#include "commands/mailboxes.hpp"

#include "app_state.hpp"
#include "mailboxes/changes.hpp"

namespace lw::commands::mailboxes {

namespace mb = lw::mailboxes;

runtime::Task<Result<std::vector<mb::Mailbox>>> get_mailboxes(const ipc::Call& call, AccountArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&]() -> Result<std::vector<mb::Mailbox>> {
        // Checked before loading, so an account that fails this check gives its error and not a
        // list.
        LW_TRY_VOID(mb::known_account_dir(state->storage, args.account_id));
        return mb::load_mailboxes(state->storage, args.account_id);
    });
}

runtime::Task<Result<std::vector<mb::SpecialFolderChoice>>> get_special_folders(const ipc::Call& call,
                                                                              AccountArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking(
        [&] { return mb::special_folder_choices(state->storage, args.account_id); });
}

runtime::Task<Result<std::nullptr_t>> set_special_folder(const ipc::Call& call, SpecialFolderArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The lambda refers to `state` and `args` in this frame, so it has to be awaited before the
    // command returns. An absent `path` is passed on as an empty optional.
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking(
        [&] { return mb::set_special_folder(state->storage, args.account_id, args.role, args.path); }));
    co_return nullptr;
}

runtime::Task<Result<mb::Mailbox>> create_mailbox(const ipc::Call& call, CreateArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The callee is given the state object itself, so the local `state` must stay in place until
    // the await is over.
    co_return co_await mb::create_mailbox(*state, std::move(args.account_id), std::move(args.name));
}

runtime::Task<Result<std::nullptr_t>> delete_mailbox(const ipc::Call& call, MailboxArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // Besides the state, deleting and renaming are given the app handle, which creating is not.
    LW_CO_TRY_VOID(co_await mb::delete_mailbox(*state, &call.app(), std::move(args.mailbox_id)));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> rename_mailbox(const ipc::Call& call, RenameArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await mb::rename_mailbox(*state, &call.app(), std::move(args.mailbox_id), std::move(args.new_name)));
    co_return nullptr;
}

runtime::Task<Result<TrashEmptied>> empty_trash(const ipc::Call& call, AccountArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto removed, co_await mb::empty_trash(*state, std::move(args.account_id)));
    // The bare count is wrapped in a record so that the front end receives an object with a
    // `removed` field.
    co_return TrashEmptied{removed};
}

runtime::Task<Result<mb::CompactReport>> compact_mailboxes(const ipc::Call& call, AccountArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // `syncing` is passed separately although it belongs to the same state object.
    co_return co_await mb::compact_mailboxes(*state, state->syncing, std::move(args.account_id));
}

}  // namespace lw::commands::mailboxes
