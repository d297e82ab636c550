// The program's log: a daily file in <data>/logs and the console, set up once
// at start by logging::start. Modules write through base/log.hpp.
#pragma once

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lw::logging {

inline constexpr const char* kFilterVariable = "LARKWHISTLE_LOG";
inline constexpr size_t kQueueCapacity = 128'000;
inline constexpr size_t kRedactLimit = 160;
inline constexpr int kKeptLogFiles = 7;

// A bounded queue of finished lines in front of one writer thread. Pushing
// never waits for the writer: when the queue is full the line is dropped.
class LineQueue {
public:
    using Sink = std::function<void(const std::string& line)>;

    LineQueue(size_t capacity, Sink sink);
    ~LineQueue();  // writes what is queued, then stops the thread
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // false when the line was dropped because the queue is full.
    bool push(std::string line);
    uint64_t dropped() const;
    // Waits until every queued line has been written, at most `limit`; false on time-out.
    bool wait_empty(std::chrono::milliseconds limit);

private:
    void run();

    const size_t capacity_;
    Sink sink_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool busy_ = false;
    bool writer_sleeping_ = false;
    std::deque<std::string> lines_;
    uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The day's log file "larkwhistle.YYYY-MM-DD.log", switched to the file of the
// new UTC date by the first line written on that date.
class DailyFile {
public:
    using ClockFn = std::function<time::Instant()>;

    DailyFile(std::filesystem::path folder, ClockFn clock = time::now);
    ~DailyFile();

    // Prunes the folder and opens today's file.
    Result<void> open();
    void write(const std::string& line);
    std::filesystem::path current_path() const;
    // From now on the fatal-signal record goes to this file (the one the
    // log writer uses), following it from day to day.
    void receive_crash_records();

private:
    Result<void> open_for(const std::string& date);

    std::filesystem::path folder_;
    ClockFn clock_;
    std::string date_;
    int fd_ = -1;
    bool crash_target_ = false;
    // A new day's file that could not be created is reported once and then
    // tried again at most once a minute, not at every line.
    std::string failed_date_;
    time::Instant retry_at_{};
};

std::string log_file_name(const std::string& date);

// Deletes the oldest "larkwhistle*log" files until `keep` remain. Age is the
// file's creation time where the file system keeps one, else the date in its
// name; files of unknown age, other files, folders and links are left alone.
void prune_log_folder(const std::filesystem::path& folder, int keep = kKeptLogFiles - 1);

// Held by start-up for the whole run; owns the file writer thread.
class WriterGuard {
public:
    explicit WriterGuard(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}

private:
    std::shared_ptr<LineQueue> queue_;
};

// Sets up the log: folder, daily file, writer queue, console, filter, panic
// record. Returns nothing when no log file could be opened. A tool whose
// standard output is its answer starts it without the console.
enum class Console { Shown, Hidden };
std::optional<WriterGuard> start(const std::filesystem::path& data_folder, Console console = Console::Shown);

// Installs the panic record in front of the hooks already in place: every
// panic, uncaught task failure and std::terminate is logged at ERROR with its
// thread, place, message and a backtrace. A fatal signal gets a one-line
// record written straight to the log file and standard error (the handler
// only copies bytes prepared here and calls write(2), then re-raises).
void record_panics();

// The first line of an error's own message, at most 160 bytes (cut on a
// character boundary, then "… (truncated)").
std::string redact_protocol_error(const Error& error);
std::string redact_protocol_error(std::string_view message);

// "{}… (truncated)" of the longest start of `text` within `max_bytes` bytes
// that ends on a UTF-8 character boundary; `text` itself when it fits.
std::string truncate_utf8(std::string_view text, size_t max_bytes);

// Writes a memory line after a phase of a long job, at most once per 30 s per
// label unless the resident size moved by 64 MB.
void note_memory(const std::string& label, const std::string& phase, uint64_t count);

// The rate limit behind note_memory, apart from its sources.
class MemoryNotes {
public:
    // true when a line is due; records the size and time either way it is due.
    bool should_note(const std::string& label, uint64_t resident_mb, uint64_t monotonic_seconds);

private:
    struct Last {
        uint64_t resident_mb;
        uint64_t seconds;
    };
    std::map<std::string, Last> last_;
};

// A console output on stdout; colour unless NO_COLOR is set and non-empty.
class ConsoleOutput : public log::Output {
public:
    ConsoleOutput(log::Filter filter, bool colour, FILE* stream = stdout);
    void write(log::Level level, std::string_view target, std::string_view message, time::Instant at) override;
    static bool colour_from_env(const char* no_color);

private:
    bool colour_;
    FILE* stream_;
};

// An output that queues plain lines for the file writer thread.
class QueueOutput : public log::Output {
public:
    QueueOutput(log::Filter filter, std::shared_ptr<LineQueue> queue);
    void write(log::Level level, std::string_view target, std::string_view message, time::Instant at) override;
    void flush(std::chrono::milliseconds limit) override { queue_->wait_empty(limit); }

private:
    std::shared_ptr<LineQueue> queue_;
};

}  // namespace lw::logging
