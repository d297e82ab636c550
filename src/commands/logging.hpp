// The front end's lines in the back end's log.
#pragma once

#include "ipc/command_table.hpp"

#include <string>
#include <string_view>

namespace lw::commands::logging {

inline constexpr std::size_t kWebviewMessageLimit = 2000;  // characters, not bytes

// "[{window}] {message}", the message cut to its first 2000 characters and
// then marked "… (truncated)".
std::string webview_line(std::string_view window_label, std::string_view message);

// log_from_webview {level: "error"|"warn"|"info"|"debug", message}: one log
// line at that level; answers null.
runtime::Task<Result<Json>> log_from_webview(const ipc::Call& call);

}  // namespace lw::commands::logging
