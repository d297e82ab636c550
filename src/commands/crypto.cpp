#include "commands/crypto.hpp"

#include "auth/mod.hpp"
#include "base/log.hpp"
#include "crypto/keys.hpp"
#include "desktop/file_dialog.hpp"
#include "app_state.hpp"
#include "utf8.hpp"

namespace lw::commands::crypto {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::crypto";

namespace keys = lw::crypto::keys;


}  // namespace

runtime::Task<Result<Json>> list_pgp_keys(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return keys::list_rows(state->gpg);
}

runtime::Task<Result<Json>> import_pgp_key(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::string data, call.arg<std::string>("keyData"));
    LW_CO_TRY(std::optional<std::string> passphrase, call.optional_arg<std::string>("passphrase"));
    LW_CO_TRY(std::vector<std::string> imported, keys::import(state->gpg, data, passphrase));
    co_return Json(imported);
}

runtime::Task<Result<Json>> import_pgp_key_file(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    AppHandle& app = call.app();
    OpenDialogOptions options;
    options.title = "Import an OpenPGP key";
    options.filters = {desktop::extension_filter("OpenPGP keys", {"asc", "gpg", "pgp", "key", "txt"})};
    options.parent = call.window_label();
    auto picked = co_await desktop::pick_open_file(app, std::move(options));
    if (!picked) co_return Json(nullptr);
    const std::filesystem::path& path = *picked;
    LW_CO_TRY(std::string data, keys::read_key_file(path));
    LW_CO_TRY(std::vector<std::string> imported, keys::import(state->gpg, data, std::nullopt));
    co_return Json(imported);
}

runtime::Task<Result<Json>> delete_pgp_key(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
    LW_CO_TRY_VOID(keys::delete_key(state->gpg, fingerprint));
    co_return Json(nullptr);
}

runtime::Task<Result<Json>> forget_pgp_passphrase(const ipc::Call& call) {
    LW_CO_TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
    if (auto forgotten = auth::delete_key_passphrase(fingerprint); !forgotten.ok())
        co_return Error(forgotten.error().full());
    co_return Json(nullptr);
}

runtime::Task<Result<Json>> generate_pgp_key(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::optional<std::string> name, call.optional_arg<std::string>("name"));
    LW_CO_TRY(std::string email, call.arg<std::string>("email"));
    LW_CO_TRY(std::optional<std::string> passphrase, call.optional_arg<std::string>("passphrase"));
    LW_CO_TRY(std::string fingerprint, keys::generate(state->gpg, name, email, passphrase));
    co_return Json(fingerprint);
}

runtime::Task<Result<Json>> export_pgp_key(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
    LW_CO_TRY(bool secret, call.arg<bool>("secret"));
    LW_CO_TRY(std::string suggested, call.arg<std::string>("suggestedName"));
    // The key is read before the dialog: nothing to export, no dialog.
    LW_CO_TRY(std::string text, keys::export_armored(state->gpg, fingerprint, secret));
    AppHandle& app = call.app();
    SaveDialogOptions options;
    options.default_path = std::filesystem::path(suggested);
    options.filters = {FileFilter{"OpenPGP key", {"*.asc"}}};
    options.parent = call.window_label();
    auto chosen = co_await runtime::spawn_blocking([&app, &options] { return app.save_dialog(options); });
    if (!chosen || chosen->empty()) co_return Json(nullptr);
    const std::filesystem::path& path = *chosen;
    LW_CO_TRY_VOID(keys::write_export(path, text, secret));
    LW_INFO("Exported a PGP key");
    co_return Json(utf8::lossy(path.string()));
}

runtime::Task<Result<Json>> protect_pgp_key(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
    LW_CO_TRY(std::optional<std::string> current, call.optional_arg<std::string>("currentPassphrase"));
    LW_CO_TRY(std::string next, call.arg<std::string>("newPassphrase"));
    LW_CO_TRY_VOID(keys::protect(state->gpg, fingerprint, current, next));
    co_return Json(nullptr);
}

runtime::Task<Result<Json>> remember_pgp_passphrase(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
    LW_CO_TRY(std::string passphrase, call.arg<std::string>("passphrase"));
    LW_CO_TRY_VOID(keys::remember_passphrase(state->gpg, fingerprint, passphrase));
    co_return Json(nullptr);
}

runtime::Task<Result<Json>> set_pgp_sha1_exception(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::string fingerprint, call.arg<std::string>("fingerprint"));
    LW_CO_TRY(bool accept, call.arg<bool>("accept"));
    LW_CO_TRY_VOID(keys::set_sha1_exception(state->gpg, fingerprint, accept));
    co_return Json(nullptr);
}

runtime::Task<Result<Json>> pgp_availability(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(std::string sender, call.arg<std::string>("sender"));
    LW_CO_TRY(std::vector<std::string> recipients, call.arg<std::vector<std::string>>("recipients"));
    co_return keys::availability(state->gpg, sender, recipients);
}

}  // namespace lw::commands::crypto
