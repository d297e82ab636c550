// The front end's lines in the back end's log.
#pragma once

#include "base/log.hpp"
#include "ipc/command_table.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace lw::commands::logging {

inline constexpr std::size_t kWebviewMessageLimit = 2000;  // characters, not bytes

// "[{window}] {message}", the message cut to its first 2000 characters and
// then marked "… (truncated)".
std::string webview_line(std::string_view window_label, std::string_view message);

struct WebviewLine {
    log::Level level = log::Level::Info;
    std::string message;
};

// log_from_webview {level: "error"|"warn"|"info"|"debug", message}: one log
// line at that level; answers null. The level is read before the message.
runtime::Task<Result<std::nullptr_t>> log_from_webview(const ipc::Call& call, WebviewLine line);

}  // namespace lw::commands::logging

namespace lw::storage::config {

// The levels a page may log at.
template <>
inline constexpr EnumNames<log::Level, 4> names_of<log::Level>{
    "LogLevel",
    {{{log::Level::Error, "error"}, {log::Level::Warn, "warn"}, {log::Level::Info, "info"}, {log::Level::Debug, "debug"}}}};

template <>
inline constexpr auto fields_of<commands::logging::WebviewLine> = record("WebviewLine",
    required("level", &commands::logging::WebviewLine::level),
    required("message", &commands::logging::WebviewLine::message));

}  // namespace lw::storage::config
