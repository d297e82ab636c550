#include "lib.hpp"

#include "base/log.hpp"
#include "context/app_context.hpp"
#include "ipc/command_table.hpp"
#include "logging.hpp"
#include "paths.hpp"

#include <algorithm>
#include <optional>

namespace lw {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib";

// A second launch brings the main window forward. Each step is tried even
// when the one before failed.
void bring_main_forward(AppHandle& app) {
    if (!app.has_window("main")) return;
    (void)app.show_window("main");
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");
}

}  // namespace

int run(int argc, char** argv, const ShellRunner& run_shell) {
    // The guard is kept for the whole process: the writer thread must outlive every log call.
    static std::optional<logging::WriterGuard> log_guard = logging::start(paths::data_folder());
    LW_INFO("Starting Larkwhistle...");

    std::vector<std::string> arguments(argv, argv + argc);
    // The program's commands. Their bodies join the table as their subsystems arrive.
    static const ipc::CommandTable commands;

    shell::ShellConfig config;
    config.context = context::build_context();
    config.invoke = commands.handler();
    config.automation = std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(),
                                  shell::kAutomationSwitch) != arguments.end();
    config.on_second_instance = [](AppHandle& app, std::vector<std::string>, std::string) { bring_main_forward(app); };
    return run_shell(std::move(config), arguments);
}

}  // namespace lw
