/*
 * Reports fatal errors and uncaught exceptions through one replaceable, process-wide hook. panic()
 * and report_uncaught() both build a PanicInfo and pass it to run_panic_hook(), but only panic()
 * then aborts the process. The helpers supply thread names and readable backtraces for such
 * reports.
 */
#include "base/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <fmt/format.h>

#include "base/error.hpp"

namespace lw {
namespace {

// Guards current_hook(); take it before touching the hook.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

void default_hook(const PanicInfo& info) {
    std::string text = fmt::format("thread '{}' panicked at {}:\n{}\n", thread_name_for_report(), info.place,
                                   info.message);
    // The text is written in one call so that reports from two threads do not mix line by line.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

PanicHook& current_hook() {
    static PanicHook hook = default_hook;
    return hook;
}

thread_local std::string t_thread_name;

// Turns "app(_Z3foov+0x12) [0x1]" into "app(foo()+0x12) [0x1]". A line without a symbol, such as
// "app(+0x12)", or one that does not demangle is returned as it came.
std::string demangle_frame(const char* symbol) {
    // glibc writes "binary(mangled+0x12) [0xaddr]"
    std::string line(symbol);
    size_t open = line.find('(');
    size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
    std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (status != 0 || !plain) return line;
    return line.substr(0, open + 1) + plain.get() + line.substr(plus);
}

}  // namespace

// Returns the previous hook so the caller can restore it or call it from the new one. An empty
// hook silences reports.
PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    PanicHook old = std::move(current_hook());
    current_hook() = std::move(hook);
    return old;
}

void run_panic_hook(const PanicInfo& info) {
    PanicHook hook;
    {
        // The hook is copied under the lock and called outside it, so a hook may itself call
        // set_panic_hook() without deadlock.
        std::lock_guard lock(hook_mutex());
        hook = current_hook();
    }
    if (hook) hook(info);
}

void panic(std::string_view message, SourceLocation where) {
    PanicInfo info{fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()),
                   message.empty() ? std::string("no message") : std::string(message)};
    run_panic_hook(info);
    // Ends the process without unwinding, so destructors of the callers do not run.
    std::abort();
}

std::string describe_exception(std::exception_ptr error) {
    if (!error) return "no message";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    // Reached for exceptions not derived from std::exception, which carry no text to read.
    return "no message";
}

void report_uncaught(std::exception_ptr error, std::string_view task) {
    std::string message = describe_exception(error);
    if (!task.empty()) message = fmt::format("{} (task {})", message, task);
    run_panic_hook(PanicInfo{"an unknown place", std::move(message)});
}

void set_thread_name(std::string name) {
    // The kernel keeps at most 15 bytes; our own copy keeps the whole name.
    std::string shortened = name.substr(0, 15);
    // A longer name would be refused outright rather than cut, hence the shortening.
    pthread_setname_np(pthread_self(), shortened.c_str());
    t_thread_name = std::move(name);
}

std::string thread_name_for_report() {
    if (!t_thread_name.empty()) return t_thread_name;
    // On Linux the main thread's id equals the process id.
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
    return "an unnamed thread";
}

std::string capture_backtrace(int skip_frames) {
    void* frames[64];
    int count = backtrace(frames, 64);
    // The strings live in the same block as the array, so a single free releases them all.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    std::string out;
    // Frame 0 is this function; numbering restarts at 0 after the skipped frames, and skipping all
    // of them gives an empty text.
    for (int i = skip_frames; i < count; ++i) {
        out += fmt::format("  {:>2}: {}\n", i - skip_frames,
                           symbols ? demangle_frame(symbols.get()[i]) : fmt::format("{}", frames[i]));
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace lw
