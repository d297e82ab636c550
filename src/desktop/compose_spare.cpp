#include "desktop/compose_spare.hpp"

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "desktop/menu.hpp"
#include "desktop/services.hpp"
#include "runtime.hpp"

#include <atomic>

namespace lw::compose_spare {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::windows";

// The size the last composer was asked for; the next waiting window is made at it.
struct Made {
    int width = 700;
    int height = 600;
};

Guarded<Made>& made() {
    static Guarded<Made> state;
    return state;
}

std::atomic<bool> enabled{true};

// Whether composers open in windows of their own: with the modern layout
// and composers in place of the mail view, a waiting window is never taken.
bool composers_in_windows(AppHandle& app) {
    auto services = desktop::services_of(app);
    if (!services) return true;
    auto config = services->storage->config.lock();
    if (!config.ok()) return true;
    const auto& ui = config->get().config.ui;
    // As the front end reads it: no mode at all is "standalone".
    const std::string mode = ui.compose_window_mode.value_or("");
    return ui.layout_mode == "classic" || mode.empty() || mode == "standalone";
}

}  // namespace

void set_enabled(bool on) { enabled = on; }

std::string spare_page() { return "/compose?standalone=true&spare=true"; }

void prepare(AppHandle& app, const windows::Placement& placement, int width, int height) {
    if (!enabled || !app.has_window(windows::kMain) || app.has_window(kSpareLabel) || !composers_in_windows(app))
        return;
    WindowOptions options{.label = std::string(kSpareLabel),
                          .page = spare_page(),
                          .title = "New Message",
                          .width = placement.width,
                          .height = placement.height,
                          .min_width = windows::kComposeMinWidth,
                          .min_height = windows::kComposeMinHeight};
    options.x = placement.x;
    options.y = placement.y;
    options.center = !placement.x;
    options.visible = false;
    options.focus = false;
    options.listed = false;
    // Showing a window that was never realized waits some 100 ms for its
    // first frame while its surfaces are made; made now, it paints at once.
    options.realized = true;
    // A web process of its own, unlike a compose window made when asked
    // for: it has the time to start, and what it does while it waits (the
    // reply read ahead, see ComposeView) and once taken runs beside the main
    // window's page instead of in turn with it. The composer's menu bar is
    // there from the start: the page is laid out at the height it is shown
    // with, and showing it changes no size (a long quote laid out ahead would
    // be laid out again).
    options.own_menu = true;
    if (auto locked = made().lock(); locked.ok()) locked->get() = Made{width, height};
    if (auto menu = menu::build_compose_menu(app); menu.ok()) options.menu = std::move(*menu);
    if (auto opened = app.open_window(options); !opened.ok())
        LW_WARN("Could not make a compose window ahead of time: {}", opened.error().full());
}

void prepare_later(AppHandle& app) {
    runtime::spawn(
        [](AppHandle* app) -> runtime::Task<void> {
            co_await runtime::sleep(kSpareDelay);
            (void)app->post([app] {
                int width = 700, height = 600;
                if (auto locked = made().lock(); locked.ok()) {
                    width = locked->get().width;
                    height = locked->get().height;
                }
                prepare(*app, windows::next_compose_placement(*app, width, height), width, height);
            });
        }(&app),
        "compose window ahead of time");
}

bool take(AppHandle& app, const std::string& label, const windows::Placement& placement, int width, int height) {
    if (!app.has_window(kSpareLabel)) return false;
    if (auto locked = made().lock(); locked.ok()) locked->get() = Made{width, height};
    // Placed where a new composer would open: the saved geometry may have
    // changed since it was made (a composer closed meanwhile).
    if (!app.place_window(kSpareLabel, placement.width, placement.height, placement.x, placement.y).ok() ||
        !app.relabel_window(kSpareLabel, label).ok()) {
        (void)app.destroy_window(kSpareLabel);
        return false;
    }
    return true;
}

void hand_over(AppHandle& app, const std::string& label, const std::optional<std::string>& handover) {
    // Held until the page listens, should it still be loading.
    emit_event_to_when_listening(app, label, kComposeTaken, handover);
}

void drop(AppHandle& app) {
    if (app.has_window(kSpareLabel)) (void)app.destroy_window(kSpareLabel);
}

}  // namespace lw::compose_spare
