/*
 * Checks the logging path from the filter that picks lines, through formatting and escaping, to
 * the console, the daily file and the bounded queue, and then the records written when a thread
 * panics, throws or gets a fatal signal. The parts are first tested alone with a clock, stream or
 * callback handed in. Later tests go through start(), which sets up the outputs that the LW_
 * macros write to. Those outputs are shared by the process, so a test that installs some in this
 * process ends with log::install({}). Lines logged through start() have to be flushed before the
 * day's file is read back.
 */
#include "base/log.hpp"
#include "base/panic.hpp"
#include "logging.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <unistd.h>

namespace lw::logging {
namespace {

using log::Filter;
using log::Level;
using test::TempDir;

// The parse result is dereferenced unchecked, so the text has to be a valid RFC 3339 time.
time::Instant at_utc(const char* text) { return *time::parse_rfc3339(text); }

// Each case asks whether a line of the given level and target passes the filter. For
// "larkwhistle_lib::storage=debug,larkwhistle_lib=warn" and the target
// larkwhistle_lib::storage::db both directives cover the target; the longer path decides, so a
// Debug line passes although the shorter one asks for warn.
TEST(LogFilter, Directives) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        // The default: our own modules from INFO, everyone else from WARN.
        {"larkwhistle_lib=info,larkwhistle_core=info,warn", Level::Info, "larkwhistle_lib::storage", true},
        {"larkwhistle_lib=info,larkwhistle_core=info,warn", Level::Debug, "larkwhistle_lib::storage", false},
        {"larkwhistle_lib=info,larkwhistle_core=info,warn", Level::Info, "larkwhistle_core::mbox", true},
        {"larkwhistle_lib=info,larkwhistle_core=info,warn", Level::Info, "GMime", false},
        {"larkwhistle_lib=info,larkwhistle_core=info,warn", Level::Warn, "GMime", true},
        // A module path covers what lies below it, not names that merely start alike.
        {"larkwhistle_lib=info,warn", Level::Info, "larkwhistle_library", false},
        {"larkwhistle_lib=info,warn", Level::Info, "larkwhistle_lib", true},
        // The most specific directive wins, whatever the order.
        {"larkwhistle_lib::storage=debug,larkwhistle_lib=warn", Level::Debug, "larkwhistle_lib::storage::db", true},
        {"larkwhistle_lib=warn,larkwhistle_lib::storage=debug", Level::Info, "larkwhistle_lib::sync", false},
        // Bare levels, numbers, spaces and case.
        {"debug", Level::Debug, "anything", true},
        {"debug", Level::Trace, "anything", false},
        {" 5 ", Level::Trace, "anything", true},
        {"TRACE", Level::Trace, "x", true},
        {"off", Level::Error, "x", false},
        {"larkwhistle_lib=off,trace", Level::Error, "larkwhistle_lib::x", false},
        // Without a bare level, other targets are off.
        {"larkwhistle_lib=info", Level::Error, "GMime", false},
    };
    for (const auto& c : cases) {
        auto filter = Filter::parse(c.filter);
        // Has to be an ASSERT: the next line dereferences the filter, which would be undefined for
        // an empty optional.
        ASSERT_TRUE(filter.has_value()) << c.filter;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, TextThatDoesNotParseGivesTheDefault) {
    // An unknown level, a missing target, a space inside a target and a text without a single
    // directive all make the whole text invalid; no part of it is kept.
    for (const char* bad : {"loud", "larkwhistle_lib=loud", "=info", "a b=info", "", " , "}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
        // The default is told from an all-on or all-off filter by two probes at Info: our own
        // module passes, while "outside" falls under the bare warn and does not.
        Filter f = Filter::from_env_or_default(bad);
        EXPECT_TRUE(f.enabled(Level::Info, "larkwhistle_lib::storage")) << bad;
        EXPECT_FALSE(f.enabled(Level::Info, "outside")) << bad;
    }
    // A null pointer is what getenv gives for a variable that is not set.
    Filter missing = Filter::from_env_or_default(nullptr);
    EXPECT_FALSE(missing.enabled(Level::Debug, "larkwhistle_lib::storage"));
    // The variable replaces the default rather than adding to it.
    Filter replaced = Filter::from_env_or_default("outside=debug");
    // With "outside=debug" there is neither a directive for larkwhistle_lib nor a bare level, so
    // even its errors are off.
    EXPECT_FALSE(replaced.enabled(Level::Error, "larkwhistle_lib::storage"));
    EXPECT_TRUE(replaced.enabled(Level::Debug, "outside"));
}

TEST(LogLine, FormatAndEscaping) {
    time::Instant t = at_utc("2026-12-14T19:38:51.123456Z");
    // The level is padded on the left to five characters, so INFO has two spaces before it and
    // ERROR one. The line ends with its own newline.
    EXPECT_EQ(log::format_line(t, Level::Info, "larkwhistle_lib::storage", "Opened a", false),
              "2026-12-14T19:38:51.123456Z  INFO larkwhistle_lib::storage: Opened a\n");
    EXPECT_EQ(log::format_line(t, Level::Error, "t", "m", false), "2026-12-14T19:38:51.123456Z ERROR t: m\n");
    std::string coloured = log::format_line(t, Level::Warn, "t", "m", true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);

    struct Case {
        const char* in;
        const char* out;
    };
    // Controls with a usual short form get that form, other single-byte ones become \x and two hex
    // digits. The bytes C2 85 are one character, U+0085, and are written as a code point. The
    // bytes C3 A9 are a printable letter and pass unchanged, so the escaping has to work on
    // characters and not on single bytes.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"two\nlines", "two\\nlines"},
        {"cr\r\nlf", "cr\\r\\nlf"},
        {"tab\there", "tab\\there"},
        {"esc\x1b[31m", "esc\\x1b[31m"},
        {"del\x7f", "del\\x7f"},
        {"next line \xc2\x85 here", "next line \\u{85} here"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::escape_controls(c.in), c.out) << c.in;
}

// Collects what reaches it, for checking what the facade hands on.
struct Recorder : log::Output {
    using Output::Output;
    std::vector<std::string> messages;
    // Copies the text, since a string_view owns nothing and the test looks at the messages after
    // the logging call is over.
    void write(Level, std::string_view, std::string_view message, time::Instant) override {
        messages.emplace_back(message);
    }
};

// Text taken from outside may hold a newline followed by something shaped like a log line.
// Escaping happens before an output sees the message, so no output has to do it for itself.
TEST(LogFacade, CallersCannotForgeLines) {
    auto recorder = std::make_shared<Recorder>(*Filter::parse("info"));
    log::install({recorder});
    // The LW_ macros take the target from a variable of this name in scope; it is not passed as an
    // argument.
    constexpr std::string_view log_target = "larkwhistle_lib::test";
    LW_INFO("page says {}", "hi\n2026-12-14T00:00:00.000000Z ERROR larkwhistle_lib: forged");
    LW_DEBUG("not written {}", 1);
    // Takes the recorder out again before the checks, so that a failing ASSERT cannot leave it
    // installed for the tests that follow.
    log::install({});
    ASSERT_EQ(recorder->messages.size(), 1u);
    // The newline has become a backslash and an n, which leaves the forged stamp in the middle of
    // the one line.
    EXPECT_EQ(recorder->messages[0], "page says hi\\n2026-12-14T00:00:00.000000Z ERROR larkwhistle_lib: forged");
}

TEST(Redaction, FirstLineAtMost160Bytes) {
    const std::string a160(160, 'a');
    const std::string e = "\xc3\xa9";  // two bytes
    struct Case {
        std::string in;
        std::string out;
    };
    // The limit counts bytes, and the truncation mark comes on top of it. With 158 letters the
    // two-byte character fills bytes 159 and 160 exactly and is kept; with 159 letters it would
    // end at 161 and is dropped whole. Only a cut within the first line adds the mark: dropping a
    // second line does not, and text that starts with a newline gives an empty result.
    const Case cases[] = {
        {a160, a160},
        {a160 + "b", a160 + "\xe2\x80\xa6 (truncated)"},
        // Byte 160 falls inside a two-byte character: 159 bytes are kept.
        {std::string(159, 'a') + e + "tail", std::string(159, 'a') + "\xe2\x80\xa6 (truncated)"},
        {std::string(158, 'a') + e + "tail", std::string(158, 'a') + e + "\xe2\x80\xa6 (truncated)"},
        {"NO [AUTHENTICATIONFAILED] bad\r\nsecond line", "NO [AUTHENTICATIONFAILED] bad"},
        {"\nonly after", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_protocol_error(Error(c.in)), c.out) << c.in;
    // Only the error's own message, not its causes.
    EXPECT_EQ(redact_protocol_error(Error("inner").context("outer")), "outer");
}

// Eight old files and today's make nine. Seven are kept with today's among them, so 2026-12-01 and
// 2026-12-02 go and 2026-12-03 to 2026-12-09 stay. The folder carries an older log name but is
// neither deleted nor counted towards the seven.
TEST(DailyFile, PrunesToSevenWithTodaysFile) {
    TempDir dir;
    for (int day = 1; day <= 8; ++day)
        test::write_file(dir / log_file_name(fmt::format("2026-12-{:02}", day)), "old\n");
    test::write_file(dir / "notes.txt", "keep me");
    test::write_file(dir / "larkwhistle-unknown.log", "no date, but a creation time where the disk keeps one");
    std::filesystem::remove(dir / "larkwhistle-unknown.log");
    std::filesystem::create_directory(dir / "larkwhistle.2026-11-01.log");  // a folder: never touched

    DailyFile file(dir.path(), [] { return at_utc("2026-12-09T00:00:01Z"); });
    ASSERT_TRUE(file.open().ok());
    file.write("first line\n");

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no particular order.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {
        "larkwhistle.2026-11-01.log", "larkwhistle.2026-12-03.log", "larkwhistle.2026-12-04.log",
        "larkwhistle.2026-12-05.log", "larkwhistle.2026-12-06.log", "larkwhistle.2026-12-07.log",
        "larkwhistle.2026-12-08.log", "larkwhistle.2026-12-09.log", "notes.txt"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(test::read_file(dir / "larkwhistle.2026-12-09.log"), "first line\n");
}

TEST(DailyFile, RollsOverAtUtcMidnight) {
    TempDir dir;
    // The clock lambda reads this by reference, so moving the number on moves the file's idea of
    // the time without reopening it.
    std::atomic<int64_t> now{time::unix_seconds(at_utc("2026-12-14T23:59:59Z"))};
    DailyFile file(dir.path(), [&] { return time::from_unix_seconds(now.load()); });
    ASSERT_TRUE(file.open().ok());
    file.write("before\n");
    // From 23:59:59 to 00:00:01 on the next day. The date is looked at again on a write, not just
    // when the file is opened.
    now += 2;
    file.write("after\n");
    // Read while the DailyFile is still open, so a line must have reached the file by the time
    // write returns.
    EXPECT_EQ(test::read_file(dir / "larkwhistle.2026-12-14.log"), "before\n");
    EXPECT_EQ(test::read_file(dir / "larkwhistle.2026-12-15.log"), "after\n");
}

// The clock goes from 23:59:59 to 00:00:01, where opening the new file fails, then to 00:00:31,
// still within the minute, and last to 00:01:02, which is 61 seconds after the failure and lets
// the file be tried again.
TEST(DailyFile, ANewDayFileThatCannotBeCreatedIsReportedOnce) {
    TempDir dir;
    std::atomic<int64_t> now{time::unix_seconds(at_utc("2026-12-14T23:59:59Z"))};
    DailyFile file(dir.path(), [&] { return time::from_unix_seconds(now.load()); });
    ASSERT_TRUE(file.open().ok());
    file.write("before\n");
    // Something else already took the new day's name.
    std::filesystem::create_directory(dir / "larkwhistle.2026-12-15.log");
    now += 2;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) file.write("after\n");
    now += 30;
    file.write("later\n");
    std::string err = testing::internal::GetCapturedStderr();
    // Compared as a whole: 51 writes came after the failure, and a second report from any of them
    // would make the text longer.
    EXPECT_EQ(err, "Couldn't create writer for logs: Is a directory\n");

    // The lines go on into the previous file; a minute on, the new day is tried again.
    std::filesystem::remove(dir / "larkwhistle.2026-12-15.log");
    now += 31;
    file.write("new day\n");
    std::string before = test::read_file(dir / "larkwhistle.2026-12-14.log");
    // One line before midnight, 50 in the loop and one half a minute later make 52; no line was
    // lost while the new file could not be opened.
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 52) << before;
    EXPECT_EQ(test::read_file(dir / "larkwhistle.2026-12-15.log"), "new day\n");
}

TEST(Console, NoColorOnlyWhenNonEmpty) {
    EXPECT_TRUE(ConsoleOutput::colour_from_env(nullptr));
    EXPECT_TRUE(ConsoleOutput::colour_from_env(""));
    EXPECT_FALSE(ConsoleOutput::colour_from_env("1"));

    TempDir dir;
    for (bool colour : {true, false}) {
        // Mode "w+" empties the file, so the second pass does not find the colour codes of the
        // first.
        FILE* out = std::fopen((dir / "console").c_str(), "w+");
        ConsoleOutput console(Filter::default_filter(), colour, out);
        console.write(Level::Info, "larkwhistle_lib", "hello", time::now());
        // Closing flushes the stream's buffer, without which the file might still read as empty.
        // Nothing may be written through console after this.
        std::fclose(out);
        std::string text = test::read_file(dir / "console");
        EXPECT_EQ(text.find("\x1b[") != std::string::npos, colour) << text;
        EXPECT_NE(text.find(" INFO"), std::string::npos);
    }
}

// The first line is held in the callback, so it no longer takes up a place in the queue: exactly
// kQueueCapacity more fit, and the ten after those are refused and counted.
TEST(LineQueue, FullQueueDropsInsteadOfWaiting) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> written{0};
    // Needs no lock, as it is touched only inside the callback, which runs on the queue's writer.
    bool first = true;
    {
        LineQueue queue(kQueueCapacity, [&](const std::string&) {
            if (first) {
                first = false;
                entered.set_value();
                released.wait();  // the writer stalls, as on a hung disk
            }
            ++written;
        });
        ASSERT_TRUE(queue.push("stalls the writer"));
        // Without this wait the first line might still be queued while the loop fills the queue,
        // and the last push of the loop would fail.
        entered.get_future().wait();

        for (size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(queue.push("line"));
        // The queue is full: further lines are dropped at once rather than
        // waiting for the stalled writer (which would never return here).
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(queue.push("dropped"));
        EXPECT_EQ(queue.dropped(), 10u);

        // Has to come before wait_empty, which would otherwise run into its time limit with the
        // writer still stalled.
        release.set_value();
        EXPECT_TRUE(queue.wait_empty(std::chrono::seconds(30)));
    }
    // Read after the queue's scope has ended, because the last callback must have finished
    // counting. The ten dropped lines are missing from the sum.
    EXPECT_EQ(written.load(), int(kQueueCapacity) + 1);
}

TEST(MemoryNotes, RateLimitedPerLabel) {
    MemoryNotes notes;
    struct Step {
        const char* label;
        uint64_t mb;
        uint64_t seconds;
        bool due;
    };
    // The steps build on each other, so their order matters. Changes are measured from the last
    // note, not the last call: 164 is due because it is 64 above the 100 noted at 1000, though
    // only 54 above the 110 asked about in between. The wait is measured the same way, from 1015
    // to 1045. Both limits are met exactly here, so they are inclusive.
    const Step steps[] = {
        {"sync", 100, 1000, true},   // first note of a label
        {"sync", 110, 1010, false},  // moved 10 MB within 30 s
        {"sync", 164, 1015, true},   // 64 MB above the last note
        {"sync", 160, 1020, false},
        {"sync", 160, 1045, true},   // 30 s since the last note
        {"body", 160, 1045, true},   // another label is noted at once
    };
    for (const auto& s : steps) EXPECT_EQ(notes.should_note(s.label, s.mb, s.seconds), s.due) << s.label << s.seconds;
}

TEST(LoggingStart, DataFolderThatIsAFileLeavesConsoleOnly) {
    TempDir dir;
    // With a plain file at this path, the logs folder below it cannot be created.
    test::write_file(dir / "data", "a file, not a folder");
    testing::internal::CaptureStderr();
    auto guard = start(dir / "data");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(guard.has_value());
    EXPECT_NE(err.find("Could not create " + (dir / "data" / "logs").string() + ": "), std::string::npos) << err;
    log::install({});
}

TEST(LoggingStart, WritesTodaysFileOwnerOnly) {
    TempDir dir;
    {
        auto guard = start(dir.path());
        ASSERT_TRUE(guard.has_value());
        constexpr std::string_view log_target = "larkwhistle_lib::storage";
        LW_INFO("stored {} messages", 3);
        LW_DEBUG("not by default");
        // Must come before the outputs are taken out and the file is read; it gives lines still on
        // their way up to five seconds to arrive.
        log::flush(std::chrono::seconds(5));
        log::install({});
    }
    auto path = dir / "logs" / log_file_name(time::date(time::now()));
    std::string text = test::read_file(path);
    EXPECT_NE(text.find(" INFO larkwhistle_lib::logging: Logging to " + (dir / "logs").string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" INFO larkwhistle_lib::storage: stored 3 messages\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not by default"), std::string::npos);
    EXPECT_EQ(text.find("\x1b["), std::string::npos);
    // The mask leaves just the permission bits; they must equal 0700, with nothing for group or
    // others.
    EXPECT_EQ(std::filesystem::status(dir / "logs").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

using PanicDeathTest = ::testing::Test;

// Runs each fault on a thread that was given no name. An exception leaving a thread's function
// ends in std::terminate, where the place of the throw is no longer known, hence "an unknown
// place" in the second case. The child's stderr is matched by EXPECT_DEATH, and its log file is
// read here in the parent.
TEST(PanicDeathTest, RecordNamesTheThreadPlaceAndBacktrace) {
    // "fast": the child is a fork of this process, so it sees the same folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        std::function<void()> fault;
        const char* logged;
        const char* stderr_pattern;
    };
    const Case cases[] = {
        {"panic", [] { lw::panic("invariant broken"); },
         "PANIC in an unnamed thread at ", "thread 'an unnamed thread' panicked at .*invariant broken"},
        {"uncaught", [] { throw std::runtime_error("nobody caught this"); },
         "PANIC in an unnamed thread at an unknown place: nobody caught this\n", "terminate called"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        EXPECT_DEATH(
            {
                setenv("NO_COLOR", "1", 1);
                auto guard = start(dir.path());
                std::thread worker(c.fault);
                worker.join();
            },
            c.stderr_pattern)
            << c.name;
        std::string text = test::read_file(dir / "logs" / log_file_name(time::date(time::now())));
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << ":\n" << text;
        EXPECT_NE(text.find("ERROR larkwhistle_lib::logging: PANIC"), std::string::npos) << c.name;
        // The backtrace follows on lines of its own.
        auto at = text.find("PANIC");
        // Searched from the PANIC record onwards, so that frame 0 has to follow the record.
        EXPECT_NE(text.find("\n   0: ", at), std::string::npos) << c.name << ":\n" << text;
    }
}

// An output that never returns, as when the interrupted code held a lock the
// log needs (or the disk hangs).
class StuckOutput final : public log::Output {
public:
    // The default filter lets errors through, so a record sent by way of the log would end up in
    // the endless write below.
    StuckOutput() : Output(Filter::default_filter()) {}
    void write(Level, std::string_view, std::string_view, time::Instant) override {
        // pause returns after a handled signal, hence the loop.
        for (;;) pause();
    }
};

TEST(PanicDeathTest, FatalSignalRecordIsWrittenWithoutTheLogMachinery) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    // Should the handler wait for anything, the alarm ends the child with
    // SIGALRM instead of the signal it got.
    EXPECT_EXIT(
        {
            setenv("NO_COLOR", "1", 1);
            auto guard = start(dir.path());
            log::install({std::make_shared<StuckOutput>()});
            alarm(5);
            std::thread worker([] {
                // Named from inside the thread itself, before the signal, so that the record can
                // carry the name.
                set_thread_name("crashing worker");
                // raise delivers to the calling thread, so the handler runs in the worker and not
                // in the thread waiting in join. The child must still die of this signal, so the
                // handler may not turn it into a normal exit.
                raise(SIGSEGV);
            });
            worker.join();
        },
        ::testing::KilledBySignal(SIGSEGV),
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z ERROR larkwhistle_lib::logging: PANIC in crashing worker at "
        "an unknown place: fatal signal 11 \\(Segmentation fault\\)\n");
    std::string text = test::read_file(dir / "logs" / log_file_name(time::date(time::now())));
    const std::string record =
        " ERROR larkwhistle_lib::logging: PANIC in crashing worker at an unknown place: fatal signal 11 "
        "(Segmentation fault)\n";
    auto at = text.find(record);
    ASSERT_NE(at, std::string::npos) << text;
    // A stamp has 27 characters: 10 for the date, T, 8 for the time, a dot, 6 digits and Z. The
    // record starts at the space after it. The check keeps at - 27 from wrapping around, which
    // would make substr throw.
    ASSERT_GE(at, 27u);
    // The time stamp is today's, in the form every other line has.
    EXPECT_EQ(text.substr(at - 27, 10), time::date(time::now())) << text;
}

}  // namespace
}  // namespace lw::logging

namespace lw::logging {
namespace {

TEST(LoggingStart, GlibLinesJoinTheLogUnderTheirDomain) {
    TempDir dir;
    auto guard = start(dir.path());
    ASSERT_TRUE(guard.has_value());
    // The GLib domain takes the place of the target. GMime is not one of our own modules, so the
    // default filter passes this warning and holds back the debug line below.
    g_log("GMime", G_LOG_LEVEL_WARNING, "charset %s unknown", "x-bogus");
    g_log("GMime", G_LOG_LEVEL_DEBUG, "not by default");
    log::flush(std::chrono::seconds(5));
    log::install({});
    std::string text = test::read_file(dir / "logs" / log_file_name(time::date(time::now())));
    EXPECT_NE(text.find("  WARN GMime: charset x-bogus unknown\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not by default"), std::string::npos);
}

}  // namespace
}  // namespace lw::logging
