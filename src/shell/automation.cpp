// WebKitWebDriver sessions: the program names itself to the driver, and the
// driver's first browsing context is the main window; later ones are new
// windows labelled "automation-N".
#include "base/log.hpp"
#include "shell/impl.hpp"

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    // The first browsing context of a session is the main window.
    if (impl->automation_windows++ == 0 && !impl->config.context.windows.empty())
        if (Window* main = impl->find(impl->config.context.windows.front().label)) return main->view;
    std::string label = fmt::format("automation-{}", impl->automation_windows);
    WindowOptions options;
    options.label = label;
    options.title = label;
    if (!impl->create_window(options).ok()) return nullptr;
    return impl->find(label)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    const context::Identity& identity = impl->config.context.identity;
    webkit_application_info_set_name(info, identity.package_name.c_str());
    webkit_application_info_set_version(info, guint64(identity.version_major), guint64(identity.version_minor),
                                        guint64(identity.version_patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_create_view), impl);
    LW_INFO("Automation session started");
}

}  // namespace

void Shell::Impl::allow_automation() {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(&on_automation_started), this);
}

}  // namespace lw::shell
