// A click on a new-mail notification in the program's own shell, with a
// stand-in notification server (python3-dbusmock) on the session bus: with
// the main window open its page is handed the message; with it closed, the
// message opens in a window of its own.
#include "desktop/notifications.hpp"
#include "gui_harness.hpp"
#include "keyring_peer.hpp"
#include "lib/startup.hpp"
#include "log_recorder.hpp"
#include "notification_server.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lw::test {
namespace {

using J = nlohmann::json;

template <typename Done>
bool within(std::chrono::seconds limit, Done done) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !done())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

TEST(NotificationClicks, TheMainPageGetsTheMessageOrItOpensInAWindowOfItsOwn) {
    if (g_application_get_default() != nullptr) GTEST_SKIP() << "another shell runs in this process";
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // One account, so that its message can have a window.
    write_file(home / "config" / "larkwhistle" / "config.toml", "accounts = [\"acc\"]\n");
    write_file(home / "data" / "larkwhistle" / "accounts" / "acc" / "account.toml",
               "id = \"acc\"\nname = \"Work\"\nemail = \"acc@example.org\"\nprotocol = \"pop3\"\n"
               "[incoming]\nhost = \"127.0.0.1\"\nport = 1\nsecurity = \"none\"\nauth = \"password\"\n"
               "[outgoing]\nhost = \"127.0.0.1\"\nport = 1\nsecurity = \"none\"\nauth = \"password\"\n");
    KeyringPeer bus(KeyringPeer::Kind::BusOnly);
    bus.use_in_this_process();
    NotificationServer server(bus);
    LogRecorder log("larkwhistle_lib=info,warn");

    auto* shell = new shell::Shell(program_shell_config({"larkwhistle"}));
    std::atomic<bool> ended{false};
    std::thread runner([shell, &ended] {
        shell->run({"larkwhistle"});
        ended = true;
    });
    ASSERT_TRUE(shell->wait_until_ready(std::chrono::seconds(60)));
    ASSERT_TRUE(eventually(*shell, "main", "return !!document.querySelector('h1');"));
    ASSERT_TRUE(eventually(*shell, "main", R"(
        window.clicked = [];
        await window.__LARKWHISTLE__.listen('notification-clicked', (event) => window.clicked.push(event.payload));
        return true;)"));

    auto notified = shell->evaluate("main", "return await window.__LARKWHISTLE__.invoke('notify', "
                                            "{title: '1 new message', body: 'Ann', messageId: 'acc:INBOX:7'});");
    ASSERT_TRUE(notified.ok()) << notified.error().full();
    std::optional<std::uint32_t> id = desktop::notification_for_message("acc:INBOX:7");
    ASSERT_TRUE(id.has_value()) << ::testing::PrintToString(server.calls());
    const std::string click = "[<uint32 " + std::to_string(*id) + ">, <'default'>]";

    // The main window is open: its page opens the message, no window is added.
    server.emit("ActionInvoked", "us", click);
    EXPECT_TRUE(eventually(*shell, "main", "return window.clicked.length === 1;", std::chrono::seconds(15)));
    auto clicked = shell->evaluate("main", "return window.clicked;");
    ASSERT_TRUE(clicked.ok());
    EXPECT_EQ(J::parse(clicked->dump()), J({"acc:INBOX:7"}));
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});

    // With the main window gone (the search window keeps the program
    // running), the click opens the message's own window.
    ASSERT_TRUE(shell->evaluate("main", "return await window.__LARKWHISTLE__.invoke('open_search_window');").ok());
    ASSERT_TRUE(shell->destroy_window("main").ok());
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !shell->has_window("main"); }));
    server.emit("ActionInvoked", "us", click);
    const std::string label = "message-acc_3AINBOX_3A7";
    EXPECT_TRUE(within(std::chrono::seconds(15), [&] { return shell->has_window(label); }))
        << ::testing::PrintToString(shell->window_labels());
    if (shell->has_window(label)) {
        EXPECT_TRUE(eventually(*shell, label,
                               "return location.pathname === '/message/view' && "
                               "new URLSearchParams(location.search).get('id') === 'acc:INBOX:7';",
                               std::chrono::seconds(15)));
    }

    // The server closes the notification: it is forgotten, and a later click
    // on its id opens nothing more.
    server.emit("NotificationClosed", "uu", "[<uint32 " + std::to_string(*id) + ">, <uint32 2>]");
    EXPECT_TRUE(within(std::chrono::seconds(10),
                       [] { return !desktop::notification_for_message("acc:INBOX:7").has_value(); }));
    EXPECT_TRUE(log.starting_with("Could not open message").empty()) << ::testing::PrintToString(log.messages());
    shell->quit();
    runner.join();
}

}  // namespace
}  // namespace lw::test
