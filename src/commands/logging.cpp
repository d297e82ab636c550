/*
 * Writes lines sent by a page to the log, marked with the label of their window.
 */
#include "commands/logging.hpp"

#include "base/log.hpp"
#include "utf8.hpp"

namespace lw::commands::logging {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::logging";

}  // namespace

std::string webview_line(std::string_view window_label, std::string_view message) {
    std::size_t end = 0;
    std::size_t characters = 0;
    // `end` moves by whole characters, so the cut below never splits a UTF-8 sequence.
    while (end < message.size() && characters < kWebviewMessageLimit) {
        utf8::next(message, end);
        ++characters;
    }
    // A message of exactly 2000 characters ends here unmarked; one of 2001 is cut.
    if (end >= message.size()) return fmt::format("[{}] {}", window_label, message);
    return fmt::format("[{}] {}… (truncated)", window_label, message.substr(0, end));
}

runtime::Task<Result<std::nullptr_t>> log_from_webview(const ipc::Call& call, WebviewLine line) {
    // Both checks come first so that no line is built for a level that is off.
    if (log::maybe_enabled(line.level) && log::enabled(line.level, log_target))
        log::emit(line.level, log_target, webview_line(call.window_label(), line.message));
    co_return nullptr;
}

}  // namespace lw::commands::logging
