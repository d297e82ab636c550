/*
 * Turns log records into lines for the console and a daily file, and brings panics and fatal
 * signals into the same log. `start` opens the DailyFile, puts a LineQueue in front of it,
 * installs the outputs and then hooks panics, std::terminate and the fatal signals. An ordinary
 * line goes from QueueOutput::write through LineQueue::push to the writer thread, which hands it
 * to DailyFile::write. A fatal signal goes past the queue: its handler reads g_crash, whose
 * descriptor DailyFile keeps current and whose texts are prepared before the handler is installed.
 * The rest shortens error texts and writes rate-limited memory notes.
 */
#include "logging.hpp"

#include "base/guarded.hpp"
#include "base/panic.hpp"
#include "files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <mimalloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>

namespace lw::logging {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::logging";
constexpr std::string_view kPrefix = "larkwhistle";

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The creation time of a file where the file system records one.
std::optional<int64_t> birth_time(const std::filesystem::path& path) {
    // statx can succeed without filling in the birth time, so the returned mask is checked as
    // well. Without that check such a file could get the age 0, and prune_log_folder would take it
    // for the oldest.
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
    if ((sx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return int64_t(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
}

// The date of "larkwhistle.YYYY-MM-DD.log" as nanoseconds since 1970.
std::optional<int64_t> date_in_name(const std::string& name) {
    static const std::regex pattern(R"(^larkwhistle\.(\d{4}-\d{2}-\d{2})\.log$)");
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) return std::nullopt;
    // Midnight UTC stands for the whole day, in the same unit as birth_time, so both kinds of age
    // sort together: "larkwhistle.1970-01-02.log" gives 86400 * 1'000'000'000.
    auto t = time::parse_rfc3339(m[1].str() + "T00:00:00Z");
    if (!t) return std::nullopt;
    return time::unix_seconds(*t) * 1'000'000'000;
}

// The steady clock isn't moved by changes to the system time, so the unsigned difference
// MemoryNotes takes between two readings can't wrap around.
uint64_t monotonic_seconds() {
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void log_panic(const PanicInfo& info) {
    if (!log::enabled(log::Level::Error, log_target)) return;
    std::string text = fmt::format("PANIC in {} at {}: {}\n{}", thread_name_for_report(), info.place, info.message,
                                   capture_backtrace(3));
    log::emit_multiline(log::Level::Error, log_target, text);
    // The process may end right after this record: give the file writer a moment.
    log::flush(std::chrono::milliseconds(1000));
}

std::terminate_handler g_previous_terminate = nullptr;

// Logs first, because the handler that was in place before may end the process. A terminate
// handler must not return, so abort follows when there was no earlier handler or when it came
// back.
void on_terminate() {
    std::exception_ptr current = std::current_exception();
    log_panic(PanicInfo{"an unknown place", describe_exception(current)});
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// Everything the fatal-signal handler needs, made ready beforehand: a signal
// can arrive while the interrupted code holds the allocator's or the log's
// lock, so the handler may only copy bytes and call write(2).
struct CrashRecords {
    // A signal's position in this array ties it to its tail and tail length, so
    // prepare_crash_records and on_fatal_signal both index by it. record_panics installs the
    // handler for this same list.
    static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    std::atomic<int> log_fd{-1};
    // " at an unknown place: fatal signal 11 (Segmentation fault)\n" per signal.
    char tails[std::size(kSignals)][128] = {};
    size_t tail_lengths[std::size(kSignals)] = {};
};
CrashRecords g_crash;

void prepare_crash_records() {
    for (size_t i = 0; i < std::size(CrashRecords::kSignals); ++i) {
        int sig = CrashRecords::kSignals[i];
        // format_to_n stops at the given count but reports the full length, so the length is cut
        // to 127. The last byte is then set to a newline, which keeps the tail a whole line even
        // when a long signal name was cut.
        auto written = fmt::format_to_n(g_crash.tails[i], sizeof g_crash.tails[i] - 1,
                                        " at an unknown place: fatal signal {} ({})\n", sig, strsignal(sig));
        g_crash.tail_lengths[i] = std::min(written.size, sizeof g_crash.tails[i] - 1);
        g_crash.tails[i][g_crash.tail_lengths[i] - 1] = '\n';
    }
}

// A line buffer on the stack; nothing here allocates.
struct SignalLine {
    char text[512];
    size_t length = 0;

    void put(const char* bytes, size_t count) {
        // Text that doesn't fit is cut: with 500 of the 512 bytes used, a piece of 20 bytes adds
        // its first 12.
        size_t room = sizeof text - length;
        if (count > room) count = room;
        std::memcpy(text + length, bytes, count);
        length += count;
    }
    void put(const char* zero_terminated) { put(zero_terminated, std::strlen(zero_terminated)); }
    // Fills the digits from the right, so a short value gets leading zeros: 7 with width 2 becomes
    // "07". The value must not be negative, and the width can be 20 at most, the size of the
    // buffer.
    void put_number(int64_t value, int width) {
        char digits[20];
        for (int i = width - 1; i >= 0; --i) {
            digits[i] = char('0' + value % 10);
            value /= 10;
        }
        put(digits, size_t(width));
    }
    // "2026-12-17T08:41:17.123456Z", as every log line starts.
    void put_now() {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        int64_t days = now.tv_sec / 86400;
        int64_t seconds = now.tv_sec % 86400;
        // Days since 1970-01-01 to a civil date (proleptic Gregorian).
        int64_t z = days + 719468;
        // Counts in 400-year eras of 146097 days, with years that begin on 1 March so that the
        // leap day comes last. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp
        // 10, hence day 1 of month 1. January and February belong to the next calendar year: 369 +
        // 1600 + 1 = 1970.
        int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        int64_t doe = z - era * 146097;
        int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        int64_t mp = (5 * doy + 2) / 153;
        int64_t day = doy - (153 * mp + 2) / 5 + 1;
        int64_t month = mp < 10 ? mp + 3 : mp - 9;
        int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        put_number(year, 4), put("-"), put_number(month, 2), put("-"), put_number(day, 2), put("T");
        put_number(seconds / 3600, 2), put(":"), put_number(seconds / 60 % 60, 2), put(":");
        put_number(seconds % 60, 2), put("."), put_number(now.tv_nsec / 1000, 6), put("Z");
    }
};

// write may take fewer bytes than asked or be interrupted, so the loop goes on from where it
// stopped. Other failures end it silently. A negative descriptor skips the loop, which is how
// on_fatal_signal passes over a log file that isn't there.
void write_fully(int fd, const char* bytes, size_t count) {
    while (fd >= 0 && count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        count -= size_t(n);
    }
}

// Builds the whole line on the stack and writes it straight to the file, because the interrupted
// thread may hold the queue's lock. The record can therefore stand in the file ahead of lines that
// were logged earlier but are still queued.
extern "C" void on_fatal_signal(int sig) {
    int saved_errno = errno;
    SignalLine line;
    line.put_now();
    line.put(" ERROR larkwhistle_lib::logging: PANIC in ");
    line.put(thread_name_for_signal());
    bool known = false;
    for (size_t i = 0; i < std::size(CrashRecords::kSignals); ++i) {
        if (CrashRecords::kSignals[i] != sig) continue;
        line.put(g_crash.tails[i], g_crash.tail_lengths[i]);
        known = true;
    }
    if (!known) line.put(" at an unknown place: fatal signal\n");
    write_fully(g_crash.log_fd.load(std::memory_order_acquire), line.text, line.length);
    write_fully(STDERR_FILENO, line.text, line.length);
    errno = saved_errno;
    // Back to the default action, so the process ends as the signal says
    // (with its core dump).
    signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one stays pending and takes effect
    // as the handler returns.
    raise(sig);
}

// Libraries built on GLib (GMime, libsecret, GIO, WebKitGTK) log through
// GLib's structured log; their lines join ours with the log domain as target.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        // GLib gives the length -1 for a zero-terminated value and the byte count otherwise, so a
        // value with a length needn't end in a zero byte. A null pointer without a length can't be
        // measured and is skipped.
        if (fields[i].length < 0 && fields[i].value == nullptr) continue;
        std::string_view value = fields[i].length < 0
                                     ? std::string_view(static_cast<const char*>(fields[i].value))
                                     : std::string_view(static_cast<const char*>(fields[i].value), size_t(fields[i].length));
        if (key == "GLIB_DOMAIN") domain = value;
        else if (key == "MESSAGE") message = value;
    }
    log::Level level = log::Level::Debug;
    // Tested from the most severe down, so a record with several level bits gets the highest. What
    // matches none, such as G_LOG_LEVEL_DEBUG, stays at Debug.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = log::Level::Error;
    else if (flags & G_LOG_LEVEL_WARNING) level = log::Level::Warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = log::Level::Info;
    if (log::enabled(level, domain)) log::emit(level, domain, message);
    return G_LOG_WRITER_HANDLED;
}

void route_glib_log() {
    // GLib allows its writer to be set once per process.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

}  // namespace

// ---------------------------------------------------------------- LineQueue

LineQueue::LineQueue(size_t capacity, Sink sink) : capacity_(capacity), sink_(std::move(sink)) {
    thread_ = std::thread([this] {
        set_thread_name("log writer");
        run();
    });
}

// The flag is set under the lock so the writer can't miss it between testing its condition and
// going to sleep. join then waits while run writes out what is left, so the destructor takes as
// long as the sink needs for that.
LineQueue::~LineQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool LineQueue::push(std::string line) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        if (lines_.size() >= capacity_) {
            ++dropped_;
            return false;
        }
        lines_.push_back(std::move(line));
        // Waking the writer is a system call: only when it sleeps.
        wake = writer_sleeping_;
    }
    if (wake) wake_.notify_one();
    return true;
}

uint64_t LineQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LineQueue::run() {
    std::deque<std::string> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Set under the lock before waiting, so a push that finds it true knows a notification
            // is needed. While it is false, a push can skip the notification, because the writer
            // tests lines_ again before it next sleeps.
            writer_sleeping_ = true;
            wake_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
            writer_sleeping_ = false;
            // Leaves only once the queue is empty, so lines pushed before the destructor ran are
            // still written. While stopping, the gathering pause below is skipped.
            if (lines_.empty() && stopping_) return;
            if (!stopping_) {
                // Let a burst gather before taking it, so callers in a busy
                // stretch rarely pay for waking this thread.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
            }
            // Take what is queued now; callers go on filling the emptied queue.
            batch.swap(lines_);
            // lines_ is empty from here although its lines aren't written yet; busy_ makes
            // wait_empty wait for those too.
            busy_ = true;
        }
        for (auto& line : batch) sink_(line);
        batch.clear();
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
}

bool LineQueue::wait_empty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return lines_.empty() && !busy_; });
}

// ---------------------------------------------------------------- DailyFile

std::string log_file_name(const std::string& date) { return fmt::format("{}.{}.{}", kPrefix, date, "log"); }

DailyFile::DailyFile(std::filesystem::path folder, ClockFn clock) : folder_(std::move(folder)), clock_(std::move(clock)) {}

DailyFile::~DailyFile() {
    // Withdrawn before the close, because the system may give the freed number to another file,
    // and the handler would then write its record there.
    if (crash_target_) g_crash.log_fd.store(-1, std::memory_order_release);
    if (fd_ >= 0) ::close(fd_);
}

void DailyFile::receive_crash_records() {
    crash_target_ = true;
    g_crash.log_fd.store(fd_, std::memory_order_release);
}

std::filesystem::path DailyFile::current_path() const { return folder_ / log_file_name(date_); }

Result<void> DailyFile::open() { return open_for(time::date(clock_())); }

Result<void> DailyFile::open_for(const std::string& date) {
    // Runs before the new day's file exists: pruning to 6 files leaves room for one more, which
    // makes the 7 of kKeptLogFiles.
    prune_log_folder(folder_);
    std::filesystem::path path = folder_ / log_file_name(date);
    // Without O_TRUNC, a second start on the same day adds to that day's file. A failure returns
    // before fd_ and date_ change, so `write` goes on with the file it had.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error(std::strerror(errno));
    // The handler sees the new file before the old one closes.
    if (crash_target_) g_crash.log_fd.store(fd, std::memory_order_release);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    date_ = date;
    return {};
}

void DailyFile::write(const std::string& line) {
    time::Instant now = clock_();
    std::string today = time::date(now);
    // After a failure at 00:00:05, lines go on into the previous day's file, and the first line
    // from 00:01:05 on tries again. The message below is printed for the first failure of a date,
    // since failed_date_ is compared before it is set.
    if (today != date_ && (today != failed_date_ || now >= retry_at_)) {
        auto opened = open_for(today);
        if (!opened) {
            if (today != failed_date_)
                write_stderr(fmt::format("Couldn't create writer for logs: {}\n", opened.error().full()));
            failed_date_ = today;
            retry_at_ = now + std::chrono::minutes(1);
        }
    }
    // A line that cannot be written is lost; there is nowhere left to report it.
    if (fd_ >= 0) (void)files::write_all(fd_, line);
}

void prune_log_folder(const std::filesystem::path& folder, int keep) {
    struct Aged {
        int64_t age;
        std::filesystem::path path;
    };
    std::vector<Aged> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        write_stderr(fmt::format("Error reading the log directory/files: {}\n", ec.message()));
        return;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            write_stderr(fmt::format("Error reading the log directory/files: {}\n", ec.message()));
            return;
        }
        const auto& entry = *it;
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
        std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with("log")) continue;
        std::optional<int64_t> age = birth_time(entry.path());
        if (!age) age = date_in_name(name);
        if (!age) continue;
        files.push_back({*age, entry.path()});
    }
    if (int(files.size()) <= keep) return;
    // Ties (files made in the same instant) fall back to the name, whose date sorts in time order.
    std::sort(files.begin(), files.end(), [](const Aged& a, const Aged& b) {
        return a.age != b.age ? a.age < b.age : a.path.filename() < b.path.filename();
    });
    // With keep at 6, eight files give an excess of 2, so the two oldest, files[0] and files[1],
    // go. The early return above also keeps this unsigned subtraction from wrapping around.
    size_t excess = files.size() - size_t(keep);
    for (size_t i = 0; i < excess; ++i) {
        std::error_code rm_ec;
        if (!std::filesystem::remove(files[i].path, rm_ec) || rm_ec)
            write_stderr(fmt::format("Failed to remove old log file {}: {}\n", files[i].path.string(),
                                     rm_ec ? rm_ec.message() : "it is gone"));
    }
}

// ---------------------------------------------------------------- outputs

ConsoleOutput::ConsoleOutput(log::Filter filter, bool colour, FILE* stream)
    : Output(std::move(filter)), colour_(colour), stream_(stream) {}

bool ConsoleOutput::colour_from_env(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

void ConsoleOutput::write(log::Level level, std::string_view target, std::string_view message, time::Instant at) {
    std::string line = log::format_line(at, level, target, message, colour_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

QueueOutput::QueueOutput(log::Filter filter, std::shared_ptr<LineQueue> queue)
    : Output(std::move(filter)), queue_(std::move(queue)) {}

void QueueOutput::write(log::Level level, std::string_view target, std::string_view message, time::Instant at) {
    queue_->push(log::format_line(at, level, target, message, false));
}

// ---------------------------------------------------------------- start

std::optional<WriterGuard> start(const std::filesystem::path& data_folder, Console console) {
    std::filesystem::path folder = data_folder / "logs";
    std::shared_ptr<LineQueue> queue;

    if (auto made = files::create_private_folder(folder); !made) {
        write_stderr(made.error().full() + "\n");
    } else {
        auto file = std::make_shared<DailyFile>(folder);
        auto opened = file->open();
        if (!opened) {
            write_stderr(fmt::format("Could not open a log file in {}: {}\n", folder.string(), opened.error().full()));
        } else {
            file->receive_crash_records();
            // The sink shares ownership of the file, so the file lives as long as the queue does.
            // The queue's destructor joins its thread before the sink is destroyed, so no line
            // reaches a closed file.
            queue = std::make_shared<LineQueue>(kQueueCapacity, [file](const std::string& line) { file->write(line); });
        }
    }

    const char* filter_text = std::getenv(kFilterVariable);
    std::vector<std::shared_ptr<log::Output>> outputs;
    if (queue) outputs.push_back(std::make_shared<QueueOutput>(log::Filter::from_env_or_default(filter_text), queue));
    if (console == Console::Shown) {
        outputs.push_back(std::make_shared<ConsoleOutput>(log::Filter::from_env_or_default(filter_text),
                                                          ConsoleOutput::colour_from_env(std::getenv("NO_COLOR"))));
    }
    log::install(std::move(outputs));
    route_glib_log();

    if (queue) LW_INFO("Logging to {}", folder.string());
    record_panics();
    if (!queue) return std::nullopt;
    return WriterGuard(queue);
}

void record_panics() {
    PanicHook previous = set_panic_hook(nullptr);
    set_panic_hook([previous](const PanicInfo& info) {
        log_panic(info);
        if (previous) previous(info);
    });
    g_previous_terminate = std::set_terminate(on_terminate);
    // The texts must be ready before the first sigaction below, since a signal may arrive right
    // after it.
    prepare_crash_records();
    for (int sig : CrashRecords::kSignals) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
}

// ---------------------------------------------------------------- redaction

std::string truncate_utf8(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The text is longer than max_bytes here, so text[cut] exists. For the bytes 61 C3 A9 ("aé")
    // and a limit of 2, text[2] is a continuation byte, cut becomes 1 and "a" is kept. The suffix
    // comes on top of max_bytes.
    size_t cut = max_bytes;
    // Step back over continuation bytes so the cut falls before a whole character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}\u2026 (truncated)", text.substr(0, cut));
}

std::string redact_protocol_error(std::string_view message) {
    std::string_view line = message.substr(0, message.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return truncate_utf8(line, kRedactLimit);
}

std::string redact_protocol_error(const Error& error) { return redact_protocol_error(error.message()); }

// ---------------------------------------------------------------- memory

bool MemoryNotes::should_note(const std::string& label, uint64_t resident_mb, uint64_t seconds) {
    auto it = last_.find(label);
    if (it != last_.end()) {
        uint64_t moved = resident_mb > it->second.resident_mb ? resident_mb - it->second.resident_mb
                                                              : it->second.resident_mb - resident_mb;
        // Measured from the last line that was due, because a refused call returns before last_ is
        // updated, so slow growth adds up. After 500 MB at second 100, 540 MB at second 120 is
        // refused (40 MB, 20 s), while 570 MB at second 120 is due.
        if (moved < 64 && seconds - it->second.seconds < 30) return false;
    }
    last_[label] = Last{resident_mb, seconds};
    return true;
}

namespace {

// The resident size in pages, from /proc/self/statm, which stays open: a
// download asks for the note every few dozen messages, and opening the file
// each time cost more than reading it. Each read from its start is made anew.
std::optional<uint64_t> resident_pages() {
    static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return std::nullopt;
    char text[128];
    // Reading at offset 0 leaves the shared descriptor's position alone, so several threads can do
    // this at once. One byte of the buffer is kept for the zero that sscanf needs.
    const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return std::nullopt;
    return uint64_t(resident);
}

}  // namespace

void note_memory(const std::string& label, const std::string& phase, uint64_t count) {
    const auto resident = resident_pages();
    if (!resident) return;
    const uint64_t pages = *resident;
    // 256 pages of 4 KiB make one MB, so 131072 pages give 512.
    uint64_t resident_mb = pages / 256;

    static Guarded<MemoryNotes> notes;
    {
        auto locked = notes.lock();
        if (!locked) return;
        // Asked before the costlier figures below are gathered. The clock is read while the lock
        // is held, so the times reach should_note in rising order.
        if (!(*locked)->should_note(label, resident_mb, monotonic_seconds())) return;
    }
    if (!log::enabled(log::Level::Info, log_target)) return;

    size_t elapsed, user, sys, rss, peak_rss, commit = 0, peak_commit, faults;
    mi_process_info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
    uint64_t read_mb = 0;
    {
        std::ifstream io("/proc/self/io");
        std::string line;
        while (std::getline(io, line)) {
            if (!line.starts_with("rchar:")) continue;
            try {
                read_mb = std::stoull(line.substr(6)) / 1'048'576;
            } catch (...) {
                read_mb = 0;
            }
            break;
        }
    }
    LW_INFO("{}: memory in use {} MB, of which {} MB is this program's own; {} MB read from the network and disk so "
            "far ({} at {})",
            label, resident_mb, commit / 1'048'576, read_mb, phase, count);
}

}  // namespace lw::logging
