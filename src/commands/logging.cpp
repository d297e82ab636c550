#include "commands/logging.hpp"

#include "base/log.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace lw::commands::logging {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::logging";

constexpr std::array<std::pair<std::string_view, log::Level>, 4> kLevels = {{
    {"error", log::Level::Error},
    {"warn", log::Level::Warn},
    {"info", log::Level::Info},
    {"debug", log::Level::Debug},
}};

}  // namespace

std::string webview_line(std::string_view window_label, std::string_view message) {
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < message.size() && characters < kWebviewMessageLimit) {
        utf8::next(message, end);
        ++characters;
    }
    if (end >= message.size()) return fmt::format("[{}] {}", window_label, message);
    return fmt::format("[{}] {}… (truncated)", window_label, message.substr(0, end));
}

runtime::Task<Result<Json>> log_from_webview(const ipc::Call& call) {
    LW_CO_TRY(std::string level_name, call.arg<std::string>("level"));
    const auto* level = std::find_if(kLevels.begin(), kLevels.end(),
                                     [&](const auto& entry) { return entry.first == level_name; });
    if (level == kLevels.end())
        co_return call.argument_error(
            "level", fmt::format("unknown variant `{}`, expected one of `error`, `warn`, `info`, `debug`", level_name));
    LW_CO_TRY(std::string message, call.arg<std::string>("message"));
    if (log::maybe_enabled(level->second) && log::enabled(level->second, log_target))
        log::emit(level->second, log_target, webview_line(call.window_label(), message));
    co_return Json();
}

}  // namespace lw::commands::logging
