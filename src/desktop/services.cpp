/*
 * Keeps the services in the application handle as shared state; readers get shared ownership, not
 * a copy.
 */
#include "desktop/services.hpp"

namespace lw::desktop {

void hand_in(AppHandle& app, DesktopServices services) {
    app.manage<DesktopServices>(std::make_shared<DesktopServices>(std::move(services)));
}

std::shared_ptr<const DesktopServices> services_of(const AppHandle& app) { return app.state<DesktopServices>(); }

}  // namespace lw::desktop
