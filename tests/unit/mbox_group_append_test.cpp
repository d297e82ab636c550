// Appending messages in groups with one sync per group, and finding the
// whole messages after a given byte of an mbox file.
#include "mbox.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>

namespace lw::mbox {
namespace {

using namespace std::chrono;

const time::Instant kGroupDate(sys_days(2026y / January / 5) + 9h + 3min + 7s);

class GroupAppend : public ::testing::Test {
protected:
    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "acct" / "mailboxes" / "INBOX.mbox";
};

TEST_F(GroupAppend, AGroupIsRecordedOnceCommittedAndReadsBackLikeSingleAppends) {
    GroupAppender group(file_);
    const std::string first = "Message-ID: <a@x>\r\nSubject: one\r\n\r\nFrom here\r\n";
    const std::string second = "Message-ID: <b@x>\r\n\r\nno final line break";
    auto a = group.append("a@x", kGroupDate, first);
    ASSERT_TRUE(a.ok()) << a.error().full();
    // Another writer's single append lands between the group's.
    auto other = append_message_at(file_, "c@x", kGroupDate, "Subject: other\n\nbody\n");
    ASSERT_TRUE(other.ok());
    auto b = group.append("b@x", kGroupDate, second);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(group.pending());

    int recorded = 0;
    auto committed = group.commit([&]() -> Result<void> {
        ++recorded;
        return {};
    });
    ASSERT_TRUE(committed.ok()) << committed.error().full();
    EXPECT_EQ(recorded, 1);
    EXPECT_FALSE(group.pending());
    EXPECT_EQ(read_message_at(file_, *a).value(), first);
    EXPECT_EQ(read_message_at(file_, *other).value(), "Subject: other\n\nbody\n");
    EXPECT_EQ(read_message_at(file_, *b).value(), second);
}

TEST_F(GroupAppend, AFileRewrittenDuringTheGroupIsNeverRecorded) {
    GroupAppender group(file_);
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: one\n\nx\n").ok());
    // A compaction writes a new file and renames it over the old one.
    auto fresh = dir_ / "acct" / "mailboxes" / "INBOX.mbox.new";
    { std::ofstream(fresh) << ""; }
    std::filesystem::rename(fresh, file_);
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: two\n\ny\n").ok());
    bool recorded = false;
    auto committed = group.commit([&]() -> Result<void> {
        recorded = true;
        return {};
    });
    EXPECT_FALSE(committed.ok());
    EXPECT_FALSE(recorded) << "the first message of the group went with the old file";

    // The next group starts afresh on the new file.
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: three\n\nz\n").ok());
    EXPECT_TRUE(group.commit([&]() -> Result<void> {
                         recorded = true;
                         return {};
                     })
                    .ok());
    EXPECT_TRUE(recorded);
}

TEST_F(GroupAppend, AFailingRecordIsReported) {
    GroupAppender group(file_);
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: one\n\nx\n").ok());
    auto committed = group.commit([]() -> Result<void> { return Error("disk full"); });
    ASSERT_FALSE(committed.ok());
    EXPECT_EQ(committed.error().full(), "disk full");
}

TEST_F(GroupAppend, AllOfABatchGoInOrderAndASealedGroupIsCommittedWhileTheNextIsAppended) {
    GroupAppender group(file_);
    const std::vector<std::string> raws = {"Message-ID: <1@x>\r\n\r\nFrom the start\r\n", "Subject: 2\n\nbody\n",
                                           "Message-ID: <3@x>\r\n\r\nno final line break"};
    std::vector<NewMessage> first;
    for (const auto& raw : raws) first.push_back(NewMessage{"a@x", kGroupDate, raw});
    auto places = group.append_all(first);
    ASSERT_EQ(places.size(), raws.size());
    for (const auto& p : places) ASSERT_TRUE(p.ok()) << p.error().full();
    SealedGroup sealed = group.seal();
    EXPECT_FALSE(group.pending());

    // The next group is under way before the first is committed.
    auto later = group.append("b@x", kGroupDate, "Subject: later\n\nx\n");
    ASSERT_TRUE(later.ok());
    EXPECT_TRUE(group.pending());
    int recorded = 0;
    ASSERT_TRUE(group.commit_sealed(sealed, [&]() -> Result<void> {
                         ++recorded;
                         return {};
                     }).ok());
    EXPECT_EQ(recorded, 1);
    EXPECT_TRUE(group.pending()) << "committing a sealed group leaves the open one alone";
    for (size_t i = 0; i < raws.size(); ++i) EXPECT_EQ(read_message_at(file_, *places[i]).value(), raws[i]);
    EXPECT_EQ(read_message_at(file_, *later).value(), "Subject: later\n\nx\n");

    // An empty group records at once; an empty batch writes nothing.
    EXPECT_TRUE(group.append_all({}).empty());
    ASSERT_TRUE(group.commit([&]() -> Result<void> {
                         ++recorded;
                         return {};
                     }).ok());
    ASSERT_TRUE(group.commit_sealed(group.seal(), [&]() -> Result<void> {
                         ++recorded;
                         return {};
                     }).ok());
    EXPECT_EQ(recorded, 3);
}

TEST_F(GroupAppend, ASealedGroupWhoseFileWasRewrittenBeforeItsCommitIsNeverRecorded) {
    GroupAppender group(file_);
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: one\n\nx\n").ok());
    SealedGroup sealed = group.seal();
    auto fresh = dir_ / "acct" / "mailboxes" / "INBOX.mbox.new";
    { std::ofstream(fresh) << ""; }
    std::filesystem::rename(fresh, file_);
    // The group after it goes to the new file and is recorded.
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: two\n\ny\n").ok());
    SealedGroup next = group.seal();

    bool recorded = false;
    EXPECT_FALSE(group.commit_sealed(sealed, [&]() -> Result<void> {
                          recorded = true;
                          return {};
                      }).ok());
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(group.commit_sealed(next, [&]() -> Result<void> {
                         recorded = true;
                         return {};
                     }).ok());
    EXPECT_TRUE(recorded);
}

// A write the file system refuses part-way (here: past the file size
// limit) is cut back off the file; the messages after it are still stored.
TEST_F(GroupAppend, AMessageThatCannotBeWrittenIsCutBackAndTheRestOfTheBatchGoesOn) {
    GroupAppender group(file_);
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: before\n\nx\n").ok());
    const uint64_t size = std::filesystem::file_size(file_);
    const std::string big = "Subject: big\n\n" + std::string(8192, 'b') + "\n";
    const std::string small = "Subject: small\n\ny\n";
    std::vector<NewMessage> batch = {{"a@x", kGroupDate, "Subject: first\n\nz\n"}, {"a@x", kGroupDate, big},
                                     {"a@x", kGroupDate, small}};

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = size + 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto places = group.append_all(batch);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_EQ(places.size(), 3u);
    ASSERT_TRUE(places[0].ok());
    EXPECT_FALSE(places[1].ok());
    ASSERT_TRUE(places[2].ok()) << places[2].error().full();
    EXPECT_EQ(places[2]->offset, places[0]->offset + places[0]->length + 1 + from_line("a@x", kGroupDate).size())
        << "the next message starts where the cut one did";
    ASSERT_TRUE(group.commit([] { return Result<void>(); }).ok());
    EXPECT_EQ(read_message_at(file_, *places[2]).value(), small);
    std::vector<std::string> found;
    ASSERT_TRUE(each_message_after(file_, 0, [&](const StoredMessage& m) { found.push_back(read_message_at(file_, m.at).value()); }).ok());
    EXPECT_EQ(found, (std::vector<std::string>{"Subject: before\n\nx\n", "Subject: first\n\nz\n", small}));
}

// A batch larger than what one write takes goes out in several writes;
// quoting, places and separators come out as for one.
TEST_F(GroupAppend, ABatchWrittenInSeveralPiecesReadsBackWhole) {
    const std::string filler(120 * 1024, 'a');
    struct Case {
        const char* name;
        std::string raw;
    };
    const std::vector<Case> cases = {
        {"From line first in the body, CRLF", "Subject: 1\r\n\r\nFrom me\r\n" + filler + "\r\n"},
        {"From line after a long body, LF", "Subject: 2\n\n" + filler + "\nFrom here on\n>From quoted\n"},
        {"From line as the very first bytes", "From nobody\nSubject: 3\n\n" + filler},
        {"no From line, no final line break", "Subject: 4\r\n\r\n" + filler + "From inside a line"},
        {"From line right after the previous one", "Subject: 5\n\nFrom a\nFrom b\n" + filler + "\n"},
    };
    std::vector<NewMessage> batch;
    for (const Case& c : cases) batch.push_back({"a@x", kGroupDate, c.raw});
    GroupAppender group(file_);
    auto places = group.append_all(batch);
    ASSERT_EQ(places.size(), cases.size());
    ASSERT_TRUE(group.commit([] { return Result<void>(); }).ok());
    // A From line left unquoted would show up as a message of its own.
    std::vector<uint64_t> found;
    ASSERT_TRUE(each_message_after(file_, 0, [&](const StoredMessage& m) { found.push_back(m.at.offset); }).ok());
    ASSERT_EQ(found.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(places[i].ok()) << cases[i].name;
        EXPECT_EQ(read_message_at(file_, *places[i]).value(), cases[i].raw) << cases[i].name;
        EXPECT_EQ(found[i], places[i]->offset) << cases[i].name;
    }
}

// A batch that fails after some of it was already written is cut back to
// where it began and written one message at a time: every message that
// fits is in the file once.
TEST_F(GroupAppend, ABatchFailingAfterItsFirstWritesLeavesEachFittingMessageOnce) {
    GroupAppender group(file_);
    ASSERT_TRUE(group.append("a@x", kGroupDate, "Subject: before\n\nx\n").ok());
    const uint64_t size = std::filesystem::file_size(file_);
    std::vector<std::string> raws;
    for (char c : std::string("pqrs")) raws.push_back("Subject: " + std::string(1, c) + "\n\n" + std::string(100 * 1024, c) + "\n");
    std::vector<NewMessage> batch;
    for (const std::string& raw : raws) batch.push_back({"a@x", kGroupDate, raw});
    // Room for the first three messages, not the fourth.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = size + 3 * (100 * 1024 + 200) + 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto places = group.append_all(batch);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_EQ(places.size(), 4u);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(places[i].ok()) << i;
    EXPECT_FALSE(places[3].ok());
    ASSERT_TRUE(group.commit([] { return Result<void>(); }).ok());
    std::vector<std::string> found;
    ASSERT_TRUE(each_message_after(file_, 0, [&](const StoredMessage& m) {
                    found.push_back(read_message_at(file_, m.at).value());
                }).ok());
    EXPECT_EQ(found, (std::vector<std::string>{"Subject: before\n\nx\n", raws[0], raws[1], raws[2]}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read_message_at(file_, *places[i]).value(), raws[i]) << i;
}

TEST(EachMessageAfter, FindsEveryWholeMessageWithItsPlaceSizeAndMessageId) {
    struct Case {
        std::string name;
        std::string raw;
        std::string message_id;
    };
    const Case cases[] = {
        {"plain", "Message-ID: <plain@x>\r\nSubject: a\r\n\r\nbody\r\n", "<plain@x>"},
        {"quoted From lines", "Message-Id:  <quoted@x> \r\n\r\nFrom me\r\n>From you\r\n", "<quoted@x>"},
        {"folded id", "Subject: b\nMESSAGE-ID:\n <folded@x>\n\nbody\n", "<folded@x>"},
        {"id in the body only", "Subject: c\n\nMessage-ID: <not-a-header@x>\n", ""},
        {"no final line break", "Message-ID: <open@x>\n\nend", "<open@x>"},
    };
    test::TempDir dir;
    auto file = dir / "box.mbox";
    // Something before `from` is never reported.
    auto skipped = append_message_at(file, "s@x", kGroupDate, "Message-ID: <skipped@x>\n\nold\n");
    ASSERT_TRUE(skipped.ok());
    uint64_t from = skipped->offset + skipped->length;
    std::vector<Location> places;
    for (const auto& c : cases) places.push_back(append_message_at(file, "a@x", kGroupDate, c.raw).value());

    std::vector<StoredMessage> found;
    ASSERT_TRUE(each_message_after(file, from, [&](const StoredMessage& m) { found.push_back(m); }).ok());
    ASSERT_EQ(found.size(), std::size(cases));
    for (size_t i = 0; i < found.size(); ++i) {
        const Case& c = cases[i];
        if (c.name == "no final line break") {
            // Two line feeds end it: the scan cannot tell the last from the
            // message, so it reports one byte more, which no size matches.
            EXPECT_EQ(found[i].at.offset, places[i].offset) << c.name;
            EXPECT_EQ(found[i].unquoted_length, c.raw.size() + 1) << c.name;
        } else {
            EXPECT_EQ(found[i].at, places[i]) << c.name;
            EXPECT_EQ(found[i].unquoted_length, c.raw.size()) << c.name;
        }
        EXPECT_EQ(found[i].message_id, c.message_id) << c.name;
    }
}

TEST(EachMessageAfter, PassesOverAMessageCutShortAndAMissingFile) {
    test::TempDir dir;
    auto file = dir / "box.mbox";
    int calls = 0;
    ASSERT_TRUE(each_message_after(file, 0, [&](const StoredMessage&) { ++calls; }).ok());
    EXPECT_EQ(calls, 0);

    auto whole = append_message_at(file, "a@x", kGroupDate, "Message-ID: <whole@x>\n\nbody\n").value();
    // A write cut off in the middle of a message: no blank line ends it.
    { std::ofstream(file, std::ios::app) << "From b@x Mon Jan 05 09:03:07 2026\nMessage-ID: <cut@x>\n\nhalf a li"; }
    std::vector<StoredMessage> found;
    ASSERT_TRUE(each_message_after(file, 0, [&](const StoredMessage& m) { found.push_back(m); }).ok());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at, whole);

    // The next append starts after a blank line, so the cut message now
    // ends like a whole one: it is found with the size of what was
    // written, which is not the size of the message it was meant to be.
    auto next = append_message_at(file, "c@x", kGroupDate, "Message-ID: <next@x>\n\nbody\n").value();
    found.clear();
    ASSERT_TRUE(each_message_after(file, whole.offset + whole.length, [&](const StoredMessage& m) {
                    found.push_back(m);
                }).ok());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].message_id, "<cut@x>");
    EXPECT_EQ(found[0].unquoted_length, std::string("Message-ID: <cut@x>\n\nhalf a li\n").size());
    EXPECT_EQ(found[1].at, next);
    EXPECT_EQ(found.back().message_id, "<next@x>");
}


TEST(CutTornTail, CutsOnlyAMessageCutShortAfterTheLastWholeOne) {
    const std::string from_line = "From b@x Mon Jan 05 09:03:07 2026\n";
    const std::string unrecorded = from_line + "Message-ID: <unrecorded@x>\n\nwhole\n\n";
    struct Case {
        std::string name;
        std::string tail;  // written after the recorded message
        uint64_t cut;      // bytes expected to go
    };
    const Case cases[] = {
        {"cut in the body", from_line + "Message-ID: <cut@x>\n\nhalf a li", from_line.size() + 30},
        {"cut in the From line", "From b@x Mon", 12},
        {"cut in the word From", "Fr", 2},
        {"only the From line", from_line, from_line.size()},
        {"after an unrecorded whole message", unrecorded + from_line + "Message-ID: <cut@x>\n",
         from_line.size() + 20},
        {"nothing after the recorded message", "", 0},
        {"an unrecorded whole message at the end", unrecorded, 0},
        {"bytes that begin no From line", "garbage without a line end", 0},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        auto file = dir / "box.mbox";
        auto recorded = append_message_at(file, "a@x", kGroupDate, "Message-ID: <recorded@x>\n\nbody\n").value();
        { std::ofstream(file, std::ios::app) << c.tail; }
        const uint64_t before = std::filesystem::file_size(file);
        auto cut = cut_torn_tail(file, recorded.offset + recorded.length);
        ASSERT_TRUE(cut.ok()) << c.name << ": " << cut.error().full();
        EXPECT_EQ(*cut, c.cut) << c.name;
        EXPECT_EQ(std::filesystem::file_size(file), before - c.cut) << c.name;

        // After the next append every message found is one that was whole.
        ASSERT_TRUE(append_message_at(file, "c@x", kGroupDate, "Message-ID: <next@x>\n\nbody\n").ok());
        std::vector<std::string> ids;
        ASSERT_TRUE(each_message_after(file, 0, [&](const StoredMessage& m) { ids.push_back(m.message_id); }).ok());
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "<cut@x>"), 0) << c.name;
        EXPECT_EQ(ids.front(), "<recorded@x>") << c.name;
        EXPECT_EQ(ids.back(), "<next@x>") << c.name;
        EXPECT_EQ(read_message_at(file, recorded).value(), "Message-ID: <recorded@x>\n\nbody\n") << c.name;
    }
}

TEST(CutTornTail, NeverCutsBeforeItsStartAndLeavesAMissingFileMissing) {
    test::TempDir dir;
    auto file = dir / "box.mbox";
    EXPECT_EQ(cut_torn_tail(file, 0).value(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));

    // A message cut short with nothing recorded before it goes whole.
    { std::ofstream(file) << "From b@x Mon Jan 05 09:03:07 2026\nMessage-ID: <cut@x>\n\nha"; }
    const uint64_t size = std::filesystem::file_size(file);
    // A start past its From line (something recorded there) cuts nothing.
    EXPECT_EQ(cut_torn_tail(file, 40).value(), 0u);
    EXPECT_EQ(std::filesystem::file_size(file), size);
    EXPECT_EQ(cut_torn_tail(file, 0).value(), size);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

}  // namespace
}  // namespace lw::mbox
