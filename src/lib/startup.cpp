#include "lib/startup.hpp"

#include "base/log.hpp"
#include "desktop/mailto.hpp"
#include "commands/remote_image.hpp"
#include "context/app_context.hpp"
#include "desktop/badge.hpp"
#include "desktop/compose_spare.hpp"
#include "desktop/menu.hpp"
#include "desktop/services.hpp"
#include "desktop/spellcheck.hpp"
#include "desktop/update_check.hpp"
#include "desktop/windows.hpp"
#include "i18n.hpp"
#include "app_state.hpp"
#include "lib/commands.hpp"
#include "desktop/links.hpp"
#include "logging.hpp"
#include "messages/outbox.hpp"
#include "paths.hpp"
#include "runtime.hpp"
#include "search/reindex.hpp"
#include "sync/idle.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace lw {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib";

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kContextExitStatus = 101;
constexpr auto kMailtoDelay = std::chrono::milliseconds(600);

// A second launch without a link brings the main window forward. Each step
// is tried even when the one before failed.
void bring_main_forward(AppHandle& app) {
    if (!app.has_window("main")) return;
    (void)app.show_window("main");
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& arguments) {
    if (auto link = desktop::mailto::from_arguments(arguments))
        desktop::mailto::deliver(app, *link);
    else
        bring_main_forward(app);
}

// Builds the application context on a thread with a large stack (the
// embedded tables are big); a failure ends the process with status 101.
context::AppContext build_context_on_large_stack() {
    struct Job {
        std::optional<context::AppContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStackSize);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            job->context = context::build_context();
        } catch (...) {
            job->failed = true;
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, &job) != 0) {
        pthread_attr_destroy(&attributes);
        std::fputs("Could not start the thread that builds the application context\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("The generated application context failed during creation\n", stderr);
        std::exit(kContextExitStatus);
    }
    return std::move(*job.context);
}

// Every account's new-mail watcher, started once the runtime runs.
runtime::Task<void> watch_every_account(AppHandle& app) {
    sync::idle::watch_all(app, app.state<AppState>());
    co_return;
}

// The start-up mailto: link waits for the main window to load first.
runtime::Task<void> deliver_later(AppHandle& app, std::string link) {
    co_await runtime::sleep(kMailtoDelay);
    desktop::mailto::deliver(app, link);
}

// Sends an earlier run left unfinished get their copies filed; their
// outbox entries leave the outbox.
runtime::Task<void> finish_earlier_sends(AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state) co_return;
    if (auto finished = co_await messages::outbox::finish_interrupted_sends(app, state); !finished.ok())
        LW_WARN("Could not finish the sends an earlier run left: {}", finished.error().full());
}

void apply_menu_language(AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state) return;
    auto config = state->storage.config.lock();
    if (!config.ok()) return;
    std::string locale = config->get().config.ui.locale;
    if (locale.empty()) return;
    i18n::set_locale(locale);
    LW_INFO("Menubar language: {}", i18n::locale());
}

void install_menu_bar(AppHandle& app) {
    auto menu = menu::build_menu(app);
    if (!menu.ok()) {
        LW_ERROR("Failed to create menu: {}", menu.error().full());
        return;
    }
    if (auto installed = app.set_app_menu(*menu); !installed.ok()) {
        LW_ERROR("Failed to set menu: {}", installed.error().full());
        return;
    }
    LW_INFO("Native menubar initialized");
}

// Set when the application state could not be built; the process then ends
// with status 1 once its windows have closed.
std::atomic<bool> setup_failed{false};

void close_every_window(AppHandle& app) {
    (void)app.post([&app] {
        for (const std::string& label : app.window_labels()) (void)app.destroy_window(label);
    });
}

}  // namespace

void StartupGate::open(AppHandle& app) {
    // Calls held so far go out in the order they came; a call that arrives
    // meanwhile joins the queue, so none overtakes an older one.
    for (;;) {
        std::deque<Invocation> batch;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) {
                open_ = true;
                return;
            }
            batch.swap(held_);
        }
        for (Invocation& invocation : batch) table_.dispatch(app, std::move(invocation));
    }
}

bool StartupGate::dispatch(AppHandle& app, Invocation invocation) {
    if (!table_.contains(invocation.command)) return false;
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            held_.push_back(std::move(invocation));
            return true;
        }
    }
    return table_.dispatch(app, std::move(invocation));
}

namespace {

Result<void> build_state(AppHandle& app) {
    auto built = runtime::block_on(AppState::build(AppFolders::from_environment()));
    if (!built.ok()) {
        LW_ERROR("Failed to initialize app state: {}", built.error().full());
        return std::move(built).error();
    }
    manage_state(app, *built);
    LW_INFO("Application state initialized");
    return {};
}

// An address book that could not be read was moved aside at start: the user
// hears of it once, from a dialog that waits on a thread of its own.
void tell_of_unreadable_address_book(AppHandle& app) {
    auto state = app.state<AppState>();
    if (!state) return;
    std::optional<std::string> notice;
    if (auto provider = state->contacts.lock(); provider.ok()) notice = provider->get().set_aside;
    if (!notice) return;
    std::thread([&app, text = std::move(*notice)] {
        set_thread_name("contacts notice");
        MessageDialogOptions options;
        options.title = "Address book";
        options.message = text;
        options.kind = MessageDialogOptions::Kind::Warning;
        options.parent = "main";
        (void)app.message_dialog(options);
    }).detach();
}

void start_background_work(AppHandle& app, const std::vector<std::string>& arguments) {
    // Never joined: it ends once the index holds the store.
    std::thread([&app] {
        set_thread_name("reindex");
        if (auto state = app.state<AppState>()) search::reindex_if_empty(state->storage, *state->search);
    }).detach();

    tell_of_unreadable_address_book(app);
    runtime::spawn(watch_every_account(app), "start-up new-mail watchers");
    if (auto state = app.state<AppState>())
        runtime::spawn(messages::outbox::sweep_unqueued_forwards(state), "start-up removal of forwards' files");
    runtime::spawn(finish_earlier_sends(app), "start-up unfinished sends");
    desktop::assert_badge_at_startup(app);

    if (auto link = desktop::mailto::from_arguments(arguments))
        runtime::spawn(deliver_later(app, *link), "start-up mailto link");
}

}  // namespace

void setup_in_background(AppHandle& app, const std::vector<std::string>& arguments,
                         std::shared_ptr<StartupGate> gate) {
    // The windows are open and load their pages while the state is built:
    // the GUI thread stays free to serve them and paint their first frame.
    // Their calls wait at the gate until the state is there.
    std::thread([&app, arguments, gate] {
        set_thread_name("setup");
        if (!build_state(app).ok()) {
            setup_failed = true;
            gate->open(app);
            close_every_window(app);
            return;
        }
        start_background_work(app, arguments);
        // Menus are changed only on the GUI thread. The held calls go out
        // only once the menu bar is there: no call ever meets a program
        // that is half set up, as when setup ran before the page loaded.
        (void)app.post([&app, gate] {
            spellcheck::enable_later(app, "main");
            apply_menu_language(app);
            install_menu_bar(app);
            gate->open(app);
        });
    }).detach();
}

void manage_state(AppHandle& app, const std::shared_ptr<AppState>& state) {
    app.manage<AppState>(state);
    // Views of the state's own members, with its lifetime.
    using Panes = Guarded<std::vector<InnerWindow>>;
    desktop::hand_in(app, desktop::DesktopServices{
                              .storage = std::shared_ptr<storage::StorageManager>(state, &state->storage),
                              .inner_windows = std::shared_ptr<Panes>(state, &state->inner_windows),
                          });
}

shell::ShellConfig program_shell_config(const std::vector<std::string>& arguments) {
    shell::ShellConfig config;
    config.context = build_context_on_large_stack();
    config.on_second_instance = [](AppHandle& app, std::vector<std::string> second, std::string) {
        on_second_instance(app, second);
    };
    auto gate = std::make_shared<StartupGate>(commands::table());
    config.setup = [arguments, gate](AppHandle& app) -> Result<void> {
        setup_in_background(app, arguments, gate);
        return {};
    };
    config.on_page_load = [](AppHandle& app, const std::string& label) {
        if (label == windows::kMain) compose_spare::prepare_later(app);
    };
    config.on_menu = [](AppHandle& app, const std::string& id, const std::string& label) {
        menu::handle_menu_event(app, id, label);
    };
    config.on_window_event = [](AppHandle& app, const std::string& label, shell::WindowEvent event) {
        if (event == shell::WindowEvent::CloseRefused) windows::report_close_answer(label, false);
        if (event != shell::WindowEvent::Destroyed) return;
        windows::report_close_answer(label, true);
        // The composer made ahead of time holds nothing and goes with the
        // main window. The next one is made once a composer has closed: made
        // while one is open, its page's start would hold up the typing in
        // it, which shares its web process.
        if (label == windows::kMain) compose_spare::drop(app);
        else if (windows::is_compose(label) && label != compose_spare::kSpareLabel) compose_spare::prepare_later(app);
        // After the shell has let the window go.
        (void)app.post([&app, label] {
            if (app.window_labels().empty()) return;
            if (auto rebuilt = menu::refresh_menu_excluding(app, label); !rebuilt.ok())
                LW_WARN("Could not rebuild the Window menu: {}", rebuilt.error().full());
        });
    };
    config.invoke = [gate](AppHandle& app, Invocation invocation) { return gate->dispatch(app, std::move(invocation)); };
    config.link_menu = [](const std::string& link_uri) -> std::optional<std::pair<std::string, std::string>> {
        auto address = desktop::links::address_behind(link_uri);
        if (!address) return std::nullopt;
        return std::pair{std::move(*address), i18n::t("copyLinkLocation")};
    };
    // Links clicked in a shown message.
    config.schemes.push_back(shell::SchemeRegistration{"openlink", desktop::links::handle_link_request, true});
    config.schemes.push_back(
        shell::SchemeRegistration{"imgproxy", commands::remote_image::handle_image_request, false});
    config.automation = std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(),
                                  shell::kAutomationSwitch) != arguments.end();
    desktop::update::set_automation(config.automation);
    const char* spare = std::getenv(compose_spare::kAutomationSpare.data());
    compose_spare::set_enabled(!config.automation || (spare != nullptr && std::string_view(spare) == "1"));
    return config;
}

int run(int argc, char** argv, const ShellRunner& run_shell) {
    // The guard is kept for the whole process: the writer thread must outlive every log call.
    static std::optional<logging::WriterGuard> log_guard = logging::start(paths::data_folder());
    LW_INFO("Starting Larkwhistle...");

    std::vector<std::string> arguments(argv, argv + argc);
    int status = run_shell(program_shell_config(arguments), arguments);
    return setup_failed ? 1 : status;
}

}  // namespace lw
