// One compose window made ahead of time: hidden, unlisted, its page loaded
// and waiting for a draft, so that the next composer opens at once. Taking
// it relabels it, hands it its draft and shows it; a new one is made later.
#pragma once

#include "app_handle.hpp"
#include "desktop/windows.hpp"
#include "event.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace lw::compose_spare {

// Under automation the waiting window, which a driver lists among the
// windows, is made only when this is "1".
inline constexpr std::string_view kAutomationSpare = "LARKWHISTLE_AUTOMATION_COMPOSE_SPARE";

// Whether waiting windows are made at all (they are unless turned off).
void set_enabled(bool enabled);

// The waiting window's label; it is never among the listed windows.
inline constexpr std::string_view kSpareLabel = "compose-spare";
// The event that gives the waiting page its hand-over key (null: a new message).
inline constexpr Event<std::optional<std::string>> kComposeTaken{"compose-taken"};
// How long after a composer has closed (or the main window has loaded) the next one is made.
inline constexpr std::chrono::milliseconds kSpareDelay{1500};

// The waiting page's address.
std::string spare_page();

// Makes the waiting window now when there is none and the main window is
// open, at `placement`. On the GUI thread.
void prepare(AppHandle& app, const windows::Placement& placement, int width, int height);
// Makes it after `kSpareDelay`, placed for the next composer then.
void prepare_later(AppHandle& app);

// Turns the waiting window into the composer `label`, placed as
// `placement`, when one is there; false otherwise. `width` and `height` are
// the size asked for, kept for the next one. The caller shows the window
// and then hands it its draft.
bool take(AppHandle& app, const std::string& label, const windows::Placement& placement, int width, int height);
// Tells the page of a taken window the key its draft was left under (none:
// a new message).
void hand_over(AppHandle& app, const std::string& label, const std::optional<std::string>& handover);

// Drops the waiting window (the main window has gone).
void drop(AppHandle& app);

}  // namespace lw::compose_spare
