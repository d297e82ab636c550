// The application: one GtkApplication per program (a second launch hands
// its arguments to the first and ends), the web context every window
// shares, start-up, and the queue of work posted to the GUI thread.
#include "base/log.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/impl.hpp"

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <string_view>

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

// Posted work runs with input. An answer to a page runs with input too when
// it comes after a quiet moment, so that a page waiting for it is not held
// behind a frame; a flood of answers that outlasts its slice goes on below
// GTK's redraw (G_PRIORITY_HIGH_IDLE + 20), so that it never holds off
// painting and input.
constexpr WorkLane::Priorities kJobPriorities{.prompt = G_PRIORITY_DEFAULT, .backlog = G_PRIORITY_DEFAULT};
// GLib runs lower numbers first: the backlog's 100 + 30 = 130 comes after GTK's redraw at 120.
constexpr WorkLane::Priorities kReplyPriorities{.prompt = G_PRIORITY_DEFAULT, .backlog = G_PRIORITY_HIGH_IDLE + 30};

// The web view's folders hold the page's local storage (trusted senders,
// searches typed) and its caches: owner-only before WebKit creates anything
// in them, whatever the umask; a folder an older run made is narrowed too.
void make_owner_only(const std::filesystem::path& folder) {
    if (auto made = files::create_private_folder(folder); !made.ok()) {
        LW_WARN("{}", made.error().full());
        return;
    }
    std::error_code ec;
    // With replace the mode becomes exactly 0700, so a folder found at 0755 loses all access for
    // group and others. A failure is only logged, and start-up goes on.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) LW_WARN("Could not make {} private: {}", folder.string(), ec.message());
}

// Runs once, from on_startup, before any window exists. The folders must be narrowed before the
// data manager names them, and the context must be complete before start() opens windows on it.
void create_web_context(Shell::Impl& impl) {
    std::filesystem::path data = impl.self->app_data_dir();
    std::filesystem::path cache =
        std::filesystem::path(g_get_user_cache_dir()) / impl.config.context.identity.identifier;
    make_owner_only(data / "webview");
    make_owner_only(cache / "webview");
    // One persistent store for every window: local storage is shared.
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", (data / "webview").c_str(), "base-cache-directory",
                                        (cache / "webview").c_str(), nullptr);
    impl.web_context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, so the one from the constructor is given
    // up here.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(impl.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    impl.register_schemes();
    if (impl.config.automation) impl.allow_automation();
}

void load_default_icon(const Shell::Impl& impl) {
    auto png = impl.config.context.assets ? impl.config.context.assets->read("/icon.png") : std::nullopt;
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the full-size picture, which is therefore not released here. The scaled copy
    // is ours, and GTK takes its own reference to it before it is dropped.
    if (GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    } else if (!ok) {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

// GApplication emits "startup" only in the first instance and before "command-line", so the web
// context and the stored window states are in place when start() creates the windows.
void on_startup(GApplication*, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    create_web_context(*impl);
    load_default_icon(*impl);
    impl->window_states = load_window_states(impl->self->app_config_dir() / kWindowStateFile);
}

// Runs in the first instance for its own launch and for each later one. A remote launch has its
// arguments and working folder passed to on_second_instance and opens nothing here; the local one
// goes through start(). The value returned becomes the exit status of the launch that sent the
// command line.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (g_application_command_line_get_is_remote(command_line)) {
        gint count = 0;
        gchar** argv = g_application_command_line_get_arguments(command_line, &count);
        std::vector<std::string> arguments(argv, argv + count);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        LW_DEBUG("Second launch with {} arguments", arguments.size());
        if (impl->config.on_second_instance)
            impl->config.on_second_instance(*impl->self, std::move(arguments), cwd ? cwd : "");
        return 0;
    }
    if (!impl->started) impl->start();
    return impl->exit_status;
}

}  // namespace

namespace {

// Looks for a name such as renderD128; a card0 alone does not count. A folder that is missing or
// cannot be read sets ec, which ends the loop and answers false, the same as having no render
// node.
bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

}  // namespace

// A value already chosen decides alone: "1" gives true, while "0" or an empty text gives false
// even without a render node.
bool paint_on_cpu(const std::filesystem::path& dri, const char* chosen) {
    if (chosen != nullptr) return std::string_view(chosen) == "1";
    return !has_render_node(dri);
}

// Here the mere presence of either variable counts, whatever its value: even "0" leaves the
// environment as it was found.
bool composite_off(const std::filesystem::path& dri, const char* disabled, const char* forced) {
    if (disabled != nullptr || forced != nullptr) return false;
    return !has_render_node(dri);
}

// assets reads the config member, because cfg has been moved from by then. Members are initialised
// in the order of their declaration, so config must stay declared ahead of assets.
Shell::Impl::Impl(Shell* shell, ShellConfig cfg)
    : self(shell),
      config(std::move(cfg)),
      assets(config.context.assets, config.context.content_security_policy,
             {context::csp_hash(kPageBridgeScript), context::csp_hash(kRelayScript)}),
      jobs(kJobPriorities),
      replies(kReplyPriorities) {}

bool Shell::Impl::post(std::function<void()> job) { return jobs.post(std::move(job)); }

bool Shell::Impl::post_reply(std::function<void()> job) { return replies.post(std::move(job)); }

// Opens the configured windows, releases those waiting for readiness, then runs setup. A window
// that cannot be opened is logged and the rest still open; a failed setup sets exit status 1 and
// ends the main loop.
void Shell::Impl::start() {
    started = true;
    for (const context::WindowConfig& window : config.context.windows) {
        WindowOptions options{.label = window.label,
                              .page = window.page,
                              .title = window.title,
                              .width = window.width,
                              .height = window.height,
                              .min_width = window.min_width,
                              .min_height = window.min_height,
                              .resizable = window.resizable,
                              .visible = window.visible,
                              .focus = window.focus};
        if (auto created = create_window(options); !created.ok())
            LW_ERROR("Could not open the window {}: {}", window.label, created.error().full());
    }
    // Comes before setup, so wait_until_ready can return while setup is still running or about to
    // fail.
    set_ready();
    if (config.setup) {
        Result<void> setup = config.setup(*self);
        if (!setup.ok()) {
            LW_ERROR("Failed to setup app: {}", setup.error().full());
            exit_status = 1;
            g_application_quit(G_APPLICATION(application));
        }
    }
}

void Shell::Impl::set_ready() {
    {
        // The flag changes under the mutex so that a waiter between its test and its sleep cannot
        // miss the notification.
        std::lock_guard lock(ready_mutex);
        ready = true;
    }
    ready_changed.notify_all();
}

// ---- Shell ------------------------------------------------------------------

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(this, std::move(config))) {}

// Repeats the stops at the end of run(), in the same order, so that a Shell that never ran also
// stops its lanes before Impl is destroyed.
Shell::~Shell() {
    impl_->stop_intake();
    impl_->jobs.stop();
    impl_->replies.stop();
}

int Shell::run(const std::vector<std::string>& arguments) {
    impl_->gui_thread = std::this_thread::get_id();
    // The web processes take the program's environment; set before any starts.
    const std::string cpu_painting(kCpuPainting);
    // The variable is known to be unset here, so null is passed and the render node alone decides.
    if (std::getenv(cpu_painting.c_str()) == nullptr && paint_on_cpu("/dev/dri", nullptr)) {
        LW_INFO("No GPU render node: pages are painted on the CPU");
        ::setenv(cpu_painting.c_str(), "1", 0);
    }
    const std::string no_compositing(kNoCompositing);
    if (composite_off("/dev/dri", std::getenv(no_compositing.c_str()),
                      std::getenv(std::string(kForcedCompositing).c_str()))) {
        LW_INFO("No GPU render node: pages are painted without compositing");
        ::setenv(no_compositing.c_str(), "1", 0);
    }
    auto flags = GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE);
    const char* unique_under_automation = std::getenv(std::string(kAutomationSingleInstance).c_str());
    const bool beside_others =
        impl_->config.automation && !(unique_under_automation && std::string_view(unique_under_automation) == "1");
    // Under automation each launch is an instance of its own unless the variable holds "1";
    // without automation, single_instance decides. A non-unique application never hands its
    // arguments to another.
    if (beside_others || !impl_->config.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    impl_->application = gtk_application_new(impl_->config.context.identity.identifier.c_str(), flags);
    g_signal_connect(impl_->application, "startup", G_CALLBACK(&on_startup), impl_.get());
    g_signal_connect(impl_->application, "command-line", G_CALLBACK(&on_command_line), impl_.get());
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // The array ends in a null pointer that the count passed below leaves out: two arguments make
    // three entries and a count of 2.
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(impl_->application), int(arguments.size()), argv.data());
    impl_->stop_intake();
    impl_->jobs.stop();
    impl_->replies.stop();
    // A launch handed over to the first instance never started and opened no windows, so it must
    // not write window states.
    if (impl_->started) impl_->save_all_window_states();
    // Wakes waiters even when start() never ran; they then see started as false and get false.
    impl_->set_ready();
    return status != 0 ? status : impl_->exit_status;
}

// False means either that the limit passed or that run() ended without starting. True says nothing
// about whether setup succeeded.
bool Shell::wait_until_ready(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->ready_mutex);
    return impl_->ready_changed.wait_for(lock, limit, [&] { return impl_->ready; }) && impl_->started;
}

void Shell::quit() {
    // Posted rather than called at once, so any thread may ask and the quit itself runs on the GUI
    // thread.
    impl_->post([impl = impl_.get()] { g_application_quit(G_APPLICATION(impl->application)); });
}

bool Shell::post(std::function<void()> job) { return impl_->post(std::move(job)); }

bool Shell::on_gui_thread() const { return impl_->on_gui_thread(); }

std::filesystem::path Shell::app_config_dir() const {
    // The one rule for this folder, which the start-up sweep reads too.
    return paths::app_config_folder();
}

std::filesystem::path Shell::app_data_dir() const {
    return std::filesystem::path(g_get_user_data_dir()) / impl_->config.context.identity.identifier;
}

void Shell::enable_spell_checking(const std::vector<std::string>& languages) {
    // The job may run after the caller's list is gone, so it carries a copy, and the pointers in
    // names point into that copy. Before start-up has made the web context it does nothing.
    post([impl = impl_.get(), languages] {
        if (!impl->web_context) return;
        std::vector<const char*> names;
        for (const std::string& language : languages) names.push_back(language.c_str());
        names.push_back(nullptr);
        // An empty list leaves WebKit's language choice alone, but checking is still switched on
        // below.
        if (!languages.empty()) webkit_web_context_set_spell_checking_languages(impl->web_context, names.data());
        webkit_web_context_set_spell_checking_enabled(impl->web_context, TRUE);
    });
}

}  // namespace lw::shell
