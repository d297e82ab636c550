// Notifications the front end asks for, shown through a stand-in desktop
// notification server on a private session bus. Each test runs in a
// process of its own, so each sees the bus it sets up first.
#include "app_twin.hpp"
#include "desktop/notifications.hpp"
#include "keyring_peer.hpp"
#include "log_recorder.hpp"
#include "notification_server.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace lw::desktop {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class NotificationsTest : public ::testing::Test {
protected:
    NotificationsTest() {
        ::unsetenv("XDG_CURRENT_DESKTOP");
        bus_.use_in_this_process();
    }
    Result<Json> invoke(std::string name, Json args = Json::object()) {
        return twin_.invoke(std::move(name), std::move(args));
    }

    test::KeyringPeer bus_{test::KeyringPeer::Kind::BusOnly};
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(NotificationsTest, NewMailReplacesTheLastNoticeAndTheServerIsDescribedOnce) {
    test::NotificationServer server(bus_);
    test::LogRecorder log;
    ASSERT_EQ(*invoke("notify", {{"title", "2 new messages"}, {"body", "Ann <ann@example.test> & Bob"},
                                 {"messageId", "acc:INBOX:7"}}),
              Json());
    ASSERT_EQ(*invoke("notify", {{"title", "1 new message"}, {"body", "Carol"}, {"messageId", nullptr}}), Json());

    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "GetServerInformation");
    EXPECT_EQ(calls[1],
              "Notify \"Larkwhistle\" 0 \"larkwhistle\" \"2 new messages\" \"Ann &lt;ann@example.test&gt; &amp; Bob\" "
              "[\"default\", \"Open\"] {\"urgency\": 1, \"resident\": True, \"desktop-entry\": "
              "\"org.larkwhistle.larkwhistle\", \"category\": \"email.arrived\"} -1");
    // The second takes the place of the first (the stand-in numbers from 1).
    EXPECT_THAT(calls[2], StartsWith("Notify \"Larkwhistle\" 1 \"larkwhistle\" \"1 new message\" \"Carol\""));

    EXPECT_EQ(log.starting_with("Notifications are handled by"),
              std::vector<std::string>{"Notifications are handled by mock-notify 1.0 from test vendor (spec 1.1)"});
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
    ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
    EXPECT_THAT(calls[2], StartsWith("Notify \"Larkwhistle\" 0 \"larkwhistle\" \"Larkwhistle test 1 of 2\" "
                                     "\"Sent exactly the way new mail is.\""));
    EXPECT_THAT(calls[2], HasSubstr("\"desktop-entry\": \"org.larkwhistle.larkwhistle\""));
    EXPECT_EQ(calls[3],
              "Notify \"Larkwhistle\" 0 \"larkwhistle\" \"Larkwhistle test 2 of 2\" \"Sent without the hints that name "
              "the application.\" [\"default\", \"Open\"] {\"urgency\": 1, \"resident\": True} -1");
    // New mail replaces the last new-mail notice, not a test one.
    EXPECT_THAT(calls[4], StartsWith("Notify \"Larkwhistle\" 1 \"larkwhistle\" \"newer\""));
}

TEST_F(NotificationsTest, WithoutANotificationServerTheCommandStillAnswers) {
    test::LogRecorder log;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(*invoke("notify", {{"title", "t"}, {"body", "b"}, {"messageId", nullptr}}), Json());
    EXPECT_EQ(log.starting_with("Nothing is answering"),
              std::vector<std::string>{
                  "Nothing is answering org.freedesktop.Notifications; notifications will go nowhere on this desktop"});
    auto failures = log.starting_with("Could not show a notification: The desktop refused the notification: ");
    ASSERT_EQ(failures.size(), 2u) << ::testing::PrintToString(log.messages());
    // Each failure is logged twice: with its context and as the bare text.
    EXPECT_EQ(log.starting_with("The desktop refused the notification: ").size(), 2u);

    auto test = invoke("send_test_notification");
    ASSERT_FALSE(test.ok());
    EXPECT_THAT(test.error().full(), StartsWith("The desktop refused the notification: "));
}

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
    test::write_file(settings / "schemas" / "org.cinnamon.desktop.notifications.application.gschema.xml",
                     "<schemalist><schema id=\"org.cinnamon.desktop.notifications.application\">"
                     "<key name=\"enabled\" type=\"b\"><default>true</default></key></schema></schemalist>\n");
    ASSERT_EQ(std::system(("glib-compile-schemas " + (settings / "schemas").string()).c_str()), 0);
    ::setenv("GSETTINGS_SCHEMA_DIR", (settings / "schemas").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", (settings / "config").c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon", 1);

    // Switched on: both test notifications are drawn.
    EXPECT_EQ(cinnamon_muted_this_app(), false);
    test::LogRecorder log;
    ASSERT_EQ(*invoke("send_test_notification"), Json());

    const std::string set = "gsettings set " + cinnamon_settings_path(kDesktopEntry) + " enabled false";
    ASSERT_EQ(std::system(set.c_str()), 0);
    EXPECT_EQ(cinnamon_muted_this_app(), true);
    const std::string muted =
        "The desktop accepted both, but Cinnamon has notifications from Larkwhistle switched off, so it draws neither. "
        "Turn them back on in System Settings → Notifications, under Larkwhistle in the application list.";
    for (int i = 0; i < 2; ++i) {
        auto answer = invoke("send_test_notification");
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().full(), muted);
    }
    ASSERT_EQ(*invoke("notify", {{"title", "t"}, {"body", "b"}, {"messageId", nullptr}}), Json());
    // Both were accepted each time; the warning at start is made once per run,
    // and it was made while the switch was still on.
    EXPECT_EQ(server.calls().size(), 1u + 6u + 1u);
    EXPECT_TRUE(log.starting_with("Cinnamon has notifications").empty());
}

TEST(NotificationsOnCinnamon, TheWarningIsLoggedOnceWhenTheSwitchIsOffAtTheFirstNotification) {
    test::KeyringPeer bus(test::KeyringPeer::Kind::BusOnly);
    bus.use_in_this_process();
    test::NotificationServer server(bus);
    test::TempDir settings;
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
    EXPECT_EQ(server.calls().size(), 3u);
}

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
