/*
 * Lets the user pick an archive file and imports it into the mailbox named by the arguments. The
 * state is fetched before the dialog opens, so a failure there comes before the user is asked for
 * a file.
 */
#include "commands/import.hpp"

#include "desktop/file_dialog.hpp"
#include "import/mailbox_import.hpp"
#include "app_state.hpp"

namespace lw::commands::import_archive {

runtime::Task<Result<std::optional<mailbox_import::ImportResult>>> import_mailbox(const ipc::Call& call,
                                                                                  ImportArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    AppHandle& app = call.app();
    auto picked = co_await desktop::pick_open_file(app, mailbox_import::import_dialog(call.window_label()));
    // Cancelling is a success with an empty optional, which keeps it distinct from an import that
    // failed.
    if (!picked) co_return std::optional<mailbox_import::ImportResult>();
    std::filesystem::path file = std::move(*picked);
    LW_CO_TRY(auto result, co_await mailbox_import::import_mailbox_from_path(state->storage, state->oauth2,
                                                                             std::move(args.account_id),
                                                                             std::move(args.mailbox_path),
                                                                             std::move(file)));
    co_return std::optional<mailbox_import::ImportResult>(std::move(result));
}

}  // namespace lw::commands::import_archive
