// Runs one IPC command of the program without a window:
//
//     invoke <command> ['<JSON argument object>']
//
// It builds the real application state on the configuration and data
// folders of the environment (XDG_CONFIG_HOME, XDG_DATA_HOME), runs the
// command through the program's command table and prints its JSON result,
// or its error text on standard error with exit status 1. It logs as the
// program does, into the daily file of the data folder's logs/ under the same
// LARKWHISTLE_LOG filter (not on the console: standard output is the answer).
// An open-file chooser is answered with the file LARKWHISTLE_INVOKE_OPEN_FILE
// names.
#include "app_state.hpp"
#include "json_text.hpp"
#include "lib/commands.hpp"
#include "lib/startup.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "duplicate_keys.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <iostream>

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::invoke";

using lw::Error;
using lw::Json;
using lw::Result;

// The shell as far as a windowless run has one: no windows, no dialogs;
// events are printed on standard error and posted work runs at once.
class WindowlessApp final : public lw::AppHandle {
public:
    void emit(std::string_view event, const Json& payload) override { note(event, payload); }
    void emit_to(std::string_view, std::string_view event, const Json& payload) override { note(event, payload); }
    std::vector<std::string> window_labels() override { return {}; }
    bool has_window(std::string_view) override { return false; }
    Result<void> open_window(const lw::WindowOptions&) override { return none(); }
    Result<void> show_window(std::string_view) override { return none(); }
    Result<void> unminimize_window(std::string_view) override { return none(); }
    Result<void> focus_window(std::string_view) override { return none(); }
    Result<void> close_window(std::string_view) override { return none(); }
    Result<void> destroy_window(std::string_view) override { return none(); }
    Result<void> set_window_title(std::string_view, std::string_view) override { return none(); }
    Result<void> set_app_menu(const lw::Menu&) override { return {}; }
    Result<void> set_window_menu(std::string_view, std::optional<lw::Menu>) override { return none(); }
    bool post(std::function<void()> job) override {
        job();
        return true;
    }
    bool on_gui_thread() const override { return false; }
    std::filesystem::path app_config_dir() const override { return {}; }
    std::filesystem::path app_data_dir() const override { return {}; }
    // The file LARKWHISTLE_INVOKE_OPEN_FILE names answers every open-file
    // chooser (unset: cancelled), for the commands that ask for one.
    std::optional<std::vector<std::filesystem::path>> open_dialog(const lw::OpenDialogOptions&) override {
        const char* file = std::getenv("LARKWHISTLE_INVOKE_OPEN_FILE");
        if (file == nullptr || *file == '\0') return {};
        return std::vector<std::filesystem::path>{file};
    }
    std::optional<std::filesystem::path> save_dialog(const lw::SaveDialogOptions&) override { return {}; }
    bool message_dialog(const lw::MessageDialogOptions&) override { return false; }
    Result<void> open_url(std::string_view) override { return none(); }
    Result<void> open_path(const std::filesystem::path&) override { return none(); }
    Result<void> reveal_path(const std::filesystem::path&) override { return none(); }
    void enable_spell_checking(const std::vector<std::string>&) override {}

private:
    static Error none() { return Error("There are no windows in this tool"); }
    static void note(std::string_view event, const Json& payload) {
        std::cerr << "event " << event << ": " << lw::json_text(payload) << "\n";
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: invoke <command> ['<JSON argument object>']\n";
        return 2;
    }
    Json args = Json::object();
    if (argc == 3) {
        // Read as the window's bridge reads a call: a text nested past its
        // depth is refused before anything deep is built or walked.
        lw::ipc::CallText read = lw::ipc::read_call(argv[2]);
        if (read.too_deep) {
            std::cerr << "Malformed call: nested deeper than " << lw::ipc::kMaxCallDepth << " levels\n";
            return 1;
        }
        if (read.value.is_null() && !nlohmann::ordered_json::accept(argv[2])) {
            std::cerr << "The arguments are not JSON\n";
            return 2;
        }
        if (auto refused = lw::ipc::duplicate_argument_field(argv[1], read.duplicate, 0)) {
            std::cerr << refused->full() << "\n";
            return 1;
        }
        args = std::move(read.value);
    }
    // Kept for the whole run: the writer thread must outlive every log call.
    static std::optional<lw::logging::WriterGuard> log_guard =
        lw::logging::start(lw::paths::data_folder(), lw::logging::Console::Hidden);
    LW_INFO("invoke {}", argv[1]);
    auto state = lw::runtime::block_on(lw::AppState::build(lw::AppFolders::from_environment()));
    if (!state.ok()) {
        std::cerr << "Failed to initialize app state: " << state.error().full() << "\n";
        return 1;
    }
    WindowlessApp app;
    lw::manage_state(app, *state);
    Result<Json> answer = lw::commands::table().call(app, argv[1], std::move(args));
    // Background work the command started (downloading message bodies,
    // indexing what a sync stored) ends before the tool does.
    auto busy = [&state] {
        if ((*state)->background_jobs.load() > 0) return true;
        if (!(*state)->catch_up->idle()) return true;
        return (*state)->body_downloads.any();
    };
    while (busy()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!answer.ok()) {
        lw::log::flush(std::chrono::milliseconds(1000));
        std::cerr << answer.error().full() << "\n";
        return 1;
    }
    lw::log::flush(std::chrono::milliseconds(1000));
    std::cout << lw::json_text(*answer) << "\n" << std::flush;
    // A new-mail watcher the command started may still be idling on its
    // connection: leave without running the static destructors under it.
    std::_Exit(0);
}
