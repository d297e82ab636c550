/*
 * Keeps one real window shell running on a thread of its own for the GUI tests, and offers helpers
 * that run scripts in its windows. The first GuiShell::get sets up the home, the commands, the
 * pages and the test schemes, and only then starts the loop and waits for it. Tests then open a
 * window and question it through eval or eventually, while the scheme and launch handlers record
 * what reached them under a shared mutex. At the end remove_shell_home stops the loop before
 * deleting the home. Free helpers do the polling for other shells and run child programs with a
 * time limit.
 */
#include "gui_harness.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

namespace lw::test {
namespace {

// window.ready is a promise that GuiShell::open awaits, so events sent after that find both
// listeners in place. It resolves even without a bridge or when listening is refused; the refusal
// is then left in window.listenError.
const char* kTestScript = R"js(
window.received = [];
window.ready = (async () => {
  const shell = window.__LARKWHISTLE__;
  if (!shell) return;
  try {
    for (const name of ['ping', 'everyone']) {
      await shell.listen(name, (event) => window.received.push([name, event.payload]));
    }
  } catch (error) {
    window.listenError = String(error);
  }
})();
// Loads that no user started: an image and a scripted click, while the page loads.
if (location.search === '?autoload') {
  window.addEventListener('DOMContentLoaded', () => {
    const image = new Image();
    image.src = 'lwnav://localhost/image.png';
    document.body.append(image);
    document.getElementById('link').click();
  });
}
)js";

// Loaded ahead of the frame, so that the listener is there when the report comes. The foreign page
// also posts a plain string shaped like a command; the type check keeps that out of frameReports.
const char* kFrameHostScript = R"js(
window.frameReports = [];
window.addEventListener('message', (event) => {
  if (typeof event.data === 'object' && event.data && event.data.frameReport) window.frameReports.push(event.data.frameReport);
});
)js";

// A page of another origin, shown in a frame of a page of ours: it tries
// every road to the bridge and reports what it found.
const char* kForeignFrame = R"html(<!doctype html><html><body><script>
const report = {};
report.webkit = typeof window.webkit;
report.ownBridge = typeof window.__LARKWHISTLE__;
try { report.parentBridge = typeof parent.__LARKWHISTLE__; } catch (e) { report.parentBridge = 'blocked'; }
try {
  parent.document.dispatchEvent(new CustomEvent('larkwhistle-invoke', { detail: '1 {"cmd":"frame_probe","args":{}}' }));
  report.parentDocument = 'reached';
} catch (e) { report.parentDocument = 'blocked'; }
try { parent.postMessage('1 {"cmd":"frame_probe","args":{}}', '*'); } catch (e) {}
parent.postMessage({ frameReport: report }, '*');
</script></body></html>)html";

// `head` goes in as it stands, unescaped. The link points at lwnav, whose handler records each
// request it gets.
std::string page(const std::string& head) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Test page</title>" + head +
           "</head><body><a id=\"link\" href=\"lwnav://localhost/clicked\">link</a></body></html>";
}

}  // namespace

// Each test scheme is listed for the use the pages make of it: lwslow for fetches, lwnav for
// images, lwother for frames. Without its entry the web view would block the request before the
// handler saw it.
std::string GuiShell::test_policy() {
    return "default-src 'self' openlink: http://openlink.localhost; connect-src 'self' ipc: http://ipc.localhost "
           "lwslow:; img-src 'self' data: imgproxy: http://imgproxy.localhost lwnav:; style-src 'self' "
           "'unsafe-inline'; script-src 'self'; frame-src 'self' lwother:";
}

// Shared by the ShellLoop and its thread, so it lives on whichever of them goes first. The mutex
// guards `ended`.
struct ShellLoop::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
};

ShellLoop::ShellLoop(shell::Shell& shell, std::vector<std::string> arguments)
    : shell_(shell), state_(std::make_shared<State>()) {
    // Detached, so that a loop that never ends cannot hold up the test's end.
    std::thread([&shell, state = state_, arguments = std::move(arguments)] {
        // The shell is held by reference only and must outlive this call. `ended` turns true after
        // run has returned, not when quit is asked for.
        shell.run(arguments);
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->changed.notify_all();
    }).detach();
}

bool ShellLoop::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

// May be called again: once the loop has ended it returns true at once and asks for no second
// quit. False means the limit passed and the loop is still running. The check of `ended` before
// the wait covers a loop that ends in between.
bool ShellLoop::stop(std::chrono::seconds limit) {
    if (!ended()) shell_.quit();
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->ended; });
}

namespace {
// Lets remove_shell_home see whether a shell was ever made without making one, as get would. It is
// set after the constructor has finished, so it never points to a half-made shell.
std::atomic<GuiShell*> made_shell{nullptr};
}  // namespace

GuiShell& GuiShell::get() {
    static GuiShell* instance = [] {
        auto* made = new GuiShell();
        made_shell = made;
        return made;
    }();
    return *instance;
}

void remove_shell_home() {
    GuiShell* gui = made_shell.load();
    if (gui == nullptr) return;
    // Stopped first, so that the shell does not write into the folder while it is being removed.
    gui->loop_->stop();
    std::error_code ec;
    std::filesystem::remove_all(gui->home().path(), ec);
}

GuiShell::GuiShell() {
    // A home of our own: the web view's store, the window geometry and the log.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);

    commands_.add("echo", [](const ipc::Call& call) -> runtime::Task<Result<Json>> { co_return call.args(); });
    commands_.add("fail", [](const ipc::Call&) -> runtime::Task<Result<Json>> {
        co_return Error("disk is full").context("Failed to do the thing");
    });
    commands_.add("fail_coded", [](const ipc::Call&) -> runtime::Task<Result<Json>> {
        co_return Error::coded("diskFull", "The disk {disk} is full", {{"disk", "sda"}}).context("Failed to do the thing");
    });
    commands_.add("needs_key", [](const ipc::Call& call) -> runtime::Task<Result<Json>> {
        LW_CO_TRY(std::string id, call.arg<std::string>("accountId"));
        co_return Json(id);
    });
    // The foreign frame names this command in every attempt it makes, so the counter rises if one
    // of them gets through.
    commands_.add("frame_probe", [this](const ipc::Call&) -> runtime::Task<Result<Json>> {
        ++frame_probe_calls;
        co_return Json();
    });
    commands_.add_immediate("whoami", [](const ipc::Call& call) -> Result<Json> { return Json(call.window_label()); });

    shell::ShellConfig config;
    config.context = context::build_context();
    config.context.content_security_policy = test_policy();
    config.context.assets = std::make_shared<MapAssets>(std::map<std::string, std::string>{
        {"/index.html", page("<script src=\"/test.js\"></script>")},
        {"/test.js", kTestScript},
        {"/frame-host.html",
         page("<script src=\"/test.js\"></script><script src=\"/frame-host.js\"></script>") +
             "<iframe src=\"lwother://localhost/frame.html\"></iframe>"},
        {"/frame-host.js", kFrameHostScript},
        {"/inline.html", page("<script>window.ownInlineRan = true;</script><script src=\"/test.js\"></script>")},
        {"/assets/app-1234.css", "body { margin: 0 }"},
    });
    config.invoke = commands_.handler();
    config.schemes.push_back(shell::SchemeRegistration{
        "lwslow",
        [this](AppHandle& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
            std::thread([this, &app, request, responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Noted before the answer goes out, so that a test that has the answer also finds
                // the flag set. The thread answers 200 ms after the handler has returned, which is
                // why it holds copies of the request and the responder.
                slow_answered_off_gui = !app.on_gui_thread();
                responder->respond(SchemeResponse{200, "text/plain",
                                                  {{"Access-Control-Allow-Origin", "*"}},
                                                  "slow answer for " + request.path});
            }).detach();
        },
        false});
    config.schemes.push_back(shell::SchemeRegistration{
        "lwother",
        [](AppHandle&, SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
            responder->respond(SchemeResponse{200, "text/html", {}, kForeignFrame});
        },
        false});
    config.schemes.push_back(shell::SchemeRegistration{
        "lwnav",
        [this](AppHandle&, SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
            {
                // user_navigation tells a user's click from loads the page starts itself, such as
                // the image and scripted click of ?autoload. The lock is released before the
                // answer is sent.
                std::lock_guard lock(mutex);
                navigations.push_back(SchemeRecord{request.uri, request.user_navigation});
            }
            responder->respond(SchemeResponse{204, "text/plain", {}, ""});
        },
        true});
    config.on_second_instance = [this](AppHandle&, std::vector<std::string> arguments, std::string cwd) {
        std::lock_guard lock(mutex);
        second_launches.emplace_back(std::move(arguments), std::move(cwd));
    };
    // The tests open their windows themselves.
    config.context.windows.clear();
    config.context.windows.push_back(context::WindowConfig{.label = "main", .page = "index.html", .title = "Larkwhistle",
                                                           .width = 1200, .height = 800, .min_width = 800,
                                                           .min_height = 600});
    shell_ = std::make_unique<shell::Shell>(std::move(config));
    loop_ = std::make_unique<ShellLoop>(*shell_, std::vector<std::string>{"gui_tests"});
    if (!shell_->wait_until_ready(std::chrono::seconds(60))) throw std::runtime_error("the window shell did not start");
}

// A failed assertion returns from this method only, not from the calling test, which runs on with
// the failure recorded.
void GuiShell::open(const std::string& label, const std::string& page_path) {
    WindowOptions options;
    options.label = label;
    options.page = page_path;
    options.title = label;
    auto opened = shell_->open_window(options);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    // A script may run before the page's own has, so window.ready must exist before it can be
    // awaited.
    ASSERT_TRUE(eventually(label, "return document.readyState === 'complete' && !!window.ready;"));
    eval(label, "await window.ready; return true;");
}

nlohmann::json GuiShell::eval(const std::string& label, const std::string& body) {
    auto result = shell_->evaluate(label, body);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().full()) << "\nin: " << body;
    return result.ok() ? nlohmann::json::parse(result->dump()) : nlohmann::json();
}

// Only an answer of exactly true counts; a failed script, such as one for a window not there yet,
// means another try after 50 ms. With a limit of zero nothing is tried and the result is false.
bool GuiShell::eventually(const std::string& label, const std::string& body, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto result = shell_->evaluate(label, body);
        if (result.ok() && *result == Json(true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Returns the exit code, -2 if a signal ended the program, or -1 if it was killed at the limit.
// 126 can mean that the folder could not be entered, and 127 that the program could not be
// started.
int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                std::chrono::seconds limit) {
    pid_t child = fork();
    if (child == 0) {
        // _exit leaves out the exit handlers and buffered output the child copied from the test
        // process.
        if (chdir(folder.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // execv does not search PATH, and a relative program path is resolved from `folder`, as
        // chdir came first.
        execv(argv[0], argv.data());
        _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, SIGKILL);
    // Collects the killed child, so that no zombie is left behind.
    waitpid(child, nullptr, 0);
    return -1;
}

// The same polling for a shell that a test made itself, without GuiShell.
bool eventually(shell::Shell& shell, const std::string& label, const std::string& body, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto answer = shell.evaluate(label, body);
        if (answer.ok() && *answer == Json(true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace lw::test
