// What the desktop integration (the menus, the badge, message links, the
// composer made ahead of time, the extra windows) reads of the rest of the
// program: the store and the panes of the main window. The composition root
// hands them to the shell's handle once the application state is built;
// until then each part does without them, as it did before the state was there.
#pragma once

#include "app_handle.hpp"
#include "base/guarded.hpp"
#include "storage/mod.hpp"

#include <memory>
#include <string>
#include <vector>

namespace lw {

// A pane of the front end that the native Window menu lists.
struct InnerWindow {
    std::string id;
    std::string title;

    friend bool operator==(const InnerWindow&, const InnerWindow&) = default;
};

}  // namespace lw

namespace lw::desktop {

// Both share the lifetime of their owner: a task that must not keep a
// closing program alive holds them weakly.
struct DesktopServices {
    std::shared_ptr<storage::StorageManager> storage;
    std::shared_ptr<Guarded<std::vector<InnerWindow>>> inner_windows;
};

// Gives `app` the services; they replace any given before.
void hand_in(AppHandle& app, DesktopServices services);

// Those handed to `app`; nothing before they are.
std::shared_ptr<const DesktopServices> services_of(const AppHandle& app);

}  // namespace lw::desktop
