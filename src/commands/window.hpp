// The windows the front end asks the back end to open, close and list, and
// the prints it asks for over them.
#pragma once

#include "app_state.hpp"
#include "ipc/command_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::commands::window {

struct ComposeWindowArgs {
    uint32_t width = 0;
    uint32_t height = 0;
    std::optional<std::string> handover;
};
struct SettingsWindowArgs {
    std::optional<std::string> path;
};
struct MessageWindowArgs {
    std::string message_id;
};
struct InnerWindowsArgs {
    ipc::JsonOf<std::vector<InnerWindow>> windows;  // read by set_inner_windows
};
struct PrintArgs {
    std::string html;
};

// The open_* commands answer the label of the window opened or raised.
runtime::Task<Result<std::string>> open_compose_window(const ipc::Call& call, ComposeWindowArgs args);
runtime::Task<Result<std::string>> open_settings_window(const ipc::Call& call, SettingsWindowArgs args);
runtime::Task<Result<std::string>> open_search_window(const ipc::Call& call, ipc::NoArgs);
runtime::Task<Result<std::string>> open_source_window(const ipc::Call& call, MessageWindowArgs args);
runtime::Task<Result<std::string>> open_message_window(const ipc::Call& call, MessageWindowArgs args);
runtime::Task<Result<std::nullptr_t>> close_current_window(const ipc::Call& call, ipc::NoArgs);
runtime::Task<Result<std::nullptr_t>> close_compose_window(const ipc::Call& call, ipc::NoArgs);
runtime::Task<Result<std::nullptr_t>> set_inner_windows(const ipc::Call& call, InnerWindowsArgs args);
// Prints the document the page built over the calling window.
runtime::Task<Result<std::nullptr_t>> print_document(const ipc::Call& call, PrintArgs args);
runtime::Task<Result<std::nullptr_t>> quit_app(const ipc::Call& call, ipc::NoArgs);

}  // namespace lw::commands::window

namespace lw::storage::config {

namespace window_commands = commands::window;

template <>
inline constexpr auto fields_of<InnerWindow> =
    record("InnerWindow", required("id", &InnerWindow::id), required("title", &InnerWindow::title));
template <>
inline constexpr auto fields_of<window_commands::ComposeWindowArgs> = record("ComposeWindowArgs",
    required("width", &window_commands::ComposeWindowArgs::width),
    required("height", &window_commands::ComposeWindowArgs::height),
    optional("handover", &window_commands::ComposeWindowArgs::handover));
template <>
inline constexpr auto fields_of<window_commands::SettingsWindowArgs> =
    record("SettingsWindowArgs", optional("path", &window_commands::SettingsWindowArgs::path));
template <>
inline constexpr auto fields_of<window_commands::MessageWindowArgs> =
    record("MessageWindowArgs", required("messageId", &window_commands::MessageWindowArgs::message_id));
template <>
inline constexpr auto fields_of<window_commands::InnerWindowsArgs> =
    record("InnerWindowsArgs", required("windows", &window_commands::InnerWindowsArgs::windows));
template <>
inline constexpr auto fields_of<window_commands::PrintArgs> =
    record("PrintArgs", required("html", &window_commands::PrintArgs::html));

}  // namespace lw::storage::config
