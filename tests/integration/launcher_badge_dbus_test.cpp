// The launcher badge as a dock hears it: `Update` signals on a private
// session bus, watched with dbus-monitor, and the count behind them taken
// from the accounts' inboxes. Each test runs in a process of its own, so
// each sees the bus it sets up first.
#include "app_twin.hpp"
#include "bus_monitor.hpp"
#include "desktop/badge.hpp"
#include "desktop/launcher.hpp"
#include "keyring_peer.hpp"
#include "log_recorder.hpp"
#include "mailboxes/list.hpp"
#include "stored_messages.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lw::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Each BusMonitor below is given this interface name, and the signals it returns are compared with
// the text update_for builds.
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

// The two flags decide together whether a message counts: it must be neither seen nor deleted, so
// {7, false, true} adds nothing to the badge.
struct Row {
    std::uint32_t uid;
    bool seen;
    bool deleted;
};

// Stores straight into the account's storage, without going through a command. The mailbox id is
// used as given, so a test can also store into "a:inbox" or a folder that is no inbox. A row is
// later addressed as mailbox id, colon and UID, as in "acc:INBOX:1".
void store_inbox(storage::StorageManager& storage, const std::string& account, const std::string& mailbox_id,
                 std::initializer_list<Row> rows) {
    std::vector<storage::MessageRecord> records;
    for (const Row& r : rows) {
        auto record = test::row_for(mailbox_id, r.uid, "Subject: note\r\n\r\nhello\r\n");
        record.seen = r.seen;
        record.deleted = r.deleted;
        records.push_back(record);
    }
    test::store_rows(storage, account, records);
}

// The signal as dbus-monitor shows it, for `count`.
std::string update_for(std::uint32_t count) {
    // The desktop file id and the object path come from the program's own functions, so the
    // expected text follows them if they change. The member name, the property names and their
    // types are spelled out here.
    const std::string uri = "application://" + desktop_file_id();
    // A count of 0 is still announced, but with count-visible false, so that the dock hides the
    // badge instead of drawing a zero.
    return "Update " + launcher_object_path(uri) + " string \"" + uri + "\" string \"count\" int64 " +
           std::to_string(count) + " string \"count-visible\" boolean " + (count > 0 ? "true" : "false");
}

class LauncherBadgeTest : public ::testing::Test {
protected:
    // The body runs once all members exist, and before any test body can send a signal. The
    // desktop variable is cleared so that the machine running the tests has no say; the Cinnamon
    // test sets it again.
    LauncherBadgeTest() {
        ::unsetenv("XDG_CURRENT_DESKTOP");
        bus_.use_in_this_process();
    }
    // The order of these members matters: twin_ is built on home_, and destruction runs backwards,
    // so the twin goes first and the bus last.
    test::KeyringPeer bus_{test::KeyringPeer::Kind::BusOnly};
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(LauncherBadgeTest, MarkingABurstReadSendsOneUpdateWithTheInboxCount) {
    test::add_account(twin_.state->storage, test::offline_account("acc", "pop3"));
    // 4 unseen, 2 seen, 1 deleted unseen: 4 count.
    store_inbox(twin_.state->storage, "acc", "acc:INBOX",
                {{1, false, false}, {2, false, false}, {3, false, false}, {4, false, false}, {5, true, false},
                 {6, true, false}, {7, false, true}});
    // Started after the rows are stored and before the first command, so the first signal expected
    // is the one that command causes.
    test::BusMonitor monitor(bus_, kInterface);

    std::vector<std::thread> burst;
    // The three commands run at once on their own threads. Each lambda copies id, since the loop
    // variable moves on while the threads run.
    for (const char* id : {"acc:INBOX:1", "acc:INBOX:2", "acc:INBOX:3"})
        burst.emplace_back([this, id] {
            EXPECT_TRUE(twin_.invoke("mark_message_read", {{"messageId", id}, {"read", true}}).ok());
        });
    for (auto& t : burst) t.join();
    // Four counting messages less the three just read leave 1. One signal is expected for three
    // commands, so their recounts must be merged and the count taken after the last change.
    EXPECT_THAT(monitor.wait_for(1, 3s), ElementsAre(update_for(1)));
    // Nothing more follows the burst.
    std::this_thread::sleep_for(600ms);
    EXPECT_THAT(monitor.signals(), ElementsAre(update_for(1)));

    // A change made after the count began is counted again.
    ASSERT_TRUE(twin_.invoke("mark_message_read", {{"messageId", "acc:INBOX:4"}, {"read", true}}).ok());
    // The monitor returns everything heard since it started, so the earlier update stands in the
    // list too. Reading the fourth message takes the count from 1 to 0.
    EXPECT_THAT(monitor.wait_for(2, 3s), ElementsAre(update_for(1), update_for(0)));
}

// Every command that changes how many inbox messages are unread recounts the
// badge: one Update each, with the total over the accounts left.
TEST_F(LauncherBadgeTest, EveryChangeOfTheUnreadCountIsAnnounced) {
    auto& storage = twin_.state->storage;
    test::add_account(storage, test::offline_account("acc", "pop3"));
    test::add_account(storage, test::offline_account("two", "pop3"));
    store_inbox(storage, "acc", "acc:INBOX",
                {{1, false, false}, {2, false, false}, {3, false, false}, {4, false, false}, {5, false, false},
                 {6, false, false}});
    store_inbox(storage, "two", "two:INBOX", {{1, false, false}, {2, false, false}});
    test::BusMonitor monitor(bus_, kInterface);

    struct Step {
        const char* command;
        Json args;
        std::uint32_t count;
    };
    // The counts are running totals, so the order of the steps matters. The start is 6 + 2 = 8.
    // Deleting message 2 and reading message 3 leave 4 in "acc" and 2 in "two", hence 6; reading
    // the whole mailbox leaves 2, and removing "two" leaves 0.
    const Step steps[] = {
        {"set_message_status", {{"messageId", "acc:INBOX:1"}, {"seen", true}}, 7},
        {"set_message_status", {{"messageId", "acc:INBOX:1"}, {"seen", false}}, 8},
        {"delete_message", {{"messageId", "acc:INBOX:2"}}, 7},
        {"mark_message_read", {{"messageId", "acc:INBOX:3"}, {"read", true}}, 6},
        {"mark_mailbox_read", {{"mailboxId", "acc:INBOX"}}, 2},
        {"remove_account", {{"id", "two"}}, 0},
    };
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        auto answer = twin_.invoke(step.command, step.args);
        ASSERT_TRUE(answer.ok()) << step.command << ": " << answer.error().full();
        expected.push_back(update_for(step.count));
        // Waiting for each update before the next command keeps two recounts from merging into one
        // signal. The whole history is compared, so a surplus signal from one step shows up at a
        // later one.
        EXPECT_EQ(monitor.wait_for(expected.size(), 3s), expected) << step.command << " " << step.args.dump();
    }
    // Changing other flags leaves the badge alone.
    ASSERT_TRUE(twin_.invoke("set_message_status", {{"messageId", "acc:INBOX:4"}, {"answered", true}}).ok());
    ASSERT_TRUE(twin_.invoke("toggle_message_flag", {{"messageId", "acc:INBOX:4"}, {"flagged", true}}).ok());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(monitor.signals(), expected);
}

TEST_F(LauncherBadgeTest, WithNoAccountsTheBadgeIsClearedAndTheStartUpSendsComeFourTimes) {
    test::BusMonitor monitor(bus_, kInterface);
    test::LogRecorder log;
    auto started = std::chrono::steady_clock::now();
    assert_badge_at_startup(twin_.app);
    auto seen = monitor.wait_for(4, 12s);
    EXPECT_THAT(seen, ElementsAre(update_for(0), update_for(0), update_for(0), update_for(0)));
    // Four equal signals alone would not show that the sends are spread out; the fourth may come
    // no sooner than 8 seconds after the call.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(log.starting_with("Launcher badge: asking for ").size(), 4u);
}

TEST_F(LauncherBadgeTest, AccountsAreSummedInTheirOrderAndAnUncountableOneSendsNothing) {
    auto& storage = twin_.state->storage;
    // The ids are added out of alphabetical order, so the log line "b=4 a=5 c=0" tells the
    // accounts' own order from a sorted one.
    for (const char* id : {"b", "a", "c"}) test::add_account(storage, test::offline_account(id, "pop3"));
    store_inbox(storage, "b", "b:INBOX", {{1, false, false}, {2, false, false}, {3, false, false}, {4, false, false}});
    // Inbox named in lower case by the server.
    store_inbox(storage, "a", "a:inbox", {{1, false, false}, {2, false, false}, {3, false, false}, {4, false, false},
                                          {5, false, false}});
    auto inbox = mailboxes::default_mailboxes("a");
    inbox[0].id = "a:inbox";
    inbox[0].path = "inbox";
    ASSERT_TRUE(mailboxes::save_mailboxes(storage, "a", inbox).ok());
    // No inbox at all: 0.
    store_inbox(storage, "c", "c:Archive", {{1, false, false}});
    auto others = mailboxes::default_mailboxes("c");
    others.erase(others.begin());
    ASSERT_TRUE(mailboxes::save_mailboxes(storage, "c", others).ok());

    {
        test::LogRecorder log("debug");
        EXPECT_EQ(inbox_unread(twin_.state->storage), std::optional<std::uint32_t>(9));
        EXPECT_THAT(log.starting_with("Launcher badge: "), ElementsAre("Launcher badge: 9 from [b=4 a=5 c=0]"));
        // The cached counts of the saved lists say 0.
        EXPECT_THAT(log.starting_with("Badge count for b differs"),
                    ElementsAre(::testing::StartsWith(
                        "Badge count for b differs from the cached list: cached 0, counted 4 (inbox id \"b:INBOX\", ")));
    }

    // An account whose mailbox list cannot be read: no total at all.
    test::write_file(mailboxes::mailboxes_file(storage, "c"), "[{\"id\": ");
    test::BusMonitor monitor(bus_, kInterface);
    test::LogRecorder log;
    // "b" and "a" could still be counted, yet their sum of 9 is not returned, as it would pass for
    // the full total.
    EXPECT_EQ(inbox_unread(twin_.state->storage), std::nullopt);
    EXPECT_THAT(log.starting_with("Launcher badge not updated"),
                ElementsAre("Launcher badge not updated: c could not be counted. If this repeats, the badge is stuck "
                            "at its last good value."));
    refresh_badge(twin_.app);
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(monitor.signals().empty()) << ::testing::PrintToString(monitor.signals());
}

TEST_F(LauncherBadgeTest, OnCinnamonTheFirstSendExplainsOnce) {
    ::setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon", 1);
    test::BusMonitor monitor(bus_, kInterface);
    test::LogRecorder log;
    send_badge_count(3);
    send_badge_count(2);
    EXPECT_THAT(monitor.wait_for(2, 3s), ElementsAre(update_for(3), update_for(2)));
    // The explanation is expected once per process, which holds only because no other test has
    // sent from this one.
    EXPECT_EQ(log.starting_with("X-Cinnamon does not draw launcher badges itself").size(), 1u)
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(log.starting_with("Launcher badge is being sent for application://").size(), 1u);
    EXPECT_EQ(log.starting_with("Launcher badge: asking for ").size(), 2u);
}

// A plain TEST, because the fixture would provide a working bus. The address names a socket in the
// temporary folder that nothing creates, so connecting fails.
TEST(LauncherBadgeWithoutABus, ASendIsOnlyLogged) {
    test::TempDir home;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    test::LogRecorder log("debug");
    send_badge_count(1);
    send_badge_count(1);
    // The second send fails and is logged like the first: one failure does not silence the next.
    EXPECT_EQ(log.starting_with("Could not set the launcher badge: ").size(), 2u);
}

}  // namespace
}  // namespace lw::desktop
