// Filter runs over a POP3 account's local store: what data the rules
// load and within which limit, which actions they carry out in the store,
// and the effects and sets of the outcome. The manual run's report too.
#include "app_twin.hpp"
#include "email/types.hpp"
#include "filters/effects.hpp"
#include "filters/manual.hpp"
#include "filters/run.hpp"
#include "log_recorder.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include <sys/inotify.h>
#include <unistd.h>

namespace lw::test {
namespace {

using filters::Filter;
using filters::FilterCandidate;
using filters::FilterOutcome;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string mail(int n, std::string extra_headers = "", std::string body = "") {
    return fmt::format("From: Ann <ann@example.org>\r\nTo: bob@example.test\r\nSubject: note {}\r\n"
                       "Message-ID: <note-{}@example.org>\r\n{}\r\n{}\r\n",
                       n, n, extra_headers, body.empty() ? fmt::format("Body {}.", n) : body);
}

// The id doubles as the rule's name. Whatever is not set here keeps the default of Filter, so
// tests that need another match type set it on the result.
Filter rule(std::string id, std::vector<filters::FilterCondition> conditions,
            std::vector<filters::FilterAction> actions) {
    Filter f;
    f.id = f.name = std::move(id);
    f.conditions = std::move(conditions);
    f.actions = std::move(actions);
    return f;
}

// Gives each test its own temporary home with one POP account, "pop". Tests store messages with
// inbox(), set the rules, call run() and then look at the outcome and the stored rows. Message ids
// have the form "pop:INBOX:<uid>".
class PopFilterRun : public ::testing::Test {
protected:
    PopFilterRun() { add_account(storage(), offline_account("pop", "pop3")); }

    storage::StorageManager& storage() { return twin.state->storage; }

    // Replaces the whole list, so a test can call it again for its next case. The lock on the
    // settings is given up on return, before run() starts. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void rules(std::vector<Filter> list) {
        auto config = twin.state->storage.config.lock();
        ASSERT_TRUE(config.ok());
        config->get().config.filters = std::move(list);
    }
    // Stores the messages in the inbox and gives their candidates.
    std::vector<FilterCandidate> inbox(const std::vector<std::string>& raws) {
        std::vector<FilterCandidate> out;
        // UIDs count from 1 in the order given, so raws[0] becomes pop:INBOX:1. The tests rely on
        // this to pair mail(n) with row(n).
        for (size_t i = 0; i < raws.size(); ++i)
            out.push_back(filters::candidate_from_record(store_message(storage(), "pop:INBOX", uint32_t(i + 1), raws[i])));
        return out;
    }
    // Blocks until the run is finished, so a test can read the store straight afterwards. The
    // backend is given the path of the inbox's mbox file, the same mailbox inbox() stores into.
    FilterOutcome run(const std::vector<FilterCandidate>& candidates,
                      filters::FilterTarget target = filters::FilterTarget::Incoming) {
        auto backend = filters::FilterBackend::pop(storage().mbox_path("pop", "INBOX"));
        return runtime::block_on(
            filters::run_filters_over(*twin.state, "pop", "INBOX", std::nullopt, candidates, backend, target));
    }
    // Opens the database anew on each call and so sees what a finished run has written. A missing
    // row fails the test but gives an empty record, which lets the caller go on to its other
    // checks.
    storage::MessageRecord row(int uid) {
        auto db = storage().open_database("pop");
        EXPECT_TRUE(db.ok());
        auto found = db->get_message(fmt::format("pop:INBOX:{}", uid));
        EXPECT_TRUE(found.ok() && *found) << uid;
        return found.ok() && *found ? **found : storage::MessageRecord{};
    }
    // For checking that a message is gone: unlike row(), a missing message is no test failure
    // here. A query that fails also gives false.
    bool stored(int uid) {
        auto db = storage().open_database("pop");
        auto found = db->get_message(fmt::format("pop:INBOX:{}", uid));
        return found.ok() && found->has_value();
    }

    // Must stay declared before the twin, which is built on it: members are made in this order and
    // destroyed in reverse, so the folder outlives the program state that uses it.
    TempDir home;
    AppTwin twin{home};
};

// Reads each row twice, once whole and once with only the fields filters use, and compares the
// candidates made from both. A field left out of the narrow read would show up here as a
// difference.
TEST_F(PopFilterRun, TheNarrowReadMakesTheCandidateTheWholeRowMakes) {
    // Every stored header value, names and addresses in and out of ASCII,
    // and a message with none of them (blank and missing values).
    inbox({mail(1,
                "Cc: =?UTF-8?Q?J=C3=BCrgen?= <j@example.org>, c@example.net\r\n"
                "In-Reply-To: <a@example.org>\r\nReferences: <z@example.org> <a@example.org>\r\n"
                "List-Id: News <news.example.org>\r\nList-Unsubscribe: <mailto:u@example.org>\r\n"
                "Delivered-To: bob@example.test\r\nAuthentication-Results: mx; dkim=pass\r\n"
                "Return-Path: <bounces@example.org>\r\n"),
           "Subject:\r\nList-Id:  \r\n\r\nNo sender.\r\n"});
    auto db = storage().open_database("pop");
    ASSERT_TRUE(db.ok());
    {
        // A row with a value for every header the store keeps (an update
        // keeps the stored ones, so it is a new row).
        auto first = db->get_message("pop:INBOX:1");
        ASSERT_TRUE(first.ok() && *first);
        // A copy of message 1 under a new id keeps that message's subject, addresses and location.
        // This is why row 3 is later expected to have the subject "note 1".
        storage::MessageRecord r = **first;
        r.id = "pop:INBOX:3";
        r.uid = 3;
        r.list_id = "News <news.example.org>";
        r.list_unsubscribe = "<mailto:u@example.org>";
        r.delivered_to = "bob@example.test";
        r.auth_results = "mx; dkim=pass";
        r.return_path = "<bounces@example.org>";
        ASSERT_TRUE(db->upsert_message(r).ok());
    }
    for (const char* id : {"pop:INBOX:1", "pop:INBOX:2", "pop:INBOX:3"}) {
        auto whole = db->get_message(id);
        auto narrow = db->get_filter_fields(id);
        ASSERT_TRUE(whole.ok() && *whole && narrow.ok() && *narrow) << id;
        const FilterCandidate a = filters::candidate_from_record(**whole);
        const FilterCandidate b = filters::candidate_from_record(**narrow);
        EXPECT_EQ(b.id, a.id);
        // Presence is compared first, so that a location found by one read alone is a failure;
        // offset and length can be compared only when both have one.
        EXPECT_EQ(b.location.has_value(), a.location.has_value()) << id;
        if (a.location && b.location) {
            EXPECT_EQ(b.location->offset, a.location->offset);
            EXPECT_EQ(b.location->length, a.location->length);
        }
        EXPECT_EQ(b.from, a.from);
        EXPECT_EQ(b.to, a.to);
        EXPECT_EQ(b.cc, a.cc);
        EXPECT_EQ(b.subject, a.subject);
        EXPECT_EQ(b.headers, a.headers) << id;
        EXPECT_EQ((*narrow)->uid, (*whole)->uid);
    }
    // Guards the comparison above against two candidates that agree because both lack headers.
    // Five of the eight values were set on the copied row, the others came with message 1.
    EXPECT_EQ(filters::candidate_from_record(**db->get_filter_fields("pop:INBOX:3")).headers.size(), 8u);
    auto missing = db->get_filter_fields("pop:INBOX:4");
    ASSERT_TRUE(missing.ok());
    // An id without a row is a success with no value, not an error, so callers have to check both.
    EXPECT_FALSE(missing->has_value());

    // Read together, a few columns: those alone, the rest left unset, and
    // an id without a row in its place.
    storage::FilterColumns some;
    some.subject = some.list_id = true;
    // The ids are out of UID order and have a missing one in the middle, so the results must
    // follow the list asked for and not the order of the table.
    const std::string ids[] = {"pop:INBOX:3", "pop:INBOX:4", "pop:INBOX:1"};
    std::vector<Result<std::optional<storage::MessageRecord>>> rows;
    db->read_filter_rows(ids, some, [&](size_t at, Result<std::optional<storage::MessageRecord>>& row) {
        // The position handed to the callback has to equal the number of rows received so far: one
        // call for each id, in order, with none skipped for the missing row.
        EXPECT_EQ(at, rows.size());
        rows.push_back(std::move(row));
    });
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_TRUE(rows[0].ok() && *rows[0] && rows[1].ok() && rows[2].ok() && *rows[2]);
    EXPECT_FALSE(rows[1]->has_value());
    const FilterCandidate few = filters::candidate_from_record(**rows[0], some);
    EXPECT_EQ(few.subject, "note 1");
    // Row 3 has eight header values, but only the one whose column was asked for may appear.
    EXPECT_EQ(few.headers, (std::map<std::string, std::string>{{"list-id", "News <news.example.org>"}}));
    EXPECT_TRUE(few.from.empty() && few.to.empty() && !few.location);
    // The candidate remembers which columns it was made from. Without that, a field that was not
    // read could not be told from one that is empty.
    EXPECT_EQ(few.columns, some);
    // The UID is filled in although it is not among the columns asked for, so a row can be
    // identified whatever is selected.
    EXPECT_EQ((*rows[2])->uid, 1);
}

// A candidate made of fewer stored fields than a rule tests or an action
// uses gets the others from the store: a field taken for empty would let a
// "notContains" hold and a speech lose its sender.
TEST_F(PopFilterRun, ARunReadsTheFieldsItsCandidatesLack) {
    auto db = storage().open_database("pop");
    ASSERT_TRUE(db.ok());
    for (uint32_t uid : {1u, 2u}) {
        storage::MessageRecord r = row_for("pop:INBOX", uid, mail(int(uid)));
        const email::types::Address bob{std::nullopt, "bob@example.test"};
        r.to_addresses = email::types::write_address_list(std::span(&bob, 1));
        // Only message 1 gets a Cc and a List-Id, so that conditions on these fields tell the two
        // messages apart.
        if (uid == 1) {
            const email::types::Address carol{std::string("Carol"), "carol@example.net"};
            r.cc_addresses = email::types::write_address_list(std::span(&carol, 1));
            r.list_id = "<news.example.org>";
        }
        ASSERT_TRUE(db->upsert_message(r).ok());
    }
    storage::FilterColumns only_to;
    only_to.to = true;
    // Makes candidates for both messages from just the given columns. With only_to they know their
    // recipients and nothing else, so each case below tests a field the run has to fetch.
    auto made = [&](const storage::FilterColumns& columns) {
        std::vector<FilterCandidate> out;
        for (const char* id : {"pop:INBOX:1", "pop:INBOX:2"})
            out.push_back(filters::candidate_from_record(**db->get_filter_fields(id, columns), columns));
        return out;
    };
    const filters::FilterAction flag{"setStatus", "flagged"};
    struct Case {
        const char* what;
        filters::FilterCondition condition;
        std::set<std::string> affected;
    };
    const Case cases[] = {
        {"a subject", {"subject", "equals", "note 2"}, {"pop:INBOX:2"}},
        {"a stored header", {"List-Id", "contains", "news"}, {"pop:INBOX:1"}},
        {"the sender", {"from", "startsWith", "ann ann@"}, {"pop:INBOX:1", "pop:INBOX:2"}},
        {"a Cc left out", {"cc", "notContains", "carol"}, {"pop:INBOX:2"}},
    };
    for (const Case& c : cases) {
        rules({rule("r", {c.condition}, {flag})});
        // Flags stay set from case to case. By the third case both messages are flagged already
        // and still count as affected, so the set tells which messages were acted on, not which
        // ones changed.
        EXPECT_EQ(run(made(only_to)).affected, c.affected) << c.what;
    }
    // Read for the messages acted on: the sender and subject a speech tells.
    rules({rule("r", {{"to", "contains", "bob"}}, {{"speak", "%sender%: %subject%"}})});
    // The condition needs only the recipients, which the candidates have. Sender and subject are
    // wanted by the action alone, so columns worked out from the conditions would not be enough.
    FilterOutcome outcome = run(made(only_to));
    ASSERT_EQ(outcome.effects.size(), 2u);
    EXPECT_EQ(std::get<filters::SpeechEffect>(outcome.effects[1]).text, "Ann ann@example.org: note 2");
    // A message no longer stored is passed over.
    std::vector<FilterCandidate> gone = made(only_to);
    // The candidates were made before the delete, so the rule still matches both. That the second
    // row is gone shows only when its sender and subject are to be read, and just message 1 leaves
    // an effect.
    ASSERT_TRUE(db->delete_message("pop:INBOX:2").ok());
    EXPECT_EQ(run(gone).effects.size(), 1u);
}

// Checks which stored columns a rule list asks for. Field names count in any case, and the result
// is compared whole, so a column read without need fails as much as a missing one.
TEST(FilterHelpers, TheColumnsOfTheConditions) {
    auto columns = [](std::vector<filters::FilterCondition> conditions, filters::FilterTarget target = filters::FilterTarget::Manual) {
        return filters::condition_columns({rule("r", std::move(conditions), {{"flag", ""}})}, target);
    };
    storage::FilterColumns expected;
    expected.from = expected.subject = expected.message_id = true;
    EXPECT_EQ(columns({{"From", "contains", "a"}, {"Subject", "contains", "b"}, {"Message-ID", "equals", "c"}}),
              expected);
    storage::FilterColumns located;
    // Neither a body nor a header the store does not keep has a column of its own. Such a
    // condition asks for the location instead, with which the message itself can be read.
    located.location = true;
    EXPECT_EQ(columns({{"body", "contains", "a"}}), located);
    EXPECT_EQ(columns({{"X-Spam-Flag", "equals", "YES"}}), located);
    // The same kind of rule asks for nothing when the target is Outgoing, so the columns depend on
    // the target as well as on the conditions.
    EXPECT_EQ(columns({{"to", "contains", "a"}}, filters::FilterTarget::Outgoing), storage::FilterColumns{});
    EXPECT_FALSE(filters::condition_columns({}, filters::FilterTarget::Manual).any());
}

TEST_F(PopFilterRun, BodiesAreLoadedForAtMostFiftyMessages) {
    std::vector<std::string> raws;
    // Odd numbers get "cheap pills" and even ones "lunch". The two rules below are opposites, so
    // each message whose body is loaded matches exactly one of them.
    for (int n = 1; n <= 60; ++n) raws.push_back(mail(n, "", n % 2 ? "cheap pills" : "lunch"));
    auto candidates = inbox(raws);
    rules({rule("spam", {{"body", "contains", "pills"}}, {{"flag", ""}}),
           rule("ham", {{"Body", "notContains", "pills"}}, {{"markRead", ""}})});
    // Started after the messages are stored, so it records the run and not the preparation.
    LogRecorder log;
    FilterOutcome outcome = run(candidates);
    EXPECT_TRUE(outcome.truncated);
    // Of the messages 1 to 50, the 25 odd ones are flagged and the 25 even ones marked read. The
    // last ten match neither rule, as both need the body.
    EXPECT_EQ(outcome.affected.size(), 50u);
    for (int n = 1; n <= 60; ++n) {
        const auto r = row(n);
        const bool loaded = n <= 50;
        EXPECT_EQ(r.flagged, loaded && n % 2 == 1) << n;
        // A negative rule never fires on a body that was never read.
        EXPECT_EQ(r.seen, loaded && n % 2 == 0) << n;
    }
    // One entry for the whole run, not one for each of the ten messages left out.
    EXPECT_THAT(log.starting_with("Filters needing extra message data"),
                ElementsAre("Filters needing extra message data stopped after 50 messages in INBOX; the rest were "
                            "matched on envelope fields only"));
}

TEST_F(PopFilterRun, RawHeadersOnlyForHeadersTheStoreLacks) {
    auto candidates = inbox({mail(1, "X-Spam-Flag: YES\r\nList-Id: <dev.example.org>\r\n"), mail(2)});
    // Two copies of the first candidate keep its text and location, but the last part of their
    // ids, 0 and abc, is no usable UID. Both would match the spam rule, yet neither may appear
    // among the affected.
    candidates.push_back(candidates[0]);
    candidates.back().id = "pop:INBOX:0";
    candidates.push_back(candidates[0]);
    candidates.back().id = "pop:INBOX:abc";
    // The second rule holds when the header is absent, which can be known only after the header
    // block was read. Message 2 has no such header and is marked read; message 1 has it and is
    // only flagged.
    rules({rule("spam", {{"x-spam-flag", "equals", "yes"}}, {{"flag", ""}}),
           rule("missing", {{"x-spam-flag", "notContains", "yes"}}, {{"markRead", ""}})});
    FilterOutcome outcome = run(candidates);
    EXPECT_TRUE(row(1).flagged);
    EXPECT_FALSE(row(1).seen);
    EXPECT_TRUE(row(2).seen);
    EXPECT_FALSE(outcome.truncated);
    EXPECT_EQ(outcome.affected, (std::set<std::string>{"pop:INBOX:1", "pop:INBOX:2"}));

    // A candidate without a local copy cannot be read: rules on its body are not tried.
    auto unstored = candidates[1];
    // The body does not contain "zzz", so the rule would hold if it were tried. An empty result
    // therefore shows that it was left out, not that it failed to match.
    unstored.location.reset();
    rules({rule("b", {{"body", "notContains", "zzz"}}, {{"flag", ""}})});
    LogRecorder log("warn");
    EXPECT_TRUE(run({unstored}).affected.empty());
    EXPECT_THAT(log.messages(), ElementsAre("Filter body fetch failed for pop:INBOX:2: the message is not in local storage"));
}

TEST_F(PopFilterRun, ActionsOnTheStore) {
    auto candidates = inbox({mail(1), mail(2), mail(3), mail(4)});
    auto subject_is = [](int n) { return filters::FilterCondition{"subject", "equals", fmt::format("note {}", n)}; };
    // One rule for each message, each mixing actions that work with ones that are refused. Values
    // are trimmed and status words count in any case, so "  Read " is accepted, and "+2" is read
    // as 2. Action names must match exactly: "Move" is unknown where "move" is not.
    rules({
        rule("1", {subject_is(1)}, {{"move", "pop:Archive"}, {"label", "label-1"}, {"Move", "pop:Archive"}}),
        rule("2", {subject_is(2)}, {{"open", ""}, {"delete", ""}, {"label", "label-2"}}),
        rule("3", {subject_is(3)}, {{"setStatus", "  Read "}, {"setStatus", "seen"}, {"setPriority", "+2"},
                                    {"setPersonality", " work "}, {"copy", "pop:Archive"}}),
        rule("4", {subject_is(4)}, {{"setPriority", "6"}, {"flag", ""}, {"setStatus", "unflagged"}}),
    });
    LogRecorder log("warn");
    FilterOutcome outcome = run(candidates);
    // The entries follow the order of messages and actions. A refused action is logged and passed
    // over without ending the list: message 1 gets its label after the failed move.
    EXPECT_THAT(log.messages(),
                ElementsAre("Filter move failed for pop:INBOX:1: POP accounts have a single mailbox, so there is "
                            "nowhere to move to",
                            "Unknown filter action 'Move' ignored",
                            "Filter set-status ignored unknown value 'seen'",
                            "Filter copy failed for pop:INBOX:3: POP accounts have a single mailbox, so there is "
                            "nowhere to copy to",
                            "Filter set-priority ignored '6'; expected 1-5"));
    // The delete ended message 2's actions; its open effect went with it.
    EXPECT_FALSE(stored(2));
    // Deleted messages count as relocated, as they are no longer where the caller knew them.
    EXPECT_EQ(outcome.relocated, (std::set<std::string>{"pop:INBOX:2"}));
    EXPECT_TRUE(outcome.effects.empty());
    EXPECT_TRUE(row(3).seen);
    EXPECT_EQ(row(3).priority, 2);
    // A priority of 6 is refused, not brought down to 5, so the message stays without one.
    EXPECT_FALSE(row(4).priority.has_value());
    // Actions of a message apply in their order: it is flagged first and unflagged after, and the
    // later one decides.
    EXPECT_FALSE(row(4).flagged);
    auto config = twin.state->storage.config.lock();
    ASSERT_TRUE(config.ok());
    // Message 2 has no entry, because its label came after the delete.
    EXPECT_EQ(config->get().config.message_labels,
              (std::map<std::string, std::vector<std::string>>{{"pop:INBOX:1", {"label-1"}}}));
    EXPECT_EQ(config->get().config.message_personalities, (std::map<std::string, std::string>{{"pop:INBOX:3", "work"}}));
}

TEST_F(PopFilterRun, TheLabelsOfARunAreStoredWithOneWriteOfTheSettings) {
    std::vector<std::string> raws;
    for (int n = 1; n <= 40; ++n) raws.push_back(mail(n));
    auto candidates = inbox(raws);
    rules({rule("all", {{"from", "contains", "ann"}}, {{"label", "label-3"}}),
           rule("one", {{"subject", "equals", "note 7"}}, {{"label", " "}})});
    // Each write of config.toml renames a new file of that name into its folder.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, twin.folders.config.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    run(candidates);
    size_t writes = 0;
    // The buffer is read as a series of inotify_event structures and needs their alignment. It is
    // large enough for many events in one read.
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + got;) {
            const auto* event = reinterpret_cast<inotify_event*>(at);
            // Events of files with other names, such as a temporary one written before the rename,
            // are not counted. An event without a name has len 0 and must not be compared.
            if (event->len > 0 && std::string_view(event->name) == "config.toml") ++writes;
            // Events vary in size: the fixed part is followed by len bytes for the name and its
            // padding. Stepping by the fixed size alone would land inside a name.
            at += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    // The run carries out 41 label actions, 40 from the first rule and one from the second, and
    // still writes the settings once.
    EXPECT_EQ(writes, 1u);
    // In the order given: the blank label of the second rule removes the first's.
    auto config = twin.state->storage.config.lock();
    EXPECT_EQ(config->get().config.message_labels.size(), 39u);
    EXPECT_FALSE(config->get().config.message_labels.count("pop:INBOX:7"));
    EXPECT_EQ(config->get().config.message_labels["pop:INBOX:8"], std::vector<std::string>{"label-3"});
}

TEST_F(PopFilterRun, EffectsAreQueuedWithinTheirLimit) {
    std::vector<std::string> raws;
    for (int n = 1; n <= 7; ++n) raws.push_back(mail(n));
    auto candidates = inbox(raws);
    // The capital extension is on purpose: the file still has to be sent as audio/wav. Its content
    // is no real sound, so the type must come from the name.
    const auto sound = home.path() / "ding.WAV";
    std::ofstream(sound) << std::string(1024, 'x');
    rules({rule("all", {{"from", "contains", "ann"}},
                {{"playSound", sound.string()}, {"notify", ""}, {"speak", "New mail from %SENDER% about %subject%"}})});
    FilterOutcome outcome = run(candidates);
    // Seven messages with a sound and a speech each would make 14 effects; the queue stops at
    // five. Notifications do not go into it, which is why the speech comes directly after the
    // sound.
    ASSERT_EQ(outcome.effects.size(), 5u);
    const auto* first = std::get_if<filters::SoundEffect>(&outcome.effects[0]);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->source);
    EXPECT_THAT(*first->source, ::testing::StartsWith("data:audio/wav;base64,"));
    EXPECT_EQ(std::get<filters::SpeechEffect>(outcome.effects[1]).text,
              "New mail from Ann ann@example.org about note 1");
    // The limit on effects does not apply to this set, so all seven messages are in it.
    EXPECT_EQ(outcome.notified.size(), 7u);
}

TEST(FilterEffects, SpeechAndSounds) {
    // An empty template gives a standard sentence that tells only the sender, so the subject "x"
    // is not spoken. An empty sender is replaced by words.
    EXPECT_EQ(filters::speech_text("", "", "x"), "Mail from an unknown sender");
    EXPECT_EQ(filters::speech_text("New mail from %Sender% about %subject%", "Ann", " "),
              "New mail from Ann about no subject");
    // Percent signs that do not enclose a known name stay as written, including a placeholder
    // without its closing sign.
    EXPECT_EQ(filters::speech_text("100% % sure %sender", "Ann", "s"), "100% % sure %sender");
    TempDir dir;
    std::ofstream(dir.path() / "big.mp3") << std::string(3 * 1024 * 1024, 'x');
    // Exactly at the limit of 2097152 bytes, so it shows that the limit itself is still allowed,
    // while the 3145728 bytes of the other file are not.
    std::ofstream(dir.path() / "exact.ogg") << std::string(2097152, 'x');
    LogRecorder log("warn");
    // No such file exists, yet the entry expected below complains of its type: the extension is
    // looked at before the file is opened.
    EXPECT_FALSE(filters::sound_data_url((dir.path() / "ding.mid").string()));
    EXPECT_FALSE(filters::sound_data_url((dir.path() / "big.mp3").string()));
    EXPECT_FALSE(filters::sound_data_url((dir.path() / "none.wav").string()));
    EXPECT_FALSE(filters::sound_data_url((dir.path() / ".wav").string()));
    // Spaces around a path are dropped before it is used.
    auto exact = filters::sound_data_url(" " + (dir.path() / "exact.ogg").string() + " ");
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->starts_with("data:audio/ogg;base64,"));
    auto lines = log.messages();
    // One warning for each of the four refused files and none for the accepted one.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], HasSubstr("ding.mid\" is not a recognised audio file"));
    EXPECT_THAT(lines[1], HasSubstr("big.mp3\" is 3145728 bytes; the limit is 2097152"));
    EXPECT_THAT(lines[2], HasSubstr("none.wav\" could not be read: "));
}

TEST(FilterHelpers, TargetsHeadersAndNeeds) {
    struct Target {
        const char* value;
        std::optional<std::string> path;
    };
    // Only another folder of the same account is a target: a second account, the mailbox the
    // message is already in, an empty path and a value without an account all give none. The path
    // is everything after the first colon, so "acc1:Lists:Projects" leads to "Lists:Projects".
    const Target targets[] = {{"acc1:Archive", "Archive"}, {"acc2:Archive", std::nullopt},
                              {"acc1:INBOX", std::nullopt}, {"acc1:", std::nullopt},
                              {"Archive", std::nullopt},    {"acc1:Lists:Projects", "Lists:Projects"}};
    for (const auto& t : targets) EXPECT_EQ(filters::filter_target_path(t.value, "acc1", "INBOX"), t.path) << t.value;

    // Names are lower-cased, a folded line is joined with one space, and repeated headers are
    // joined the same way, "café" and "two" becoming "café two". A line without a colon is
    // dropped, an empty value is kept, and reading stops at the blank line.
    auto headers = filters::parse_raw_headers(
        "Subject: a\r\n\tb\r\nReceived: =?utf-8?q?caf=C3=A9?=\r\nReceived: two\r\nno colon here\r\n"
        "X-Empty:\r\n\r\nAfter: blank\r\n");
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"subject", "a b"}, {"received", "café two"}, {"x-empty", ""}}));
    // A byte-order mark before the block, and lines ended by CR alone.
    EXPECT_EQ(filters::parse_raw_headers("\xEF\xBB\xBF" "From: a@x\r\nTo: b@y\r\n\r\n"),
              (std::map<std::string, std::string>{{"from", "a@x"}, {"to", "b@y"}}));
    EXPECT_EQ(filters::parse_raw_headers("From: a@x\rSubject: s\r\tmore\r\rbody\r"),
              (std::map<std::string, std::string>{{"from", "a@x"}, {"subject", "s more"}}));
    // The result keeps the line end of the last header but not the blank line after it. Text
    // without a blank line is taken as headers throughout.
    EXPECT_EQ(filters::header_part("A: 1\r\nB: 2\r\n\r\nbody"), "A: 1\r\nB: 2\r\n");
    EXPECT_EQ(filters::header_part("A: 1\n\nbody"), "A: 1\n");
    EXPECT_EQ(filters::header_part("A: 1"), "A: 1");

    // Gives what a condition on the field makes a run load, as the pair of body and raw headers.
    // Stored fields need neither.
    auto needs = [](std::string field) {
        auto n = filters::data_needs({rule("r", {{field, "equals", ""}}, {})});
        return std::pair(n.body, n.raw_headers);
    };
    EXPECT_EQ(needs("Body"), std::pair(true, false));
    EXPECT_EQ(needs("X-Spam-Flag"), std::pair(false, true));
    EXPECT_EQ(needs("List-Id"), std::pair(false, false));
    EXPECT_EQ(needs(" list-id "), std::pair(false, false));
    EXPECT_EQ(needs("Delivered-To"), std::pair(false, false));
    // Kept only in place of a missing Delivered-To: read from the message.
    EXPECT_EQ(needs("X-Original-To"), std::pair(false, true));
    EXPECT_EQ(needs("SUBJECT"), std::pair(false, false));
    // The space matters here, unlike with " list-id ": the name is not recognised as the body and
    // is taken for a header the store does not keep.
    EXPECT_EQ(needs("body "), std::pair(false, true));
}

// A run's rules, made ready once, choose what the evaluation of one rule
// list chooses, on the texts where a matcher that lower-cases a field once
// and reuses it could differ: letters outside ASCII, encoded words and
// folded lines of raw headers, the anchored operators, empty and missing
// fields, text that is not UTF-8, and a field tested twice.
TEST(RunRules, ChooseWhatTheEvaluationChooses) {
    const auto raw = filters::parse_raw_headers(
        "X-Project: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_Z=C3=BCrich?=\r\nX-Long: first\r\n\tsecond\r\n"
        "X-Blank:\r\n\r\n");
    // The expected result is written out for each case, so the two ways of evaluating are held to
    // it and not merely to each other.
    struct Case {
        const char* subject;
        std::vector<filters::FilterCondition> conditions;
        bool holds;
        const char* match_type = "all";
        bool with_raw = false;
        const char* body = nullptr;  // loaded when given
    };
    // Both the field and the value are lower-cased before they are compared. Text that is not
    // UTF-8 keeps its capitals: the value "CR" becomes "cr" and is not found in "CR\xC8ME", while
    // "Caf\xE9", itself not UTF-8, stays as it is and matches.
    const Case cases[] = {
        {"Straße", {{"subject", "equals", "STRAßE"}}, true},
        {"STRASSE", {{"subject", "equals", "straße"}}, false},  // lower-casing, not folding
        {"ΟΔΟΣ", {{"subject", "endsWith", "ς"}}, true},         // final sigma
        {"ΟΔΟΣ", {{"subject", "endsWith", "σ"}}, false},
        {"ΑΣΑ", {{"subject", "contains", "σ"}}, true},
        {"ΟΔΟΣ ΣΟΦΟΣ", {{"subject", "contains", "ς σ"}}, true},
        {"İstanbul", {{"subject", "startsWith", "i\xCC\x87s"}}, true},  // two code points for one
        {"İstanbul", {{"subject", "startsWith", "istanbul"}}, false},
        {"i\xCC\x87stanbul", {{"subject", "equals", "İSTANBUL"}}, true},
        {"Отчёт о продажах", {{"subject", "startsWith", "ОТЧЁТ"}}, true},
        {"RE: Call", {{"subject", "endsWith", "call"}}, true},  // ASCII with capitals
        {"RE: Call", {{"subject", "equals", "re: call"}, {"subject", "startsWith", "RE"}}, true},
        {"RE: Call", {{"subject", "contains", "É"}}, false},
        {"Grüße ANN", {{"subject", "contains", "ann"}}, true},  // other letters, ASCII values
        {"Grüße ANN", {{"subject", "startsWith", "GR"}, {"subject", "endsWith", "E ANN"}}, true},
        {"Grüße ANN", {{"subject", "equals", "grüsse ann"}}, false},
        {"\xE2\x84\xAA" "ELVIN ü", {{"subject", "startsWith", "kelvin"}}, true},  // the Kelvin sign is a k
        {"\xE2\x84\xAA ü", {{"subject", "equals", "k ü"}}, true},
        {"İSTANBUL ü", {{"subject", "startsWith", "i"}}, true},  // i and a combining dot
        {"İSTANBUL ü", {{"subject", "contains", "istanbul"}}, false},
        {"Caf\xE9 CR\xC8ME", {{"subject", "contains", "caf"}}, false},  // not UTF-8: left as it is
        {"Caf\xE9 CR\xC8ME", {{"subject", "contains", "CR"}}, false},  // its capitals stay too
        {"Caf\xE9 CR\xC8ME", {{"subject", "contains", "Caf\xE9"}}, true},
        {" re: call", {{"subject", "startsWith", "re:"}}, false},
        {"re: call ", {{"subject", "endsWith", "call"}}, false},
        {"re: call", {{"subject", "startsWith", "RE:"}, {"Subject", "endsWith", "CALL"}}, true},
        {"re: call", {{"subject", "startsWith", "re:"}, {"SUBJECT", "endsWith", "re:"}}, false},
        {"re: call", {{"subject", "endsWith", "re:"}, {"subject", "equals", "RE: CALL"}}, true, "any"},
        {"", {{"subject", "equals", ""}}, true},
        {"", {{"subject", "contains", ""}}, true},
        {"", {{"subject", "notContains", ""}}, false},
        {"", {{"subject", "notContains", "x"}}, true},
        {"", {{"subject", "startsWith", "x"}}, false},
        {"x", {{"references", "equals", ""}}, true},  // a missing header is the empty text
        {"x", {{"List-Id", "contains", "DEV.LISTS"}}, true},
        {"x", {{"list-id ", "contains", "dev"}}, false},
        {"x", {{"cc", "notContains", "anyone"}}, true},
        {"x", {{"to", "endsWith", "EXAMPLE.TEST"}}, true},
        {"x", {{"subject", "Contains", "x"}}, false},  // an operator of another case never holds
        {"x", {{"subject", "matches", "x"}}, false},
        {"x", {{"x-project", "contains", "GRÜßE AUS"}}, true, "all", true},  // an encoded word, decoded
        {"x", {{"x-long", "equals", "FIRST SECOND"}}, true, "all", true},    // a folded line, joined
        {"x", {{"x-blank", "equals", ""}}, true, "all", true},
        {"x", {{"x-project", "contains", "grüße"}}, false},  // raw headers not loaded: not tested
        {"x", {{"body", "contains", "zürich"}}, true, "all", false, "GRÜSSE AUS ZÜRICH"},
        {"x", {{"body", "notContains", "zürich"}}, false},  // body not loaded: not tested
    };
    for (const Case& c : cases) {
        FilterCandidate candidate;
        candidate.id = "acc:INBOX:1";
        candidate.from = "Ann Lee ann@example.org";
        candidate.to = "Bob bob@example.test";
        candidate.subject = c.subject;
        candidate.headers = {{"list-id", "<dev.lists.example.org>"}};
        const std::string body = c.body ? c.body : "";
        // Null pointers mean not loaded, which differs from loaded and empty. The structure only
        // points at the headers and the body, so both must live as long as it is used.
        filters::RunRules::Loaded loaded;
        if (c.with_raw) loaded.headers = &raw;
        if (c.body) loaded.body = &body;
        Filter r = rule("r", c.conditions, {{"flag", ""}});
        r.match_type = c.match_type;
        filters::RunRules rules({r}, filters::FilterTarget::Manual);
        const std::string label = fmt::format("{} / {} {} '{}'", c.subject, c.conditions.back().field,
                                              c.conditions.back().op, c.conditions.back().value);
        // The rule has a single action, so a list that is not empty means that the rule holds.
        EXPECT_EQ(!rules.actions(candidate, loaded).empty(), c.holds) << label;

        // The one evaluation of a rule list, given the same texts, agrees.
        filters::MessageFields fields{candidate.from, candidate.to, candidate.cc, candidate.subject, body,
                                      loaded.headers ? *loaded.headers : candidate.headers};
        // RunRules sees from its null pointers which rules cannot be tried. The plain evaluation
        // has to be told, so this gives it the same answer: a rule is left out when it needs a
        // body or raw headers that were not loaded.
        auto usable = [&](const Filter&) {
            const auto needs = filters::data_needs({r});
            return (!needs.body || loaded.body) && (!needs.raw_headers || loaded.headers);
        };
        EXPECT_EQ(!filters::evaluate_where({r}, fields, filters::FilterTarget::Manual, usable).empty(), c.holds)
            << label;
    }
}

// One candidate's lowered texts are never taken for the next one's, and
// the actions come rule after rule as the evaluation gives them.
TEST(RunRules, EachCandidateIsMatchedOnItsOwnTexts) {
    // The second rule ends with skipRest, which keeps the third from being tried on a message the
    // second one matches. skipRest itself is not among the actions given back.
    filters::RunRules rules({rule("a", {{"subject", "contains", "INVOICE"}}, {{"label", "money"}}),
                             rule("b", {{"list-id", "equals", ""}}, {{"flag", ""}, {"skipRest", ""}}),
                             rule("c", {{"subject", "notContains", "x"}}, {{"markRead", ""}})},
                            filters::FilterTarget::Manual);
    FilterCandidate first, second, third;
    first.subject = "Your INVOICE";
    second.subject = "note";
    second.headers = {{"list-id", "<l.example.org>"}};
    third.subject = "";
    auto names = [&](const FilterCandidate& c) {
        std::vector<std::string> out;
        for (const auto& a : rules.actions(c, {})) out.push_back(a.action);
        return out;
    };
    // The first candidate has no List-Id, which counts as empty, so the second rule holds and cuts
    // off the third, although "Your INVOICE" has no x. The second candidate has a List-Id and so
    // reaches the third rule.
    EXPECT_THAT(names(first), ElementsAre("label", "flag"));
    EXPECT_THAT(names(second), ElementsAre("markRead"));
    EXPECT_THAT(names(third), ElementsAre("flag"));
    // Asked again after the others, the first candidate must give the same actions, so nothing
    // kept from the third may remain.
    EXPECT_THAT(names(first), ElementsAre("label", "flag"));
}

// Which new messages of a mailbox the record of what the program put there
// passes over, and how the record is kept.
TEST(FilteredArrivals, NewMessagesAreMatchedByTheirCopysUidElseByMessageIdAndSize) {
    TempDir home;
    AppTwin twin(home);
    add_account(twin.state->storage, offline_account("acc", "imap"));
    auto db = twin.state->storage.open_database("acc").value();
    const std::string box = "acc:Archive";
    // Adds a record for the Archive mailbox. Arguments left out mean that nothing is known of
    // them; a record without a size is later matched whatever the size.
    auto record = [&](std::optional<int64_t> validity, std::optional<int64_t> uid, std::optional<std::string> id,
                      std::optional<int64_t> size = std::nullopt, bool new_mail = true) {
        ASSERT_TRUE(db.record_filtered_arrival({0, box, validity, uid, std::move(id), size, new_mail}).ok());
    };
    record(7, 10, "a@x");           // the server said where the copy went
    record(std::nullopt, std::nullopt, "b@x");  // it did not
    record(std::nullopt, std::nullopt, "b@x");  // the same message put there twice
    record(6, 11, "c@x");           // a UID of an earlier UIDVALIDITY
    record(std::nullopt, std::nullopt, "s@x", 500, false);  // the user moved it, without COPYUID
    ASSERT_TRUE(db.record_filtered_arrival({0, "acc:Other", std::nullopt, std::nullopt, "d@x", std::nullopt, true}).ok());

    // The mailbox's current UIDVALIDITY is 7. The UID of the first record counts under it, while
    // UID 11, noted under 6, does not, and that record can be found only by its Message-ID.
    auto arrivals = filters::FilteredArrivals::read(db, box, 7);
    // Made while the pass fetched: found once the pass catches up.
    record(std::nullopt, std::nullopt, "late@x", std::nullopt, false);
    record(std::nullopt, std::nullopt, "unmet@x");
    arrivals.catch_up(db);
    struct Case {
        const char* what;
        int64_t uid;
        std::optional<std::string> message_id;
        std::optional<int64_t> size;
        bool passed_over;
        bool new_mail = true;
    };
    // The order of the cases matters, because a record that is met is used up. The two records for
    // b@x pass over UIDs 13 and 14, and nothing is left for 15. A record with a valid UID is
    // matched by it alone, so UID 12 is new despite the Message-ID of a copy.
    const Case cases[] = {
        {"another message of the same Message-ID as a copy with a UID", 12, "<a@x>", {}, false},
        {"the copy, by its UID", 10, "<a@x>", {}, true},
        {"its UID once more", 10, "<a@x>", {}, false},
        {"by Message-ID, angle brackets and space aside", 13, " <b@x> ", {}, true},
        {"the second record of that Message-ID", 14, "b@x", {}, true},
        {"and no third", 15, "<b@x>", {}, false},
        {"a UID of another UIDVALIDITY counts for nothing", 11, "<z@x>", {}, false},
        {"so it is found by its Message-ID", 16, "<c@x>", {}, true},
        {"another mailbox's record", 17, "<d@x>", {}, false},
        {"no Message-ID", 18, std::nullopt, {}, false},
        {"the Message-ID of what the user moved, another size", 19, "<s@x>", 501, false},
        {"what the user moved, its size and all: no new mail", 20, "<s@x>", 500, true, false},
        {"recorded after the read", 21, "<late@x>", {}, true, false},
    };
    for (const Case& c : cases) {
        // Null means that the message is to be filtered. Otherwise the record met is given, which
        // also tells whether the message counts as new mail.
        const auto* taken = arrivals.take(c.uid, c.message_id, c.size);
        EXPECT_EQ(taken != nullptr, c.passed_over) << c.what;
        if (taken) {
            EXPECT_EQ(taken->new_mail, c.new_mail) << c.what;
        }
    }

    // Once served, the records read go, and those caught up with that were
    // met; one made after the read that no message met stays, as does one
    // made after the catch-up.
    record(std::nullopt, std::nullopt, "e@x");
    arrivals.forget(db);
    const auto records = db.filtered_arrivals(box).value();
    std::vector<std::optional<std::string>> left;
    for (const auto& r : records) left.push_back(r.message_id);
    EXPECT_EQ(left, (std::vector<std::optional<std::string>>{"unmet@x", "e@x"}));
    // The records of another mailbox are left alone, both when matching and when clearing up.
    EXPECT_EQ(db.filtered_arrivals("acc:Other")->size(), 1u);
}

TEST(FilteredArrivals, TheRecordKeepsOnlyTheNewestTenThousand) {
    TempDir home;
    AppTwin twin(home);
    add_account(twin.state->storage, offline_account("acc", "imap"));
    auto db = twin.state->storage.open_database("acc").value();
    const int64_t kept = storage::Database::kFilteredArrivalsKept;
    // Each record differs by its UID, which makes it visible which ones were dropped.
    for (int64_t n = 1; n <= kept + 3; ++n)
        ASSERT_TRUE(db.record_filtered_arrival({0, "acc:Never", std::nullopt, n, std::nullopt, std::nullopt, true}).ok());
    auto left = db.filtered_arrivals("acc:Never").value();
    ASSERT_EQ(int64_t(left.size()), kept);
    // Three more than the limit were added, so UIDs 1 to 3 are gone. The list runs from the oldest
    // to the newest.
    EXPECT_EQ(left.front().uid, 4);
    EXPECT_EQ(left.back().uid, kept + 3);
}

// An IMAP account is connected to only when one of its messages is stored,
// and its reading problems come before its connection's.
TEST_F(PopFilterRun, AManualRunConnectsOnlyForStoredMessages) {
    add_account(storage(), offline_account("imap", "imap"));
    // Only UID 2 is stored; 1 and 3 stand for messages that have gone since the user chose them.
    store_message(storage(), "imap:INBOX", 2, mail(2), false);
    rules({rule("r", {{"from", "contains", "ann"}}, {{"flag", ""}})});
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> errors;
    };
    const std::string refused = "Could not connect to Offline: ";
    // The first case has no connection error at all, as nothing stored was left to act on. In the
    // last, the missing message is named second but still reported before the failed connection.
    const Case cases[] = {
        {{"imap:INBOX:1", "imap:INBOX:3"},
         {"Message imap:INBOX:1 is no longer stored", "Message imap:INBOX:3 is no longer stored"}},
        {{"imap:INBOX:1", "imap:INBOX:2"}, {"Message imap:INBOX:1 is no longer stored", refused}},
        {{"imap:INBOX:2", "imap:INBOX:3"}, {"Message imap:INBOX:3 is no longer stored", refused}},
    };
    for (const Case& c : cases) {
        Json report = *twin.invoke("filter_messages", {{"messageIds", c.ids}});
        // Stays 0 even where message 2 is stored: without a connection it is not examined.
        EXPECT_EQ(report["examined"], 0) << c.ids[0];
        ASSERT_EQ(report["errors"].size(), c.errors.size()) << report.dump();
        for (size_t i = 0; i < c.errors.size(); ++i)
            EXPECT_THAT(report["errors"][i].get<std::string>(), ::testing::StartsWith(c.errors[i])) << report.dump();
    }
}

TEST_F(PopFilterRun, ManualRunReport) {
    auto candidates = inbox({mail(1), mail(2)});
    // Message 1 matches both rules, but the delete ends its actions, so neither of its sounds is
    // queued. Only message 2 adds an effect.
    rules({rule("del", {{"subject", "equals", "note 1"}}, {{"delete", ""}, {"playSound", ""}}),
           rule("both", {{"from", "contains", "ann"}}, {{"playSound", ""}})});
    Json empty = *twin.invoke("filter_messages", {{"messageIds", Json::array()}});
    // With no ids the report still has each of its keys, and their order is checked too, since the
    // text is compared as a whole.
    EXPECT_EQ(empty.dump(), R"({"examined":0,"affected":0,"relocated":0,"errors":[],"truncated":false,)"
                            R"("relayCapped":false,"effects":[]})");
    Json report = *twin.invoke("filter_messages", {{"messageIds", Json::array({"pop:INBOX:2", "pop:INBOX:1",
                                                                               "pop:INBOX:1", "nocolon:1", "pop:INBOX:",
                                                                               "ghost:INBOX:1", "pop:Lists:Projects:7"})}});
    // The repeated id is examined twice, together with message 2 making three, but message 1
    // counts once among the affected and the relocated.
    EXPECT_EQ(report["examined"], 3);
    EXPECT_EQ(report["affected"], 2);
    EXPECT_EQ(report["relocated"], 1);
    // The sound action names no file, which leaves the source null. The effect is still reported.
    EXPECT_EQ(report["effects"], Json::array({{{"kind", "sound"}, {"source", nullptr}}}));
    // A well-formed id has an account, a folder and a UID, so "nocolon:1" is malformed, while
    // "pop:INBOX:" is looked up and not found. The errors do not follow the order of the ids: the
    // unknown account comes before the messages missing from "pop".
    EXPECT_EQ(report["errors"], Json::array({"Skipped malformed message id nocolon:1",
                                             "Could not load account ghost: Unknown account: ghost",
                                             "Message pop:INBOX: is no longer stored",
                                             "Message pop:Lists:Projects:7 is no longer stored"}));
    EXPECT_FALSE(stored(1));
}

}  // namespace
}  // namespace lw::test
