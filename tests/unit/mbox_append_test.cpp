// Appending messages to mbox files and reading them back by location.
#include "mbox.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <thread>

namespace lw::mbox {
namespace {

using namespace std::chrono;

// Must stay in step with the From line below, which spells out the same moment: 5 January 2026 is
// a Monday.
const time::Instant kDate(sys_days(2026y / January / 5) + 9h + 3min + 7s);
// The separator line written ahead of a message from the default sender, 34 bytes long. The tests
// add its size to work out where a message's own bytes begin.
const std::string kFrom = "From a@x Mon Jan 05 09:03:07 2026\n";

// Each test gets a fresh folder and works on one mbox file in it. Neither the file nor the two
// folders above it exist until the first append.
class MboxAppend : public ::testing::Test {
protected:
    // A failed append marks the test as failed but doesn't stop it; the caller then goes on with a
    // default location.
    Location append(std::string_view raw, std::string_view sender = "a@x") {
        auto at = append_message_at(file_, sender, kDate, raw);
        EXPECT_TRUE(at.ok()) << at.error().full();
        return at.value_or({});
    }
    // The fallback text matches no message used here, so a failed read also fails the comparison
    // that follows.
    std::string read(Location at) {
        auto bytes = read_message_at(file_, at);
        EXPECT_TRUE(bytes.ok()) << bytes.error().full();
        return bytes.value_or("<failed>");
    }

    test::TempDir dir_;
    // Must be declared after the temporary folder, since members are initialized in order and this
    // path is built from it.
    std::filesystem::path file_ = dir_ / "acct" / "mailboxes" / "INBOX.mbox";
};

TEST_F(MboxAppend, QuotingTableRoundTrips) {
    struct Case {
        std::string message;
        std::string stored;
    };
    // A line is quoted with one more ">" when it starts with any number of ">" followed by "From "
    // with its space. That is why ">>>From\n" and "From: someone\n" stay as they are. Since
    // already quoted lines are quoted again, taking one ">" off on reading restores every message
    // exactly.
    const Case cases[] = {
        {"From here on\n", ">From here on\n"},
        {">From a quote\n", ">>From a quote\n"},
        {">>From deeper\n", ">>>From deeper\n"},
        {">>>From\n", ">>>From\n"},
        {"From: someone\n", "From: someone\n"},
        {"from here on\n", "from here on\n"},
        {"> From here\n", "> From here\n"},
        {"Subject: x\n\nFrom me\n>From you\n>>>From\n", "Subject: x\n\n>From me\n>>From you\n>>>From\n"},
        // "From " inside a line, and more than once in one
        {"Sent From here\nx >From y\n", "Sent From here\nx >From y\n"},
        {"From a From b\n>From c >From d\nFrom ", ">From a From b\n>>From c >From d\n>From "},
        {"a\r\nFrom b\r\n", "a\r\n>From b\r\n"},
        // Capital Fs and spaces near the word, as in base64 and in text
        {"QUFGRkZGRkZGRkZG\nFrom x\n", "QUFGRkZGRkZGRkZG\n>From x\n"},
        {"F\nFFrom x\nFromFrom y\nFro From\nFrom", "F\nFFrom x\nFromFrom y\nFro From\nFrom"},
        {"x\nFrom  y\nFrom\nFrom\tz\nFrom ", "x\n>From  y\nFrom\nFrom\tz\n>From "},
    };
    // All cases share one file, so each append also has to work behind the messages of the earlier
    // cases.
    for (const auto& c : cases) {
        auto before = std::filesystem::exists(file_) ? std::filesystem::file_size(file_) : 0;
        Location at = append(c.message);
        // The location points past the From line: in the first case at 0 + 34.
        EXPECT_EQ(at.offset, before + kFrom.size()) << c.message;
        // The length counts the bytes in the file, with quoting. "From here on\n" has 13 bytes and
        // is stored as 14.
        EXPECT_EQ(at.length, c.stored.size()) << c.message;
        EXPECT_EQ(test::read_file(file_).substr(at.offset, at.length), c.stored) << c.message;
        EXPECT_EQ(read(at), c.message);
    }
}

TEST_F(MboxAppend, LayoutOfStoredMessages) {
    std::string hundred = std::string(99, 'x') + "\n";
    Location first = append(hundred);
    EXPECT_EQ(first, (Location{kFrom.size(), 100}));
    Location second = append("no final line feed");
    // 34 for the first From line, 100 for the message, 1 for the blank line after it and 34 for
    // the second From line make 169.
    EXPECT_EQ(second.offset, kFrom.size() + 100 + 1 + kFrom.size());
    // The line feed added to end the last line is not part of the length, so reading gives the
    // message back without it.
    EXPECT_EQ(second.length, 18u);
    Location empty = append("");
    EXPECT_EQ(empty.length, 0u);
    Location crlf = append("A: b\r\n\r\nFrom x\r\n");
    // The message has 16 bytes, and the ">" in front of "From x" makes 17.
    EXPECT_EQ(crlf.length, 17u);

    // A blank line closes every message. One that doesn't end in a line feed, the empty one
    // included, first gets one to end its line, hence the two line feeds there.
    EXPECT_EQ(test::read_file(file_), kFrom + hundred + "\n" + kFrom + "no final line feed\n\n" + kFrom + "\n\n" +
                                          kFrom + "A: b\r\n\r\n>From x\r\n\n");
    EXPECT_EQ(read(first), hundred);
    EXPECT_EQ(read(second), "no final line feed");
    EXPECT_EQ(read(empty), "");
    EXPECT_EQ(read(crlf), "A: b\r\n\r\nFrom x\r\n");
}

TEST_F(MboxAppend, CreatesOwnerOnlyFilesAndFolders) {
    append("x\n");
    using std::filesystem::perms;
    // The mask leaves only the read, write and execute bits, so special bits such as set-group-id
    // on a folder can't upset the comparison.
    EXPECT_EQ(std::filesystem::status(file_).permissions() & perms::all, perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir_ / "acct").permissions() & perms::all, perms::owner_all);
    EXPECT_EQ(std::filesystem::status(dir_ / "acct" / "mailboxes").permissions() & perms::all, perms::owner_all);
}

TEST_F(MboxAppend, BatchStoresAllWithCorrectLocations) {
    std::vector<std::string> raws = {"one\n", "", "From two", ">From three\n"};
    std::vector<NewMessage> batch;
    for (const auto& raw : raws) batch.push_back({"s@x", kDate, raw});
    // The locations come back in the order of the batch, which lets the loop below pair them up by
    // index.
    auto locations = append_messages_at(file_, batch);
    ASSERT_TRUE(locations.ok()) << locations.error().full();
    ASSERT_EQ(locations->size(), raws.size());
    for (size_t i = 0; i < raws.size(); ++i) EXPECT_EQ(read((*locations)[i]), raws[i]) << i;
    // A single append behind the batch shows that the last message of the batch was closed
    // properly.
    Location after = append("after\n");
    EXPECT_EQ(read(after), "after\n");
}

TEST_F(MboxAppend, FileCutShortByACrashStillTakesNewMessagesCleanly) {
    Location kept = append("kept\n");
    auto clean_end = std::filesystem::file_size(file_);
    // A crash in the middle of the next append left a part of it.
    for (std::string torn : {"From a@x Mon Jan 05 09:0", "From a@x Mon Jan 05 09:03:07 2026\npart\n"}) {
        // Takes the file back to the end of the kept message, so the second fragment doesn't land
        // behind what the first round left.
        std::filesystem::resize_file(file_, clean_end);
        { std::FILE* f = std::fopen(file_.c_str(), "ab"); std::fputs(torn.c_str(), f); std::fclose(f); }
        Location next = append("next\n");
        EXPECT_EQ(read(next), "next\n");
        EXPECT_EQ(read(kept), "kept\n");
        std::string content = test::read_file(file_);
        // Looks at the two bytes just ahead of the From line. The first fragment stops in the
        // middle of a line and the second after a line feed; in both cases the append has to fill
        // up to a blank line, or the new From line would run into the fragment.
        EXPECT_EQ(content.substr(next.offset - kFrom.size() - 2, 2), "\n\n") << "From line after a blank line";
    }
}

TEST_F(MboxAppend, RowsOfAFileTruncatedAfterACrashFailClearly) {
    Location first = append("first\n");
    Location second = append("second message\n");
    // The file lost its last message (restored from an old copy, say).
    std::filesystem::resize_file(file_, second.offset + 3);
    auto past_end = read_message_at(file_, second);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().full(), "Could not read the stored message: unexpected end of file");
    EXPECT_EQ(read(first), "first\n");
    // A new append goes after the torn end, never under the old location.
    Location third = append("third\n");
    EXPECT_GT(third.offset, second.offset + 3);
    // The file has grown again and there are enough bytes at the old location, so running into the
    // end no longer gives the mismatch away. The read has to notice that these bytes are not one
    // whole message.
    auto stale = read_message_at(file_, second);
    EXPECT_FALSE(stale.ok());
}

TEST_F(MboxAppend, BadLocationsAreReportedNotReturned) {
    Location first = append("Subject: one\n\nbody one\n");
    Location second = append("Subject: two\n\nbody two\n");
    struct Case {
        const char* what;
        Location at;
        std::string error_start;
    };
    // Byte 14 of the first message is where its body starts, right after a blank line but with no
    // From line before it. Its length is 23, so 3 more run over the blank line and 2 bytes into
    // the next From line. In the last case offset plus length wraps round to 6 in 64 bits, so a
    // plain sum would look like a place within the file.
    const Case cases[] = {
        {"offset inside a message", {first.offset + 14, 10}, "No stored message starts at byte"},
        {"offset on the From line", {second.offset - 5, 10}, "No stored message starts at byte"},
        {"offset zero", {0, 5}, "No stored message starts at byte"},
        {"length too short", {first.offset, first.length - 5}, "No stored message starts at byte"},
        {"length into the next message", {first.offset, first.length + 3}, "No stored message starts at byte"},
        {"past the end", {second.offset, second.length + 100}, "Could not read the stored message: "},
        {"huge offset", {~uint64_t(0) - 3, 10}, "Could not read the stored message: "},
    };
    for (const auto& c : cases) {
        auto got = read_message_at(file_, c.at);
        ASSERT_FALSE(got.ok()) << c.what;
        EXPECT_TRUE(got.error().full().starts_with(c.error_start)) << c.what << ": " << got.error().full();
    }
    auto missing = read_message_at(dir_ / "none.mbox", first);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "Could not open " + (dir_ / "none.mbox").string() + ": No such file or directory");
}

TEST_F(MboxAppend, ConcurrentAppendsToOneFileStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    // One list per thread, all created up front, so the threads can store their results without a
    // lock.
    std::vector<std::vector<std::pair<Location, std::string>>> stored(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing it. The rest is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Big enough to need several writes, with lines to quote.
                std::string raw = fmt::format("Subject: {} {}\n\n", t, i);
                // Even lines start with "From " and odd ones with ">From ", so all 2000 need
                // quoting.
                for (int line = 0; line < 2000; ++line) raw += fmt::format("{}From thread {} line {}\n", line % 2 ? ">" : "", t, line);
                auto at = append_message_at(file_, fmt::format("t{}@x", t), kDate, raw);
                // A failed append is simply not recorded here; the count after the join brings it
                // to light.
                if (at.ok()) stored[t].emplace_back(*at, std::move(raw));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<Location> all;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(stored[t].size(), size_t(kEach));
        for (const auto& [at, raw] : stored[t]) {
            all.push_back(at);
            ASSERT_EQ(read(at), raw);
        }
    }
    std::sort(all.begin(), all.end(), [](auto a, auto b) { return a.offset < b.offset; });
    // Strictly greater, because at least a From line lies between the end of one message and the
    // start of the next. Equal or smaller would mean that two appends overlapped.
    for (size_t i = 1; i < all.size(); ++i) ASSERT_GT(all[i].offset, all[i - 1].offset + all[i - 1].length);
}

TEST_F(MboxAppend, FailureReportsTheSystemError) {
    // The parent "folder" is a file.
    test::write_file(dir_ / "plain", "x");
    // The folder can't be created below a plain file, and the caller gets the bare system text for
    // that.
    auto at = append_message_at(dir_ / "plain" / "INBOX.mbox", "a@x", kDate, "x\n");
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error().full(), "Not a directory");
}

TEST_F(MboxAppend, FailedAppendLeavesNoHalfMessage) {
    Location kept = append("kept\n");
    auto size = std::filesystem::file_size(file_);
    // Let the file system refuse to grow the file past 64 KiB.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write crosses the limit. Ignored, it lets the
    // write fail with an error that the append can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers only the soft limit. The hard one stays, so the process may raise the soft limit back
    // afterwards.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 200 KiB can't fit under the 64 KiB limit, so the append fails after it may already have
    // written a part.
    auto failed = append_message_at(file_, "a@x", kDate, std::string(200 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    // Checked only now that limit and handler are restored: a failed assertion leaves the test at
    // once and would otherwise pass the small limit on to later tests.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full(), "File too large");
    // The same size as before means that whatever was written of the failed message has been cut
    // off again.
    EXPECT_EQ(std::filesystem::file_size(file_), size);
    Location next = append("next\n");
    // The next From line starts exactly at the old end, with no filler for a torn message.
    EXPECT_EQ(next.offset, size + kFrom.size());
    EXPECT_EQ(read(kept), "kept\n");
    EXPECT_EQ(read(next), "next\n");
}

}  // namespace
}  // namespace lw::mbox
