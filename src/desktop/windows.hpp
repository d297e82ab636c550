// The program's windows besides "main": their labels, addresses, titles and
// sizes, opening or finding them again, the panes of "main" that the Window
// menu lists, and the orderly quit.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "desktop/services.hpp"
#include "event.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::windows {

// The settings window's page to show, to the settings window already open.
inline constexpr Event<std::string> kNavigateTo{"navigate-to"};

inline constexpr std::string_view kMain = "main";

// "compose" or "compose-" followed by anything.
bool is_compose(std::string_view label);
// ASCII letters, digits and "-" kept, every other byte "_XX" (hex): one
// label per message id.
std::string label_safe(std::string_view message_id);
// Letters, digits and "-._~" kept, every other byte "%XX".
std::string percent_encode(std::string_view text);

// The route the preferences window shows for a request: one of its tools,
// else "/settings".
std::string settings_route(const std::optional<std::string>& path);

// Where a new compose window opens.
struct Placement {
    int width = 0;
    int height = 0;
    std::optional<int> x, y;  // none: centred
};
inline constexpr int kComposeMinWidth = 500;
inline constexpr int kComposeMinHeight = 400;

// The lowest free compose label among the open windows.
std::string next_compose_label(const std::vector<std::string>& open);
// From the saved geometry of "compose" (the shell's geometry file, as
// text; nothing when absent), the number of open compose windows and the
// size asked for.
Placement compose_placement(const std::optional<std::string>& geometry_file, size_t open_compose, int width,
                            int height);

// The page of a compose window; `handover` names the draft the opener left
// for it (letters, digits and "-", at most 64; anything else is refused).
Result<std::string> compose_page(const std::optional<std::string>& handover);
// Where the next compose window opens, from the open windows and the saved geometry.
Placement next_compose_placement(AppHandle& app, int width, int height);
Result<std::string> open_compose_window(AppHandle& app, int width, int height,
                                        const std::optional<std::string>& handover = std::nullopt);
Result<std::string> open_settings_window(AppHandle& app, const std::optional<std::string>& path);
Result<std::string> open_search_window(AppHandle& app);
Result<std::string> open_source_window(AppHandle& app, std::string_view message_id);
Result<std::string> open_message_window(AppHandle& app, std::string_view message_id);

// The caller's window; "main" stays.
Result<void> close_current_window(AppHandle& app, std::string_view label);

// Replaces the panes the Window menu lists (`panes`); rebuilds the menus
// when they changed.
Result<void> set_inner_windows(AppHandle& app, Guarded<std::vector<InnerWindow>>& panes,
                               std::vector<InnerWindow> windows);

// Rebuilds every menu bar after windows or panes changed; failures are logged.
void note_window_change(AppHandle& app);

// Asks every window but "main" to close.
void close_auxiliary_windows(AppHandle& app);
// Closes the other windows, then "main", unless one of them stays open. The
// decision waits until every window has answered its close request.
void request_quit(AppHandle& app);
// What a window's page answered to a close request: the window went
// (`closed`) or it stays. The shell reports every answer.
void report_close_answer(std::string_view label, bool closed);

}  // namespace lw::windows
