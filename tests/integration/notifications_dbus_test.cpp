// Notifications the front end asks for, shown through a stand-in desktop
// notification server on a private session bus. Each test runs in a
// process of its own, so each sees the bus it sets up first.
#include "app_twin.hpp"
#include "desktop/launcher.hpp"
#include "desktop/notifications.hpp"
#include "keyring_peer.hpp"
#include "log_recorder.hpp"
#include "notification_server.hpp"
#include "stored_messages.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace lw::desktop {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The constructor body runs after bus_, home_ and twin_ are built, so the twin exists before the
// process is pointed at the private bus. The tests send their first notification later still, when
// both are in place.
class NotificationsTest : public ::testing::Test {
protected:
    // The machine running the tests may itself be on Cinnamon, so its desktop name is dropped
    // here. The one fixture test that needs Cinnamon sets the variable again.
    NotificationsTest() {
        ::unsetenv("XDG_CURRENT_DESKTOP");
        bus_.use_in_this_process();
    }
    // Hands back the command's Result unopened. Tests that expect success dereference it and
    // compare with Json(), the JSON null a command without an answer gives.
    Result<Json> invoke(std::string name, Json args = Json::object()) {
        return twin_.invoke(std::move(name), std::move(args));
    }

    // Order matters: twin_ is constructed from home_, and destruction runs in reverse, so the twin
    // goes before its directory and the bus goes last.
    test::KeyringPeer bus_{test::KeyringPeer::Kind::BusOnly};
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(NotificationsTest, NewMailReplacesTheLastNoticeAndTheServerIsDescribedOnce) {
    // The server must be on the bus before the first notify, because that command is also the one
    // that asks the server to describe itself.
    test::NotificationServer server(bus_);
    test::LogRecorder log;
    ASSERT_EQ(*invoke("notify", {{"title", "2 new messages"}, {"body", "Ann <ann@example.test> & Bob"},
                                 {"messageId", "acc:INBOX:7"}}),
              Json());
    // A null messageId stands for a notice that announces no message. It still counts as new mail
    // and so replaces the previous notice.
    ASSERT_EQ(*invoke("notify", {{"title", "1 new message"}, {"body", "Carol"}, {"messageId", nullptr}}), Json());

    auto calls = server.calls();
    // Three calls for two notifications: one GetServerInformation ahead of the first, then one
    // Notify each. The assertion is fatal because the lines below index into the vector.
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "GetServerInformation");
    // The arguments follow the freedesktop Notify order: application, id to replace (0 for none),
    // icon, summary, body, actions, hints, timeout (-1 leaves it to the server). The body is read
    // as markup, so "<", ">" and "&" must arrive as entities or the address would be taken for a
    // tag.
    EXPECT_EQ(calls[1],
              "Notify \"Larkwhistle\" 0 \"larkwhistle\" \"2 new messages\" \"Ann &lt;ann@example.test&gt; &amp; Bob\" "
              "[\"default\", \"Open\"] {\"urgency\": 1, \"resident\": True, \"desktop-entry\": "
              "\"Larkwhistle\", \"category\": \"email.arrived\"} -1");
    // The second takes the place of the first (the stand-in numbers from 1).
    EXPECT_THAT(calls[2], StartsWith("Notify \"Larkwhistle\" 1 \"larkwhistle\" \"1 new message\" \"Carol\""));

    // Comparing with a whole one-element vector also proves that the second notification did not
    // log the description again.
    EXPECT_EQ(log.starting_with("Notifications are handled by"),
              std::vector<std::string>{"Notifications are handled by mock-notify 1.0 from test vendor (spec 1.1)"});
    // Both lines carry id 1, since a replacing notification keeps the id of the one it replaces.
    EXPECT_EQ(log.starting_with("Desktop accepted notification"),
              (std::vector<std::string>{"Desktop accepted notification 1 (2 new messages)",
                                        "Desktop accepted notification 1 (1 new message)"}));
    // The notice now announces no message.
    auto list = sent_notifications().lock();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->get(), (std::vector<SentNotification>{{1, std::nullopt}}));
}

TEST_F(NotificationsTest, TestNotificationsNeitherReplaceNorNameTheAppTheSecondTime) {
    test::NotificationServer server(bus_);
    ASSERT_EQ(*invoke("notify", {{"title", "new"}, {"body", "mail"}, {"messageId", "acc:INBOX:1"}}), Json());
    ASSERT_EQ(*invoke("send_test_notification"), Json());
    ASSERT_EQ(*invoke("notify", {{"title", "newer"}, {"body", "mail"}, {"messageId", "acc:INBOX:2"}}), Json());

    auto calls = server.calls();
    // One GetServerInformation, one new-mail notice, two from the test command and one more
    // new-mail notice make five.
    ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
    // The id to replace is 0 although new mail already holds id 1, so a test notification leaves a
    // real notice standing.
    EXPECT_THAT(calls[2], StartsWith("Notify \"Larkwhistle\" 0 \"larkwhistle\" \"Larkwhistle test 1 of 2\" "
                                     "\"Sent exactly the way new mail is.\""));
    EXPECT_THAT(calls[2], HasSubstr("\"desktop-entry\": \"Larkwhistle\""));
    // Compared whole to show what is absent: the desktop-entry and category hints. The application
    // name in the first argument stays.
    EXPECT_EQ(calls[3],
              "Notify \"Larkwhistle\" 0 \"larkwhistle\" \"Larkwhistle test 2 of 2\" \"Sent without the hints that name "
              "the application.\" [\"default\", \"Open\"] {\"urgency\": 1, \"resident\": True} -1");
    // New mail replaces the last new-mail notice, not a test one.
    EXPECT_THAT(calls[4], StartsWith("Notify \"Larkwhistle\" 1 \"larkwhistle\" \"newer\""));
}

// A click or a close comes back from the server as a signal, heard by the
// listener the first notification starts.
class NotificationClicksTest : public NotificationsTest {
protected:
    // The fourth value asks for the hints that name the application, and the last asks to replace
    // the previous notice. A failed send is recorded without ending the test and yields 0.
    std::uint32_t notify(std::optional<std::string> message_id, bool replace = false) {
        auto sent = runtime::block_on(
            send_notification(twin_.app, Notification{"t", "b", std::move(message_id), true, replace}));
        // gtest evaluates the streamed text only when the expectation fails, so error() is not
        // touched on a successful result.
        EXPECT_TRUE(sent.ok()) << sent.error().full();
        return sent.ok() ? *sent : 0;
    }
    // Returns a copy, so the lock is let go between polls. Held across eventually(), it would keep
    // the listener from changing the list being waited on.
    std::vector<SentNotification> remembered() {
        auto list = sent_notifications().lock();
        return list.ok() ? list->get() : std::vector<SentNotification>{};
    }
    // Waits until `done` holds, for up to five seconds.
    template <typename Done>
    bool eventually(Done done) {
        // 250 rounds of 20 ms make the five seconds. The condition is asked once more after the
        // loop, so one that comes true during the last sleep still counts.
        for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    }
    // Collects from the whole event history, which is not cleared between steps, so counts in a
    // test are running totals.
    std::vector<test::HeadlessApp::Event> clicked() {
        std::vector<test::HeadlessApp::Event> out;
        for (auto& e : twin_.app.events())
            if (e.name == "notification-clicked") out.push_back(e);
        return out;
    }

    // As a member of the derived class it is constructed after the base constructor has switched
    // the process to the bus, and destroyed before bus_.
    test::NotificationServer server_{bus_};
};

TEST_F(NotificationClicksTest, AClickWithTheMainWindowOpenHandsTheMessageToItsPage) {
    std::uint32_t id = notify("acc:INBOX:7");
    std::uint32_t test_id = notify(std::nullopt);
    // ActionInvoked carries the notification id and the key of the chosen action. "default" is the
    // key offered in the Notify call's action list.
    server_.emit("ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'default'>]");
    ASSERT_TRUE(eventually([&] { return !clicked().empty(); }));
    EXPECT_EQ(clicked()[0].payload, Json("acc:INBOX:7"));
    EXPECT_FALSE(clicked()[0].target.has_value());

    // Other keys, unknown ids and notifications without a message hand nothing over.
    server_.emit("ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'reply'>]");
    server_.emit("ActionInvoked", "us", "[<uint32 99>, <'default'>]");
    server_.emit("ActionInvoked", "us", "[<uint32 " + std::to_string(test_id) + ">, <'default'>]");
    // Silence cannot be waited for, so a valid click follows the three that must be ignored. The
    // total reaches two through this one.
    server_.emit("ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'default'>]");
    ASSERT_TRUE(eventually([&] { return clicked().size() == 2; }));
    EXPECT_EQ(clicked()[1].payload, Json("acc:INBOX:7"));
    // With the main window there to take the message, no message window may have been opened for
    // either click.
    EXPECT_EQ(twin_.app.window_labels(), std::vector<std::string>{"main"});
}

TEST_F(NotificationClicksTest, AClickWithTheMainWindowClosedOpensTheMessageWindow) {
    // The message id begins with "acc", so an account of that id is configured before the click
    // has to open its message.
    test::add_account(twin_.state->storage, test::offline_account("acc"));
    std::uint32_t id = notify("acc:INBOX/Sub:42");
    // With "main" gone the label list is empty, which lets the wait below take the first label to
    // appear as the window opened by the click.
    ASSERT_TRUE(twin_.app.destroy_window("main").ok());
    server_.emit("ActionInvoked", "us", "[<uint32 " + std::to_string(id) + ">, <'default'>]");
    ASSERT_TRUE(eventually([&] { return !twin_.app.window_labels().empty(); }));
    auto labels = twin_.app.window_labels();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_THAT(labels[0], StartsWith("message-"));
    // There is no main page to receive the message, so the event must not be sent in addition to
    // opening the window.
    EXPECT_TRUE(clicked().empty());
}

TEST_F(NotificationClicksTest, AClosedNotificationIsForgottenAndTheListKeepsTheLast64) {
    std::uint32_t first = notify("acc:INBOX:1");
    std::uint32_t second = notify("acc:INBOX:2");
    // NotificationClosed carries the id and a reason; in the freedesktop specification reason 2
    // means the user dismissed it.
    server_.emit("NotificationClosed", "uu", "[<uint32 " + std::to_string(first) + ">, <uint32 2>]");
    // An id that was never handed out must leave the list as it is: the second entry has to
    // survive both signals.
    server_.emit("NotificationClosed", "uu", "[<uint32 999>, <uint32 2>]");
    ASSERT_TRUE(eventually([&] { return remembered().size() == 1; }));
    EXPECT_EQ(remembered(), (std::vector<SentNotification>{{second, "acc:INBOX:2"}}));
    // Reading the message withdraws its notification; the server's answer makes the list forget it.
    EXPECT_EQ(notification_for_message("acc:INBOX:2"), second);
    runtime::block_on(close_notification(second));
    ASSERT_TRUE(eventually([&] { return remembered().empty(); }));
    EXPECT_EQ(notification_for_message("acc:INBOX:2"), std::nullopt);

    // One more than the list holds. The ids run from acc:INBOX:100 to acc:INBOX:164, so the
    // oldest, 100, drops out: the front is ids[1] with 101 and the back is ids[64] with 164.
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 65; ++i) ids.push_back(notify("acc:INBOX:" + std::to_string(100 + i)));
    auto list = remembered();
    ASSERT_EQ(list.size(), kRememberedNotifications);
    EXPECT_EQ(list.front(), (SentNotification{ids[1], "acc:INBOX:101"}));
    EXPECT_EQ(list.back(), (SentNotification{ids[64], "acc:INBOX:164"}));
}

TEST_F(NotificationClicksTest, TheTitleIsEscapedAndAReplacingNotificationTakesTheOldEntrysPlace) {
    // Asks to replace although nothing has been sent yet, which the Notify call shows as id 0.
    auto sent = runtime::block_on(send_notification(
        twin_.app, Notification{"A & B <c>", "it's \"here\"", std::string("acc:INBOX:1"), false, true}));
    ASSERT_TRUE(sent.ok());
    // A notice that does not replace sits in between, so the next replacement has to find the id
    // of the last replacing one and not simply the latest id.
    notify("acc:INBOX:2");
    auto replaced = runtime::block_on(
        send_notification(twin_.app, Notification{"t", "b", std::string("acc:INBOX:3"), false, true}));
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(*replaced, *sent);
    // The title is escaped like the body, quotes included. Notify is the very first call here:
    // send_notification on its own does not ask the server to describe itself, as the notify
    // command does.
    EXPECT_EQ(server_.calls()[0], "Notify \"Larkwhistle\" 0 \"larkwhistle\" \"A &amp; B &lt;c&gt;\" "
                                  "\"it&#39;s &quot;here&quot;\" [\"default\", \"Open\"] {\"urgency\": 1, "
                                  "\"resident\": True} -1");
    // Three sends leave two entries. The first entry is removed and its id comes back at the end
    // with the new message, so the list is ordered by sending and not by id.
    auto list = remembered();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.back(), (SentNotification{*sent, "acc:INBOX:3"}));
}

TEST(NotificationsNeverSent, WithdrawingOpensNoConnection) {
    test::TempDir home;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    test::LogRecorder log;
    // No notification was sent in this process, so the id belongs to none. The bus address names a
    // socket that does not exist, and the empty log is the sign that nobody tried it.
    runtime::block_on(close_notification(3));
    runtime::block_on(close_all_notifications());
    EXPECT_TRUE(log.messages().empty()) << ::testing::PrintToString(log.messages());
}

TEST_F(NotificationsTest, WithoutANotificationServerTheCommandStillAnswers) {
    test::LogRecorder log;
    // Here the bus works but nobody owns the notification name. Two rounds separate what is logged
    // once, the missing server, from what is logged for each failure.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(*invoke("notify", {{"title", "t"}, {"body", "b"}, {"messageId", nullptr}}), Json());
    EXPECT_EQ(log.starting_with("Nothing is answering"),
              std::vector<std::string>{
                  "Nothing is answering org.freedesktop.Notifications; notifications will go nowhere on this desktop"});
    auto failures = log.starting_with("Could not show a notification: The desktop refused the notification: ");
    ASSERT_EQ(failures.size(), 2u) << ::testing::PrintToString(log.messages());
    // Each failure is logged twice: with its context and as the bare text.
    EXPECT_EQ(log.starting_with("The desktop refused the notification: ").size(), 2u);

    // Unlike notify, which logs the failure and answers null, the test command hands the error to
    // its caller.
    auto test = invoke("send_test_notification");
    ASSERT_FALSE(test.ok());
    EXPECT_THAT(test.error().full(), StartsWith("The desktop refused the notification: "));
}

// No bus at all, as opposed to a bus without a server: the error text must tell the two apart. The
// notify command answers null in this case too.
TEST(NotificationsWithoutABus, TheTestNotificationReportsTheUnreachableBus) {
    test::TempDir home;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    test::AppTwin twin(home);
    auto answer = twin.invoke("send_test_notification");
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error().full(), StartsWith("Could not reach the session bus: "));
    EXPECT_EQ(*twin.invoke("notify", {{"title", "t"}, {"body", "b"}, {"messageId", nullptr}}), Json());
}

// Cinnamon keeps each application's notification switch in a relocatable
// settings schema; the real gsettings reads it here from a schema compiled
// for the test and a key file of the test's own.
TEST_F(NotificationsTest, CinnamonWithThisProgramSwitchedOffIsReported) {
    test::NotificationServer server(bus_);
    test::TempDir settings;
    // The schema element has no path attribute, which is what makes it relocatable: whoever reads
    // it must supply the path.
    test::write_file(settings / "schemas" / "org.cinnamon.desktop.notifications.application.gschema.xml",
                     "<schemalist><schema id=\"org.cinnamon.desktop.notifications.application\">"
                     "<key name=\"enabled\" type=\"b\"><default>true</default></key></schema></schemalist>\n");
    // GSettings reads only the compiled form, so the test needs glib-compile-schemas on the
    // machine.
    ASSERT_EQ(std::system(("glib-compile-schemas " + (settings / "schemas").string()).c_str()), 0);
    ::setenv("GSETTINGS_SCHEMA_DIR", (settings / "schemas").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (settings / "config").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon", 1);

    // Switched on: both test notifications are drawn.
    EXPECT_EQ(cinnamon_muted_this_app(), false);
    test::LogRecorder log;
    ASSERT_EQ(*invoke("send_test_notification"), Json());

    // cinnamon_settings_path gives "schema:path", the form gsettings takes for a relocatable
    // schema. The child process inherits the variables set above and so writes to the test's own
    // key file.
    const std::string set = "gsettings set " + cinnamon_settings_path(desktop_entry_name()) + " enabled false";
    ASSERT_EQ(std::system(set.c_str()), 0);
    // The same call answered false a moment ago, so the switch is read afresh and not remembered
    // from the first answer.
    EXPECT_EQ(cinnamon_muted_this_app(), true);
    const std::string muted =
        "The desktop accepted both, but Cinnamon has notifications from Larkwhistle switched off, so it draws neither. "
        "Turn them back on in System Settings → Notifications, under Larkwhistle in the application list.";
    // Asked twice because this answer must be given every time, unlike the warning in the log.
    for (int i = 0; i < 2; ++i) {
        auto answer = invoke("send_test_notification");
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().full(), muted);
    }
    // The eighth and last call to reach the server: one GetServerInformation, three runs of two
    // test notifications, and this one, which answers null although it is muted.
    ASSERT_EQ(*invoke("notify", {{"title", "t"}, {"body", "b"}, {"messageId", nullptr}}), Json());
    // Both were accepted each time; the warning at start is made once per run,
    // and it was made while the switch was still on.
    EXPECT_EQ(server.calls().size(), 1u + 6u + 1u);
    EXPECT_TRUE(log.starting_with("Cinnamon has notifications").empty());
}

// The counterpart of the test above: the switch is off from the start. The desktop variable holds
// a colon-separated list here, so Cinnamon must be recognised as one entry among several.
TEST(NotificationsOnCinnamon, TheWarningIsLoggedOnceWhenTheSwitchIsOffAtTheFirstNotification) {
    test::KeyringPeer bus(test::KeyringPeer::Kind::BusOnly);
    bus.use_in_this_process();
    test::NotificationServer server(bus);
    test::TempDir settings;
    // The default itself is false, so the application counts as switched off without any gsettings
    // write.
    test::write_file(settings / "schemas" / "org.cinnamon.desktop.notifications.application.gschema.xml",
                     "<schemalist><schema id=\"org.cinnamon.desktop.notifications.application\">"
                     "<key name=\"enabled\" type=\"b\"><default>false</default></key></schema></schemalist>\n");
    ASSERT_EQ(std::system(("glib-compile-schemas " + (settings / "schemas").string()).c_str()), 0);
    ::setenv("GSETTINGS_SCHEMA_DIR", (settings / "schemas").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (settings / "config").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME:X-Cinnamon", 1);
    test::TempDir home;
    test::AppTwin twin(home);
    test::LogRecorder log;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(*twin.invoke("notify", {{"title", "t"}, {"body", "b"}, {"messageId", nullptr}}), Json());
    EXPECT_EQ(log.starting_with("Cinnamon has notifications"),
              std::vector<std::string>{"Cinnamon has notifications from this application switched off (System Settings → "
                                       "Notifications); it will accept and sound every one of these and draw none of them"});
    // One GetServerInformation and two Notify calls: being switched off leads to a warning, not to
    // holding notifications back.
    EXPECT_EQ(server.calls().size(), 3u);
}

// The cases show the rules: letters become lower case, a run of other characters becomes one dash,
// a trailing dash goes, and so do a ".desktop" ending and a part after a colon. "my__odd..name-"
// thus becomes "my-odd-name".
TEST(Cinnamon, SettingsPathOfTheDesktopEntry) {
    const std::pair<const char*, const char*> cases[] = {
        {"org.larkwhistle.larkwhistle", "org-larkwhistle-larkwhistle"},
        {"Larkwhistle.desktop", "larkwhistle"},
        {"org.Larkwhistle.App:flatpak", "org-larkwhistle-app"},
        {"my__odd..name-", "my-odd-name"},
    };
    for (const auto& [entry, name] : cases)
        EXPECT_EQ(cinnamon_settings_path(entry),
                  std::string("org.cinnamon.desktop.notifications.application:/org/cinnamon/desktop/notifications/"
                              "application/") + name + "/");
}

}  // namespace
}  // namespace lw::desktop
