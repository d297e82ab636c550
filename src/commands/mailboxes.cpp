#include "commands/mailboxes.hpp"

#include "app_state.hpp"
#include "mailboxes/changes.hpp"
#include "mailboxes/compact.hpp"
#include "mailboxes/list.hpp"
#include "mailboxes/special.hpp"

namespace lw::commands::mailboxes {

namespace mb = lw::mailboxes;

runtime::Task<Result<Json>> get_mailboxes(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    auto list = co_await runtime::spawn_blocking([&]() -> Result<std::vector<mb::Mailbox>> {
        LW_TRY_VOID(mb::known_account_dir(state->storage, account_id));
        return mb::load_mailboxes(state->storage, account_id);
    });
    LW_CO_TRY(auto mailboxes, std::move(list));
    co_return mb::to_json(mailboxes);
}

runtime::Task<Result<Json>> get_special_folders(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    auto choices = co_await runtime::spawn_blocking([&] { return mb::special_folder_choices(state->storage, account_id); });
    LW_CO_TRY(auto rows, std::move(choices));
    Json out = Json::array();
    for (const auto& row : rows) out.push_back(mb::to_json(row));
    co_return out;
}

runtime::Task<Result<Json>> set_special_folder(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(std::string role, call.arg<std::string>("role"));
    LW_CO_TRY(std::optional<std::string> path, call.optional_arg<std::string>("path"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking(
        [&] { return mb::set_special_folder(state->storage, account_id, role, path); }));
    co_return Json();
}

runtime::Task<Result<Json>> create_mailbox(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(std::string name, call.arg<std::string>("name"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto created, co_await mb::create_mailbox(*state, std::move(account_id), std::move(name)));
    co_return mb::to_json(created);
}

runtime::Task<Result<Json>> delete_mailbox(const ipc::Call& call) {
    LW_CO_TRY(std::string mailbox_id, call.arg<std::string>("mailboxId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await mb::delete_mailbox(*state, &call.app(), std::move(mailbox_id)));
    co_return Json();
}

runtime::Task<Result<Json>> rename_mailbox(const ipc::Call& call) {
    LW_CO_TRY(std::string mailbox_id, call.arg<std::string>("mailboxId"));
    LW_CO_TRY(std::string new_name, call.arg<std::string>("newName"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await mb::rename_mailbox(*state, &call.app(), std::move(mailbox_id), std::move(new_name)));
    co_return Json();
}

runtime::Task<Result<Json>> empty_trash(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto removed, co_await mb::empty_trash(*state, std::move(account_id)));
    co_return Json{{"removed", removed}};
}

runtime::Task<Result<Json>> compact_mailboxes(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto report, co_await mb::compact_mailboxes(*state, state->syncing, std::move(account_id)));
    co_return mb::to_json(report);
}

}  // namespace lw::commands::mailboxes
