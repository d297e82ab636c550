/*
 * Answers the front end's OpenPGP calls by handing the key store in AppState to the functions in
 * crypto/keys and passing their result or error back. Commands with nothing to report answer null
 * once the work has succeeded. Importing from a file and exporting also put a file dialog in
 * between, where cancelling is an empty answer and not an error. Nothing is kept here between
 * calls.
 */
#include "commands/crypto.hpp"

#include "auth/mod.hpp"
#include "base/log.hpp"
#include "desktop/file_dialog.hpp"
#include "messages/send.hpp"
#include "app_state.hpp"
#include "utf8.hpp"

namespace lw::commands::crypto {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::crypto";

namespace keys = lw::crypto::keys;

}  // namespace

runtime::Task<Result<std::vector<keys::KeyRow>>> list_pgp_keys(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return keys::list_rows(state->gpg);
}

runtime::Task<Result<std::vector<std::string>>> import_pgp_key(const ipc::Call& call, ImportKeyArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return keys::import(state->gpg, args.key_data, args.passphrase);
}

runtime::Task<Result<std::optional<std::vector<std::string>>>> import_pgp_key_file(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    AppHandle& app = call.app();
    OpenDialogOptions options;
    options.title = "Import an OpenPGP key";
    options.filters = {desktop::extension_filter("OpenPGP keys", {"asc", "gpg", "pgp", "key", "txt"})};
    options.parent = call.window_label();
    auto picked = co_await desktop::pick_open_file(app, std::move(options));
    // Cancelling gives an empty optional, which the page can tell apart from a list of
    // fingerprints.
    if (!picked) co_return std::optional<std::vector<std::string>>();
    const std::filesystem::path& path = *picked;
    LW_CO_TRY(std::string data, keys::read_key_file(path));
    // This command takes no passphrase from the page, so the import runs without one;
    // import_pgp_key is the way to supply it.
    LW_CO_TRY(std::vector<std::string> imported, keys::import(state->gpg, data, std::nullopt));
    co_return std::optional<std::vector<std::string>>(std::move(imported));
}

runtime::Task<Result<std::nullptr_t>> delete_pgp_key(const ipc::Call& call, FingerprintArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(keys::delete_key(state->gpg, args.fingerprint));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> forget_pgp_passphrase(const ipc::Call&, FingerprintArgs args) {
    // Needs no AppState, because only the remembered passphrase is deleted and the key store is
    // not touched. The error is rebuilt from its full text.
    if (auto forgotten = auth::delete_key_passphrase(args.fingerprint); !forgotten.ok())
        co_return Error(forgotten.error().full());
    co_return nullptr;
}

runtime::Task<Result<std::string>> generate_pgp_key(const ipc::Call& call, GenerateKeyArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return keys::generate(state->gpg, args.name, args.email, args.passphrase);
}

runtime::Task<Result<std::optional<std::string>>> export_pgp_key(const ipc::Call& call, ExportKeyArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The key is read before the dialog: nothing to export, no dialog.
    LW_CO_TRY(std::string text, keys::export_armored(state->gpg, args.fingerprint, args.secret));
    AppHandle& app = call.app();
    SaveDialogOptions options;
    // The page's name only prefills the dialog; the file goes to the path the user picks.
    options.default_path = std::filesystem::path(args.suggested_name);
    options.filters = {FileFilter{"OpenPGP key", {"*.asc"}}};
    options.parent = call.window_label();
    // Runs on the pool because the dialog waits for the user; the captured references stay valid
    // in this suspended frame.
    auto chosen = co_await runtime::spawn_blocking([&app, &options] { return app.save_dialog(options); });
    if (!chosen || chosen->empty()) co_return std::optional<std::string>();
    const std::filesystem::path& path = *chosen;
    // Must get the same `secret` flag as export_armored above, so that the writer knows which kind
    // of key the text holds.
    LW_CO_TRY_VOID(keys::write_export(path, text, args.secret));
    LW_INFO("Exported a PGP key");
    // Path names on Linux are plain bytes, while the answer is JSON text and must be UTF-8. A name
    // with other bytes may come back altered, though the file itself was written under the exact
    // path.
    co_return std::optional<std::string>(utf8::lossy(path.string()));
}

runtime::Task<Result<std::nullptr_t>> protect_pgp_key(const ipc::Call& call, ProtectKeyArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // `current_passphrase` may be absent, while the new one is required by the argument record;
    // both are passed on as given.
    LW_CO_TRY_VOID(keys::protect(state->gpg, args.fingerprint, args.current_passphrase, args.new_passphrase));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> remember_pgp_passphrase(const ipc::Call& call, PassphraseArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(keys::remember_passphrase(state->gpg, args.fingerprint, args.passphrase));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> set_pgp_sha1_exception(const ipc::Call& call, Sha1ExceptionArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // Both values of `accept` take this one path, so there is no separate command for withdrawing
    // an exception.
    LW_CO_TRY_VOID(keys::set_sha1_exception(state->gpg, args.fingerprint, args.accept));
    co_return nullptr;
}

runtime::Task<Result<keys::Availability>> pgp_availability(const ipc::Call& call, AvailabilityArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // A group's name stands for its members, whom the send encrypts to: the
    // keys asked after, and named when missing, are theirs.
    LW_CO_TRY(auto book, state->contacts.read());
    co_return keys::availability(state->gpg, args.sender, messages::recipient_addresses(*book, args.recipients));
}

}  // namespace lw::commands::crypto
