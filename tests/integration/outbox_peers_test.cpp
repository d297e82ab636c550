// The outbox commands against aiosmtpd: what a pass sends and keeps, send
// times against an injected clock, and passes and changes that overlap.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "files.hpp"
#include "messages/outbox.hpp"
#include "peers.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace lw::messages::outbox {
namespace {

using ::testing::HasSubstr;
using test::SmtpPeer;
using namespace std::chrono_literals;

// The one recipient the fixture tells the server to refuse. A draft to it fails while others in
// the same pass go through, which lets a test see both outcomes at once.
constexpr const char* kRefused = "refused@example.test";

// A complete draft without an "id", as from a composer that never saved it. Tests change single
// fields afterwards, for example to empty "to" or add attachments.
Json draft_to(std::string subject, std::string to = "bob@example.test") {
    return Json{{"accountId", "acc"},
                {"to", Json::array({Json{{"name", nullptr}, {"email", std::move(to)}}})},
                {"cc", Json::array()},
                {"bcc", Json::array()},
                {"subject", std::move(subject)},
                {"body", "Hello."},
                {"bodyType", "text"},
                {"signMessage", false},
                {"encryptMessage", false}};
}

// Subject -> how many times the server accepted a message with it.
std::map<std::string, int> received(const SmtpPeer& smtp) {
    std::map<std::string, int> out;
    for (const auto& m : smtp.messages()) {
        auto at = m.content.find("Subject: ");
        if (at == std::string::npos) continue;
        // 9 is the length of "Subject: ". For "Subject: M1\r\n" at position 0 the line end is at
        // 11, so 11 - 0 - 9 = 2 characters are taken: "M1". A message sent twice shows up as a
        // count of 2.
        out[m.content.substr(at + 9, m.content.find("\r\n", at) - at - 9)]++;
    }
    return out;
}

// Runs the app's commands against a live SMTP peer with one account, "acc". Tests compare three
// views of the outbox: what a command answers, what queue.json holds and what the server accepted.
class OutboxTest : public ::testing::Test {
protected:
    OutboxTest() {
        auto account = test::offline_account("acc", "pop3");
        account.email = "alice@example.test";
        // The port is only known once the peer runs, so the account is made here from the finished
        // member and not from constants.
        account.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        auth::remember(account.id, SmtpPeer::password());
        test::add_account(twin_.state->storage, account);
    }
    // The clock outlives a single test, and the one injected below refers to a local variable of
    // its test. Clearing it here keeps later tests from reading a variable that is gone.
    ~OutboxTest() override { set_clock_for_tests({}); }

    Result<Json> invoke(std::string name, Json args = Json::object()) { return twin_.invoke(name, std::move(args)); }
    // Returns the entry as the command answered it, with its new id. On failure it records the
    // error and returns a null Json, so the calling test goes on. A null send_after means no send
    // time.
    Json queue(Json draft, Json send_after = nullptr) {
        auto entry = invoke("queue_message", {{"draft", std::move(draft)}, {"sendAfter", std::move(send_after)}});
        EXPECT_TRUE(entry.ok()) << entry.error().full();
        return entry.ok() ? *entry : Json();
    }
    std::filesystem::path file() const { return twin_.state->storage.data_folder() / "queue.json"; }
    // Parses the file itself instead of asking the app, so a test sees what would be left after a
    // restart. The file must exist, which it does once something was queued.
    Json on_disk() const { return Json::parse(files::read_file(file()).value()); }
    // Counts over the whole test so far, so tests take the number before a step and compare it
    // with the number after.
    size_t queue_events() {
        size_t n = 0;
        for (const auto& e : twin_.app.events()) n += e.name == "queue-changed";
        return n;
    }

    // The peer is declared before the app, so it is ready when the constructor needs its port and
    // is still there while the app is torn down.
    test::UseTestCa ca_;
    SmtpPeer smtp_{test::SmtpOptions{.refuse_rcpt = {kRefused}}};
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(OutboxTest, APassSendsWhatItCanAndKeepsEachFailureWithItsError) {
    queue(draft_to("A"));
    // The refused entry stands between two good ones: C arriving shows that the pass goes on after
    // a failure.
    Json b = queue(draft_to("B", kRefused));
    queue(draft_to("C"));
    EXPECT_EQ(queue_events(), 3u);

    auto summary = invoke("send_queued_messages");
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    EXPECT_EQ((*summary)["sent"], 2);
    EXPECT_EQ((*summary)["failed"], 1);
    EXPECT_EQ((*summary)["waiting"], 0);
    ASSERT_EQ((*summary)["errors"].size(), 1u);
    const std::string error = (*summary)["errors"][0];
    EXPECT_THAT(error, HasSubstr("Recipient address rejected"));
    EXPECT_FALSE(error.ends_with('\n') || error.ends_with('\r')) << "the server's line end is kept";
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"A", 1}, {"C", 1}}));
    EXPECT_EQ(queue_events(), 3u) << "a pass announces nothing";

    Json kept = on_disk();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["id"], b["id"]);
    EXPECT_EQ(kept[0]["lastError"], error);
    // The mark set when a send starts must go again after a plain refusal; otherwise the entry
    // would look like one cut off halfway.
    EXPECT_FALSE(kept[0].contains("sendStarted"));
    EXPECT_EQ(*invoke("get_queued_messages"), kept);

    // Tried again by the next pass; a change clears the error and keeps its place.
    auto again = invoke("send_queued_messages");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)["failed"], 1);
    // The new draft goes to the default recipient, but nothing is sent here; only the stored entry
    // changes.
    auto changed = invoke("update_queued_message", {{"id", b["id"]}, {"draft", draft_to("B2")}, {"sendAfter", nullptr}});
    ASSERT_TRUE(changed.ok()) << changed.error().full();
    EXPECT_TRUE((*changed)["lastError"].is_null());
    EXPECT_EQ((*changed)["draft"]["subject"], "B2");
    EXPECT_EQ(on_disk(), Json::array({*changed}));
}

// A forward's copies of the original's attachments go with it: once it is
// sent, or taken out of the outbox unsent.
TEST_F(OutboxTest, AForwardsFilesGoWhenItIsSentOrRemoved) {
    // Stored as number 1 in the inbox, which gives the id "acc:INBOX:1" used below; its one
    // attachment has the id "0".
    test::store_message(twin_.state->storage, "acc:INBOX", 1,
                        "From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: report\r\n"
                        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                        "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
                        "--b\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
                        "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\nthe notes\r\n--b--\r\n");
    // Makes the attachment's copy for one forward, queues a draft that points to it, and returns
    // the copy's path with the entry. The two calls use different keys, so sending one forward
    // does not take the other's file.
    auto forward = [&](std::string key, std::string subject) {
        auto path = invoke("download_attachment", {{"messageId", "acc:INBOX:1"}, {"attachmentId", "0"}, {"forward", key}});
        EXPECT_TRUE(path.ok()) << path.error().full();
        Json draft = draft_to(std::move(subject));
        draft["attachments"] = Json::array({Json{{"name", "notes.txt"}, {"path", path.ok() ? *path : Json("")}}});
        return std::pair{std::filesystem::path(path.ok() ? path->get<std::string>() : ""), queue(std::move(draft))};
    };
    auto [sent_file, sent] = forward("f1", "Fwd: sent");
    auto [dropped_file, dropped] = forward("f2", "Fwd: dropped");
    // Without these two checks, a copy that was never made would pass for one that was cleaned up.
    ASSERT_TRUE(std::filesystem::exists(sent_file));
    ASSERT_TRUE(std::filesystem::exists(dropped_file));

    auto summary = invoke("send_queued_message_now", {{"id", sent["id"]}});
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    EXPECT_EQ((*summary)["sent"], 1);
    EXPECT_THAT(smtp_.messages().at(0).content, HasSubstr("dGhlIG5vdGVz"));  // the file's bytes in base64
    // The folder around the copy must go too, not just the file in it.
    EXPECT_FALSE(std::filesystem::exists(sent_file.parent_path()));
    ASSERT_TRUE(invoke("remove_queued_message", {{"id", dropped["id"]}}).ok());
    EXPECT_FALSE(std::filesystem::exists(dropped_file.parent_path()));
}

TEST_F(OutboxTest, AnEmptyOutboxSendsNothingAndWritesNoFile) {
    const Json zeros = {{"sent", 0}, {"failed", 0}, {"errors", Json::array()}, {"waiting", 0}};
    struct Case {
        const char* command;
        Json args;
        // Sending by id announces a change even when the id is unknown, while the two passes stay
        // silent.
        size_t events;  // queue-changed announced
    };
    const Case cases[] = {
        {"send_queued_messages", Json::object(), 0},
        {"send_scheduled_messages", Json::object(), 0},
        {"send_queued_message_now", {{"id", "nope"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const size_t before = queue_events();
        auto summary = invoke(c.command, c.args);
        ASSERT_TRUE(summary.ok()) << summary.error().full();
        EXPECT_EQ(*summary, zeros);
        EXPECT_EQ(queue_events(), before + c.events);
        // Checked after each command, so an empty list written by any of them is caught.
        EXPECT_FALSE(std::filesystem::exists(file()));
    }
    EXPECT_EQ(*invoke("get_queued_messages"), Json::array());
    EXPECT_TRUE(received(smtp_).empty());
}

TEST_F(OutboxTest, CommandErrorsLeaveTheOutboxAsItWas) {
    Json kept = queue(draft_to("Kept"));
    // Kept as raw text, so even a rewrite with the same entries in another layout would fail the
    // comparison below.
    const std::string before = files::read_file(file()).value();
    Json nobody = draft_to("Nobody");
    nobody["to"] = Json::array();
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    // Each case breaks one thing: no recipient, an unreadable time, or an unknown id.
    // "2026-02-30T10:00:00Z" has the right shape but names a day that does not exist, so a check
    // of the form alone would let it through.
    const Case cases[] = {
        {"queue_message", {{"draft", nobody}, {"sendAfter", nullptr}}, "No recipients specified"},
        // A "send later" time that cannot be read is refused, never sent at once.
        {"queue_message", {{"draft", draft_to("Later")}, {"sendAfter", "next Tuesday"}}, "Could not read the send time"},
        {"update_queued_message", {{"id", kept["id"]}, {"draft", draft_to("X")}, {"sendAfter", "2026-02-30T10:00:00Z"}},
         "Could not read the send time"},
        {"update_queued_message", {{"id", "nope"}, {"draft", draft_to("X")}, {"sendAfter", nullptr}},
         "Queued message not found"},
        {"remove_queued_message", {{"id", "nope"}}, "Queued message not found"},
    };
    // Taken after the first entry was queued, so only an event from a refused command can change
    // the number.
    const size_t events = queue_events();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok());
        EXPECT_THAT(answer.error().full(), HasSubstr(c.error));
    }
    EXPECT_EQ(files::read_file(file()).value(), before);
    EXPECT_EQ(queue_events(), events);
    EXPECT_TRUE(received(smtp_).empty());
    ASSERT_TRUE(invoke("remove_queued_message", {{"id", kept["id"]}}).ok());
    // Removing the last entry leaves an empty list in the file; the file itself stays.
    EXPECT_EQ(files::read_file(file()).value(), "[]");

    // Blind copies alone are recipients enough.
    Json blind = draft_to("Blind");
    // The copy must come before "to" is emptied, or both lists would be empty and the draft
    // refused.
    blind["bcc"] = blind["to"];
    blind["to"] = Json::array();
    queue(blind);
    EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(OutboxTest, AScheduledEntryIsDueAtItsInstant) {
    // One nanosecond before 10:00:00 UTC, the instant the entry below falls due.
    Instant clock = parse_send_time("2030-01-01T09:59:59.999999999Z").value().instant;
    // Captured by reference, so assigning to clock in the loop moves the time the app sees.
    set_clock_for_tests([&] { return clock; });
    // 12:00 at +02:00 is 10:00 UTC. The spaces around the time are dropped when it is stored, but
    // its offset is kept and not turned into UTC.
    Json later = queue(draft_to("Later"), " 2030-01-01T12:00:00+02:00 ");
    EXPECT_EQ(later["sendAfter"], "2030-01-01T12:00:00+02:00");
    Json now = queue(draft_to("Now"));

    struct Step {
        const char* what;
        Instant at;
        Json summary;
        std::map<std::string, int> received;
    };
    const Json none = Json::array();
    // "waiting" is 1 and then 0 although "Now" stays queued throughout: this pass counts only
    // entries that have a send time.
    const Step steps[] = {
        {"one nanosecond early", clock, {{"sent", 0}, {"failed", 0}, {"errors", none}, {"waiting", 1}}, {}},
        {"at the instant", parse_send_time("2030-01-01T10:00:00Z").value().instant,
         {{"sent", 1}, {"failed", 0}, {"errors", none}, {"waiting", 0}}, {{"Later", 1}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Set before the command runs, since the pass decides by this clock what is due.
        clock = step.at;
        auto summary = invoke("send_scheduled_messages");
        ASSERT_TRUE(summary.ok()) << summary.error().full();
        EXPECT_EQ(*summary, step.summary);
        EXPECT_EQ(received(smtp_), step.received);
    }
    // Entries without a time are left to the mail check's pass, or sent by id.
    EXPECT_EQ(on_disk().size(), 1u);
    const size_t events = queue_events();
    auto sent = invoke("send_queued_message_now", {{"id", now["id"]}});
    ASSERT_TRUE(sent.ok()) << sent.error().full();
    EXPECT_EQ((*sent)["sent"], 1);
    // One event more than before: a send by id announces the change, unlike the passes.
    EXPECT_EQ(queue_events(), events + 1);
    EXPECT_EQ(on_disk(), Json::array());
}

TEST_F(OutboxTest, AnEntryOpenInAComposerIsHeldFromPassesButSentById) {
    // Both times are long past, so both entries are due and only the held list can keep this one
    // back.
    Json open = queue(draft_to("Open"), "2020-01-01T00:00:00Z");
    queue(draft_to("Other"), "2020-01-01T00:00:00Z");
    const Json held = {{"held", Json::array({open["id"]})}};
    // The first pass sends "Other"; the second finds nothing but the held entry. The expected
    // values are therefore the same in both rounds.
    for (const char* pass : {"send_scheduled_messages", "send_queued_messages"}) {
        SCOPED_TRACE(pass);
        auto summary = invoke(pass, held);
        ASSERT_TRUE(summary.ok()) << summary.error().full();
        EXPECT_EQ((*summary)["waiting"], 1);
        EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"Other", 1}}));
        ASSERT_EQ(on_disk().size(), 1u);
        EXPECT_EQ(on_disk()[0]["id"], open["id"]);
    }
    // The same held list is passed again, to show that naming the entry by id outweighs it.
    auto sent = invoke("send_queued_message_now", {{"id", open["id"]}, {"held", held["held"]}});
    ASSERT_TRUE(sent.ok()) << sent.error().full();
    EXPECT_EQ((*sent)["sent"], 1);
    EXPECT_EQ(on_disk(), Json::array());
}

// A draft queued before it was ever saved gets an id, which a change keeps;
// the composer it is opened in sends the entry itself, with its edits, and
// the entry leaves the outbox with that send, never with a second call.
TEST_F(OutboxTest, AComposerSendsTheEntryItWasOpenedFrom) {
    Json entry = queue(draft_to("Unsaved"));
    ASSERT_TRUE(entry["draft"]["id"].is_string());
    const Json draft_id = entry["draft"]["id"];
    EXPECT_FALSE(draft_id.get<std::string>().empty());
    EXPECT_EQ(on_disk()[0]["draft"]["id"], draft_id);
    // The new draft carries no id of its own, so the one checked below can only come from the
    // stored entry.
    auto changed = invoke("update_queued_message", {{"id", entry["id"]}, {"draft", draft_to("Edited")}, {"sendAfter", nullptr}});
    ASSERT_TRUE(changed.ok()) << changed.error().full();
    EXPECT_EQ((*changed)["draft"]["id"], draft_id);

    // A failed send leaves the entry as it stood, the composer keeping its edits.
    const Json before = on_disk();
    // Unlike a failed pass, this must not even write "lastError" into the entry; the whole file is
    // compared.
    auto refused = invoke("send_message", {{"draft", draft_to("Refused", kRefused)}, {"queuedMessageId", entry["id"]}});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().full(), HasSubstr("Recipient address rejected"));
    EXPECT_EQ(on_disk(), before);

    Json other = queue(draft_to("Other"));
    const size_t events = queue_events();
    auto sent = invoke("send_message", {{"draft", draft_to("Sent from the composer")}, {"queuedMessageId", entry["id"]}});
    ASSERT_TRUE(sent.ok()) << sent.error().full();
    // The server gets the composer's text and not "Edited", the text the entry held, and gets it
    // once.
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"Sent from the composer", 1}}));
    ASSERT_EQ(on_disk().size(), 1u);
    // "Other" is still there: sending from a composer takes out its own entry and starts no pass
    // over the rest.
    EXPECT_EQ(on_disk()[0]["id"], other["id"]);
    EXPECT_EQ(queue_events(), events + 1);

    // Sent or removed meanwhile in the outbox: the composer's send is refused
    // rather than sent a second time.
    auto again = invoke("send_message", {{"draft", draft_to("Sent from the composer")}, {"queuedMessageId", entry["id"]}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().full(),
              "This message is no longer in the outbox: it was sent or removed while it was open here");
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"Sent from the composer", 1}}));
    auto summary = invoke("send_queued_messages");
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    EXPECT_EQ((*summary)["sent"], 1);
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"Sent from the composer", 1}, {"Other", 1}}));
}

// The entries have no send time, so the scheduled pass has none of its own to send; it must still
// run beside the other two without failing. How the sends divide between the passes is left open,
// so only the totals are checked.
TEST_F(OutboxTest, TwoPassesAtOnceSendEachEntryOnce) {
    for (int n = 1; n <= 4; ++n) queue(draft_to(fmt::format("M{}", n)));
    // Each thread writes only its own result, and both are read after the joins, so they need no
    // lock.
    Result<Json> one = Error("not run"), two = Error("not run");
    std::thread first([&] { one = invoke("send_queued_messages"); });
    std::thread second([&] { two = invoke("send_scheduled_messages"); });
    std::thread third([&] { (void)invoke("send_queued_messages"); });
    first.join();
    second.join();
    third.join();
    ASSERT_TRUE(one.ok()) << one.error().full();
    ASSERT_TRUE(two.ok()) << two.error().full();
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"M1", 1}, {"M2", 1}, {"M3", 1}, {"M4", 1}}));
    EXPECT_EQ(on_disk(), Json::array());
}

// Waits until queue.json shows an entry being handed to the server.
bool wait_for_send_start(const std::filesystem::path& file) {
    // The limit makes a pass that never starts a send fail the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        // A plain text search is enough, as the mark's name is in the file only while an entry has
        // it. A file that cannot be read at this moment counts as not yet started.
        if (auto text = files::read_file(file); text.ok() && text->find("sendStarted") != std::string::npos) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST_F(OutboxTest, AnEntryQueuedDuringAPassIsKept) {
    queue(draft_to("Slow"));
    // The server holds its first MAIL for a second, which keeps the pass busy long enough for the
    // steps below to happen during the send.
    smtp_.set_script(R"({"rules": [{"command": "MAIL", "delay": 1, "times": 1}]})");
    Result<Json> summary = Error("not run");
    std::thread pass([&] { summary = invoke("send_queued_messages"); });
    // Only from here is it certain that the pass has read the queue and marked "Slow", so what
    // follows truly overlaps it.
    ASSERT_TRUE(wait_for_send_start(file()));
    Json added = queue(draft_to("Added meanwhile"));
    pass.join();
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    EXPECT_EQ((*summary)["sent"], 1);
    // "Slow" is gone and the new entry remains: the pass takes out what it sent and does not write
    // back the list it started with.
    EXPECT_EQ(on_disk(), Json::array({added}));
}

TEST_F(OutboxTest, AFailedWriteAfterASendNeverSendsItAgain) {
    queue(draft_to("Once"));
    // The file as it is before the pass marks the entry, put back later to stand for a lost write.
    const std::string before = files::read_file(file()).value();
    smtp_.set_script(R"({"rules": [{"command": "MAIL", "delay": 1, "times": 1}]})");
    Result<Json> summary = Error("not run");
    std::thread pass([&] { summary = invoke("send_queued_messages"); });
    ASSERT_TRUE(wait_for_send_start(file()));
    // From here on no write of queue.json can succeed: a folder is in its
    // place, and a rename does not replace a folder that holds something.
    std::filesystem::remove(file());
    // Makes queue.json a folder with another folder inside it. An empty one would not do, since a
    // rename can replace an empty folder.
    std::filesystem::create_directories(file() / "in-the-way");
    pass.join();
    // The message went out, but the command must still report that the outbox could not be
    // written.
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"Once", 1}}));

    // The file as it was before the pass, as if the removal never reached it.
    std::filesystem::remove_all(file());
    ASSERT_TRUE(files::write_atomic(file(), before).ok());
    // The file lists the entry again, yet the answer is empty: the running app remembers what it
    // sent and does not rely on the file alone.
    EXPECT_EQ(*invoke("get_queued_messages"), Json::array());
    auto again = invoke("send_queued_messages");
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ((*again)["sent"], 0);
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"Once", 1}}));
    // The second pass sends nothing but does bring the file up to date, so the entry is gone from
    // there as well.
    EXPECT_EQ(on_disk(), Json::array());
}

TEST_F(OutboxTest, AServerThatStopsAnsweringFailsItsEntryAtTheTimeLimit) {
    Json stuck = queue(draft_to("Stuck"));
    queue(draft_to("After"));
    // "times" is 1, so only the first entry meets the silent server; "After" is sent normally in
    // the same pass.
    smtp_.set_script(R"({"rules": [{"command": "MAIL", "delay": 20, "times": 1}]})");
    const email::Limits usual = email::session::account_limits();
    email::Limits limits = usual;
    limits.reply = 1s;
    email::session::set_account_limits(limits);
    // The limits are shared by the whole process. The destructor puts them back even when an
    // ASSERT leaves the test early.
    struct Restore {
        email::Limits limits;
        ~Restore() { email::session::set_account_limits(limits); }
    } restore{usual};

    const auto started = std::chrono::steady_clock::now();
    auto summary = invoke("send_queued_messages");
    // 10 s lies between the 1 s reply limit, with room for a slow machine, and the server's 20 s
    // delay, so a pass that sat the delay out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the pass waited for the silent server";
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    EXPECT_EQ((*summary)["sent"], 1);
    EXPECT_EQ((*summary)["failed"], 1);
    ASSERT_EQ((*summary)["errors"].size(), 1u);
    EXPECT_THAT((*summary)["errors"][0].get<std::string>(), HasSubstr("did not answer within 1 second"));
    EXPECT_EQ(received(smtp_), (std::map<std::string, int>{{"After", 1}}));
    Json kept = on_disk();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["id"], stuck["id"]);
    EXPECT_EQ(kept[0]["lastError"], (*summary)["errors"][0]);
}

}  // namespace
}  // namespace lw::messages::outbox
