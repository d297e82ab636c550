// The windows the front end asks the back end to open, close and list, and
// the prints it asks for over them.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::window {

runtime::Task<Result<Json>> open_compose_window(const ipc::Call& call);
runtime::Task<Result<Json>> open_settings_window(const ipc::Call& call);
runtime::Task<Result<Json>> open_search_window(const ipc::Call& call);
runtime::Task<Result<Json>> open_source_window(const ipc::Call& call);
runtime::Task<Result<Json>> open_message_window(const ipc::Call& call);
runtime::Task<Result<Json>> close_current_window(const ipc::Call& call);
runtime::Task<Result<Json>> close_compose_window(const ipc::Call& call);
runtime::Task<Result<Json>> set_inner_windows(const ipc::Call& call);
// Prints the document the page built over the calling window.
runtime::Task<Result<Json>> print_document(const ipc::Call& call);
runtime::Task<Result<Json>> quit_app(const ipc::Call& call);

}  // namespace lw::commands::window
