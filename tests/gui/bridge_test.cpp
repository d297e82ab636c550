// The page-to-back-end bridge, events, schemes, the policy header, the
// permission check and the shared store, in the real shell.
#include "context/asset_server.hpp"
#include "gui_harness.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/gtk_util.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace lw::test {
namespace {

using J = nlohmann::json;

// A call from the page: its outcome as {ok, value} or {ok: false, error}.
std::string call(const std::string& command, const std::string& args_js) {
    // The command is dumped as JSON, which gives a quoted and escaped script string, while
    // `args_js` is pasted in as script source, so a case can also pass `undefined`. An undefined
    // result becomes null, because JSON would otherwise drop the `value` key. String(error) reads
    // the same for a rejection with a plain text and for one with an Error.
    return "try { const value = await window.__LARKWHISTLE__.invoke(" + J(command).dump() + ", " + args_js +
           "); return { ok: true, value: value === undefined ? null : value }; }"
           " catch (error) { return { ok: false, error: String(error) }; }";
}

TEST(Bridge, CommandsAnswerWithTheirResultOrTheirErrorText) {
    auto& gui = GuiShell::get();
    gui.open("compose-2");
    struct Case {
        std::string command;
        std::string args;
        J expected;
    };
    // The é has to survive the way to the back end and back. `Echo` fails where `echo` answers, so
    // command names are matched by case. `needs_key` is called without its argument, and the error
    // names both the key and the command.
    const Case cases[] = {
        {"echo", R"({ text: 'héllo', n: [1, 2, { deep: true }] })",
         J{{"ok", true}, {"value", {{"text", "héllo"}, {"n", {1, 2, {{"deep", true}}}}}}}},
        {"whoami", "undefined", J{{"ok", true}, {"value", "compose-2"}}},
        {"fail", "{}", J{{"ok", false}, {"error", "Failed to do the thing: disk is full"}}},
        {"get_messages", "{}", J{{"ok", false}, {"error", "Command get_messages not found"}}},
        {"Echo", "{}", J{{"ok", false}, {"error", "Command Echo not found"}}},
        {"needs_key", "{}",
         J{{"ok", false},
              {"error",
               "invalid args `accountId` for command `needs_key`: command needs_key missing required key accountId"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(gui.eval("compose-2", call(c.command, c.args)), c.expected) << c.command;
}

// A failure with a stable name rejects with an Error that reads as the
// failure's text and carries the name, its values and the contexts before it.
TEST(Bridge, ACodedFailureCarriesItsNameBesideItsText) {
    auto& gui = GuiShell::get();
    gui.open("compose-4");
    J seen = gui.eval("compose-4", R"(
        try { await window.__LARKWHISTLE__.invoke('fail_coded', {}); return null; }
        catch (error) {
          return { isError: error instanceof Error, text: String(error), message: error.message, code: error.code,
                   args: error.args, before: error.before, template: `${error}` };
        })");
    // `before` is the leading part of the text: "Failed to do the thing: " followed by "The disk
    // sda is full" gives the whole message, and the value sda also stands by itself in `args`.
    EXPECT_EQ(seen, J::parse(R"({"isError": true, "text": "Failed to do the thing: The disk sda is full",
        "message": "Failed to do the thing: The disk sda is full", "code": "diskFull", "args": {"disk": "sda"},
        "before": "Failed to do the thing: ", "template": "Failed to do the thing: The disk sda is full"})"));
    // A failure without a name is its text, as before.
    EXPECT_EQ(gui.eval("compose-4", R"(
        try { await window.__LARKWHISTLE__.invoke('fail', {}); return null; }
        catch (error) { return typeof error; })"), J("string"));
}

TEST(Bridge, ACallNestedTooDeeplyIsRefusedAndTheProgramGoesOn) {
    auto& gui = GuiShell::get();
    gui.open("compose-6");
    // Sent as the relay receives it: the page's own serialiser is no guard.
    J refused = gui.eval("compose-6", R"(
        const text = '{"cmd":"echo","args":{"v":' + '['.repeat(60000) + ']'.repeat(60000) + '}}';
        return await new Promise((resolve) => {
          document.addEventListener('larkwhistle-reply', (event) => {
            if (event.detail.startsWith('deep ')) resolve(event.detail);
          });
          document.dispatchEvent(new CustomEvent('larkwhistle-invoke', { detail: 'deep ' + text }));
        });)");
    // The reply starts with the id the call was sent under, `deep`, then 0 and the error text. The
    // listener in the page picks its reply by that id. The 60000 nested arrays are far beyond the
    // limit of 32.
    EXPECT_EQ(refused, J("deep 0 Malformed call: nested deeper than 32 levels"));
    // Three nested arrays are within the limit, and the same window answers them, so the refused
    // call left its bridge working.
    EXPECT_EQ(gui.eval("compose-6", call("echo", "{ v: [[[1]]] }")), J::parse(R"({"ok": true, "value": {"v": [[[1]]]}})"));
}

TEST(Bridge, ManyCallsInFlightAreEachAnsweredOnce) {
    auto& gui = GuiShell::get();
    gui.open("compose-3");
    // `echo` returns its arguments, so answer i must carry the number i. Promise.all keeps the
    // order of the calls whatever order the replies come in, so a reply given to the wrong call
    // shows as a mismatch, and a lost one leaves the promise pending.
    J result = gui.eval("compose-3", R"(
        const calls = [];
        for (let i = 0; i < 500; i++) calls.push(window.__LARKWHISTLE__.invoke('echo', { i }));
        const answers = await Promise.all(calls);
        return answers.every((answer, i) => answer.i === i);)");
    EXPECT_EQ(result, J(true));
}

// A reply or responder may end on a worker thread; what it holds of the web
// engine (the script context of a call, the request of a scheme) is let go on
// the GUI thread all the same.
TEST(Bridge, AReferenceDroppedOnAWorkerThreadIsLetGoOnTheGuiThread) {
    AppHandle& app = GuiShell::get().shell();
    // The counters are atomic because the weak notify may run on the worker or on the GUI thread
    // while the test thread reads them.
    struct Seen {
        AppHandle* app;
        std::atomic<int> gone{0};
        std::atomic<int> gone_on_gui{0};
    } seen{&app};
    auto watched = [&seen] {
        GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
        // A weak notify runs on the thread that drops the last reference, while the object is
        // being disposed of. Asking for the current thread inside it therefore tells where the
        // object was let go.
        g_object_weak_ref(
            object,
            +[](gpointer data, GObject*) {
                auto* s = static_cast<Seen*>(data);
                if (s->app->on_gui_thread()) ++s->gone_on_gui;
                // `gone` is raised last. Once the waiting loop below sees the full count in it,
                // `gone_on_gui` is final too, and the two can be compared.
                ++s->gone;
            },
            &seen);
        // The reference made by g_object_new has to be the only one. With another left over, the
        // object would outlive the release and its notify would not run.
        return shell::GRef<GObject>(object);
    };
    constexpr int kDroppedElsewhere = 50;
    // The join only shows that the 50 release calls have returned. The objects themselves may go
    // later, on the GUI thread, which is why the test polls further down.
    std::thread([&] {
        for (int i = 0; i < kDroppedElsewhere; ++i) shell::release_on_gui_thread(app, watched());
    }).join();
    // On the GUI thread itself the reference goes at once.
    std::promise<int> at_once;
    app.post([&] {
        // Releases handed over by the worker may have run before this point or may still be
        // waiting, so the absolute count says nothing. This function occupies the GUI thread, so
        // the difference covers its own object alone: with 50 before and 51 after, it is 1.
        const int before = seen.gone_on_gui;
        shell::release_on_gui_thread(app, watched());
        at_once.set_value(seen.gone_on_gui - before);
    });
    // Waiting for the answer also keeps `seen` and `at_once`, which the posted function holds by
    // reference, alive until it has used them.
    EXPECT_EQ(at_once.get_future().get(), 1);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.gone < kDroppedElsewhere + 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 50 objects dropped on the worker and one on the GUI thread make 51, and both counts must
    // reach it. An object let go on the worker would raise only the first.
    EXPECT_EQ(seen.gone.load(), kDroppedElsewhere + 1);
    EXPECT_EQ(seen.gone_on_gui.load(), kDroppedElsewhere + 1);
}

// An argument list handed to a function of a page (an event and its
// payload, a new label) goes once the call is made: WebKit never takes a
// floating one, and each event delivered kept its payload for good.
TEST(Bridge, TheArgumentsOfACallIntoAPageAreLetGo) {
    AppHandle& app = GuiShell::get().shell();
    constexpr int kCalls = 20;
    std::atomic<int> freed{0};
    // What the destroy notify gets as its single pointer: the counter to raise and the copied
    // bytes to free.
    struct Held {
        std::atomic<int>* freed;
        gpointer data;
    };
    std::promise<GtkWidget*> made;
    app.post([&] {
        // A new widget starts with a floating reference. Sinking it makes the test an owner of the
        // view, which stays alive until the unref posted at the end.
        GtkWidget* view = g_object_ref_sink(webkit_web_view_new());
        for (int i = 0; i < kCalls; ++i) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string("a payload"));
            // This list serves only as the source of the serialised bytes. It is sunk so that it
            // has an owner, and the unref below ends it.
            GVariant* built = g_variant_ref_sink(g_variant_builder_end(&builder));
            // The same list over bytes that say when they go: with the list alone.
            auto* held = new Held{&freed, g_memdup2(g_variant_get_data(built), g_variant_get_size(built))};
            // The list is built over the copied bytes, and GLib calls the notify when it no longer
            // needs them. The list is handed on still floating: unless the callee sinks and drops
            // it, the notify does not run and `freed` stays short.
            GVariant* arguments = g_variant_new_from_data(
                G_VARIANT_TYPE_VARDICT, held->data, g_variant_get_size(built), TRUE,
                +[](gpointer data) {
                    // Each part goes the way it was made: g_free for the g_memdup2 copy, delete
                    // for the Held. The counter is reached through `h`, so it is raised before `h`
                    // is deleted.
                    auto* h = static_cast<Held*>(data);
                    g_free(h->data);
                    ++*h->freed;
                    delete h;
                },
                held);
            g_variant_unref(built);
            // The script reads `payload` by name, which is the one key put into the dictionary
            // above.
            shell::call_page_function(WEBKIT_WEB_VIEW(view), "return payload;", arguments);
        }
        // The view is handed over only after the loop, so the test thread starts its wait once all
        // 20 calls have been made.
        made.set_value(view);
    });
    GtkWidget* view = made.get_future().get();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The lists may be let go after the calls have returned, so the count is polled for up to 10
    // s. A list that is kept leaves it under 20, and the check below fails.
    while (freed < kCalls && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(freed.load(), kCalls);
    // GTK objects belong to the GUI thread, so the last reference of the test is dropped there.
    // The pointer is captured by value because the test may have returned before this runs.
    app.post([view] { g_object_unref(view); });
}

TEST(Bridge, ShellOperationsOutsideTheWindowsSetAreRefused) {
    auto& gui = GuiShell::get();
    gui.open("main-ish");  // matches none of the window patterns
    gui.open("settings");
    struct Case {
        std::string label;
        std::string command;
        J expected;
    };
    // The cases keep two refusals apart. `set_focus` is not granted to this window and is stopped
    // by the permission check. `plugin:tray|new` passes that check and fails only because the
    // shell has no such operation. `title` is granted to settings, yet refused to main-ish, so the
    // window's label decides.
    const Case cases[] = {
        {"settings", "plugin:window|set_focus",
         J{{"ok", false}, {"error", "Command plugin:window|set_focus not allowed by ACL"}}},
        {"settings", "plugin:webview|create_webview_window",
         J{{"ok", false}, {"error", "Command plugin:webview|create_webview_window not allowed by ACL"}}},
        {"settings", "plugin:opener|open_url",
         J{{"ok", false}, {"error", "Command plugin:opener|open_url not allowed by ACL"}}},
        {"settings", "plugin:window|title", J{{"ok", true}, {"value", "settings"}}},
        {"settings", "plugin:app|version", J{{"ok", true}, {"value", "1.0.1"}}},
        {"settings", "plugin:tray|new", J{{"ok", false}, {"error", "The window shell does not provide plugin:tray|new"}}},
        {"main-ish", "plugin:window|title",
         J{{"ok", false}, {"error", "Command plugin:window|title not allowed by ACL"}}},
        // The program's own commands are open to every window.
        {"main-ish", "whoami", J{{"ok", true}, {"value", "main-ish"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(gui.eval(c.label, call(c.command, "{}")), c.expected) << c.command;
}

TEST(Bridge, ShellOperationsAnswerOrNameWhatIsWrong) {
    auto& gui = GuiShell::get();
    gui.open("source-ops");
    auto invalid = [](const std::string& key, const std::string& command) {
        return J{{"ok", false},
                 {"error", "invalid args `" + key + "` for command `" + command + "`: expected a text"}};
    };
    struct Case {
        std::string command;
        std::string args;
        J expected;
    };
    // In the first case `..` takes back `b` and the number 5 leaves no trace, so a, b, ../c gives
    // a/c. The extension is the part after the last dot: gz, not tar.gz. A missing argument, one
    // of another type and an empty event name all get the same "expected a text", even where a
    // list was wanted, as for `paths`.
    const Case cases[] = {
        {"plugin:path|join", "{ paths: ['a', 'b', '../c', 5] }", J{{"ok", true}, {"value", "a/c"}}},
        {"plugin:path|extname", "{ path: '/x/y.tar.gz' }", J{{"ok", true}, {"value", "gz"}}},
        {"plugin:path|basename", "{}", invalid("path", "plugin:path|basename")},
        {"plugin:path|join", "{ paths: 'a' }", invalid("paths", "plugin:path|join")},
        {"plugin:event|listen", "{ event: '' }", invalid("event", "plugin:event|listen")},
        {"plugin:event|emit_to", "{ event: 'x' }", invalid("target", "plugin:event|emit_to")},
        {"plugin:window|set_title", "{ title: 7 }", invalid("title", "plugin:window|set_title")},
        {"plugin:window|is_closable", "{}", J{{"ok", true}, {"value", true}}},
        {"plugin:app|supports_multiple_windows", "{}", J{{"ok", true}, {"value", true}}},
        // Granted, but no part of the shell answers it.
        {"plugin:path|resolve", "{ path: 'x' }",
         J{{"ok", false}, {"error", "The window shell does not provide plugin:path|resolve"}}},
        // Arguments of the wrong kind end the call, not the program.
        {"plugin:dialog|message", "{ title: 5 }",
         J{{"ok", false}, {"error", "Command plugin:dialog|message failed with an internal error"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gui.eval("source-ops", call(c.command, c.args)), c.expected) << c.command;
    // Windows of other tests may still be open in the shared shell, so the list is searched for
    // two labels and not compared as a whole.
    EXPECT_EQ(gui.eval("source-ops", "const labels = await window.__LARKWHISTLE__.invoke('plugin:window|get_all_windows');"
                                     " return labels.includes('main') && labels.includes('source-ops');"),
              J(true));
}

TEST(Bridge, EventsReachOneWindowOrAll) {
    auto& gui = GuiShell::get();
    gui.open("message-a");
    gui.open("message-b");
    gui.shell().emit_to("message-a", "ping", J{{"n", 1}});
    // The payload holds a closing script tag and both kinds of quote, which would end a script or
    // a string early if it were put into page source unescaped.
    gui.shell().emit("everyone", J::array({"x", "</script>\"'"}));
    // Pages emit to all windows too.
    gui.eval("message-b", "await window.__LARKWHISTLE__.emit('everyone', 'from b'); return true;");
    const char* arrived = "return window.received.length >= 2 && window.received.some(r => r[1] === 'from b');";
    // Waiting for the page's own event covers the back end's earlier one as well: message-b should
    // hold two entries and message-a three, since `ping` went to message-a alone.
    ASSERT_TRUE(gui.eventually("message-b", arrived));
    ASSERT_TRUE(gui.eventually("message-a", "return window.received.length >= 3;"));
    // The whole list is compared, so an event that is doubled, out of order or sent to the wrong
    // window fails the test.
    EXPECT_EQ(gui.eval("message-a", "return window.received;"),
              J::parse(R"([["ping",{"n":1}],["everyone",["x","</script>\"'"]],["everyone","from b"]])"));
    EXPECT_EQ(gui.eval("message-b", "return window.received;"),
              J::parse(R"([["everyone",["x","</script>\"'"]],["everyone","from b"]])"));
}

TEST(Schemes, AnswerGivenLaterFromAnotherThreadArrives) {
    auto& gui = GuiShell::get();
    gui.open("search");
    // The page takes the time itself, so an answer given at once would turn `waited` false. The
    // text repeats the path of the address, which shows that the request reached the handler
    // whole.
    J result = gui.eval("search", R"(
        const started = performance.now();
        const response = await fetch('lwslow://localhost/some/path');
        return { status: response.status, text: await response.text(), waited: performance.now() - started >= 190 };)");
    EXPECT_EQ(result, J({{"status", 200}, {"text", "slow answer for /some/path"}, {"waited", true}}));
    EXPECT_TRUE(gui.slow_answered_off_gui.load());
}

TEST(Schemes, OnlyALinkTheUserClickedCountsAsTheirNavigation) {
    auto& gui = GuiShell::get();
    // Polls for at most 200 times 25 ms, which is 5 s, and returns a copy of the first record with
    // this address. The inner block ends the lock before each sleep, so that new records can be
    // added.
    auto record_of = [&](const std::string& uri) -> std::optional<SchemeRecord> {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(gui.mutex);
                for (const auto& record : gui.navigations)
                    if (record.uri == uri) return record;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return std::nullopt;
    };
    // An image load and a scripted click while the page loads: neither is the user's.
    gui.open("source-1", "/index.html?autoload");
    auto image = record_of("lwnav://localhost/image.png");
    auto scripted = record_of("lwnav://localhost/clicked");
    // Both records must have arrived before they are read: an empty optional here means that the
    // request was not seen in time.
    ASSERT_TRUE(image && scripted);
    EXPECT_FALSE(image->user_navigation);
    EXPECT_FALSE(scripted->user_navigation);
    // Script run by the embedding API counts as the user's own action, like a real click.
    {
        // The scripted click has left a record with the same address, and `record_of` returns the
        // first match. Without the clearing, the check below would read that old record, whose
        // `user_navigation` is false.
        std::lock_guard lock(gui.mutex);
        gui.navigations.clear();
    }
    gui.eval("source-1", "document.getElementById('link').click(); return true;");
    auto clicked = record_of("lwnav://localhost/clicked");
    ASSERT_TRUE(clicked);
    EXPECT_TRUE(clicked->user_navigation);
    // The page stayed where it was.
    EXPECT_EQ(gui.eval("source-1", "return location.pathname;"), J("/index.html"));
}

// The policy a page runs under, as the web view read it from the response
// header, reported by the violation an added inline script causes.
const char* kPolicyProbe = R"(
    const seen = new Promise((resolve) =>
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.originalPolicy), { once: true }));
    const script = document.createElement('script');
    script.textContent = 'window.addedInlineRan = true;';
    document.body.append(script);
    return { policy: await seen, ran: window.addedInlineRan === true };)";

TEST(Pages, EveryHtmlResponseCarriesThePolicyWithTheShellsHashes) {
    auto& gui = GuiShell::get();
    // A query, a path that does not exist and the page's plain name are all answered with HTML,
    // and each answer must carry the same policy.
    const std::pair<const char*, const char*> pages[] = {
        {"message-csp-1", "/"},
        {"message-csp-2", "/compose?standalone=true"},
        {"message-csp-3", "/no/such/page"},
        {"message-csp-4", "/index.html"},
    };
    // The expected text is the test policy completed with the hashes of the two scripts the shell
    // adds to a page. The comparison is by exact text, so the order of the hashes counts.
    const std::string expected = context::complete_policy(
        GuiShell::test_policy(), {context::csp_hash(shell::kPageBridgeScript), context::csp_hash(shell::kRelayScript)});
    for (const auto& [label, path] : pages) {
        gui.open(label, path);
        // The probe waits for the violation that its own script causes. Under a policy that let
        // the script run no violation would come, and the probe would not finish.
        EXPECT_EQ(gui.eval(label, kPolicyProbe), J({{"policy", expected}, {"ran", false}})) << path;
    }
    // Files that are not pages come as themselves, with their own type.
    J result = gui.eval("message-csp-1", R"(
        const response = await fetch('/assets/app-1234.css');
        return await response.text();)");
    EXPECT_EQ(result, J("body { margin: 0 }"));
}

TEST(Pages, PolicyAdmitsThePagesOwnInlineScriptButNoneAddedLater) {
    auto& gui = GuiShell::get();
    gui.open("message-inline", "/inline.html");
    // Violations are reported by an event that comes after the script was added, hence the wait of
    // 100 ms. The prefix `script-src` also matches `script-src-elem`. The width of 123 shows that
    // an inline style attribute still takes effect while the added script does not run.
    J result = gui.eval("message-inline", R"(
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        const script = document.createElement('script');
        script.textContent = 'window.addedInlineRan = true;';
        document.body.append(script);
        await new Promise((resolve) => setTimeout(resolve, 100));
        const styled = document.createElement('div');
        styled.setAttribute('style', 'width: 123px');
        document.body.append(styled);
        return { own: window.ownInlineRan === true, added: window.addedInlineRan === true,
                 violated: violations.some((d) => d.startsWith('script-src')), styleWidth: styled.offsetWidth };)");
    EXPECT_EQ(result, J({{"own", true}, {"added", false}, {"violated", true}, {"styleWidth", 123}}));
}

TEST(Pages, LocalStorageIsSharedBetweenWindows) {
    auto& gui = GuiShell::get();
    gui.open("compose");
    gui.open("message-reader");
    // The listener has to be in place before the other window writes: storage events are not
    // repeated for late listeners, and they go to the other documents of the origin, not to the
    // one that wrote.
    gui.eval("message-reader", R"(
        window.storageNotices = [];
        window.addEventListener('storage', (e) => window.storageNotices.push([e.key, e.newValue]));
        return true;)");
    gui.eval("compose", "localStorage.setItem('pendingCompose', JSON.stringify({ to: 'a@example.org' })); return true;");
    // Another window sees the value once the store has passed it on.
    EXPECT_TRUE(gui.eventually("message-reader",
                               "return JSON.parse(localStorage.getItem('pendingCompose'))?.to === 'a@example.org';"));
    // The value and the notice are awaited separately, as the one being readable does not prove
    // that the event has been delivered.
    EXPECT_TRUE(gui.eventually("message-reader",
                               "return window.storageNotices.some(n => n[0] === 'pendingCompose');"));
}

TEST(Pages, AFrameOfAnotherOriginCannotReachTheBridge) {
    auto& gui = GuiShell::get();
    gui.open("message-frame", "/frame-host.html");
    ASSERT_TRUE(gui.eventually("message-frame", "return window.frameReports.length > 0;"));
    // The first two entries are what the frame finds in its own window, the last two what it meets
    // when it reaches for its parent.
    EXPECT_EQ(gui.eval("message-frame", "return window.frameReports[0];"),
              J({{"webkit", "undefined"},
                    {"ownBridge", "undefined"},
                    {"parentBridge", "blocked"},
                    {"parentDocument", "blocked"}}));
    // The top page's own bridge still works, and nothing the frame sent arrived.
    EXPECT_EQ(gui.eval("message-frame", call("whoami", "{}")), J({{"ok", true}, {"value", "message-frame"}}));
    // A call from the frame could arrive late, and its absence cannot be polled for, so the
    // counter is read after a fixed wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gui.frame_probe_calls.load(), 0);
}

}  // namespace
}  // namespace lw::test
