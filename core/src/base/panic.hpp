// Panics: faults after which the current work cannot go on because an
// assumption of the code broke. A panic runs the process-wide panic hook on
// the failing thread (the log's panic record, once logging has started) and
// then ends the process.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace lw {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// libstdc++'s std::source_location needs a builtin that clang 14 (the
// fuzzing build's compiler) lacks; this is the same from the builtins it has.
class SourceLocation {
public:
    static consteval SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            unsigned column = __builtin_COLUMN()) noexcept {
        SourceLocation where;
        where.file_ = file;
        where.line_ = line;
        where.column_ = column;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
#endif

struct PanicInfo {
    std::string place;    // "file:line:column", or "an unknown place"
    std::string message;  // the text, or "no message"
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` and returns the one it replaces, so a new hook can chain
// to the old. The default hook writes a short report to standard error.
PanicHook set_panic_hook(PanicHook hook);

// Runs the current hook for `info`, without ending the process.
void run_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

// A failure that reached the boundary of a task (an exception nobody caught)
// is reported like a panic, but the process goes on.
void report_uncaught(std::exception_ptr error, std::string_view task);

// The message of an exception_ptr: what() of a std::exception, else "no message".
std::string describe_exception(std::exception_ptr error);

// Thread names as the log reports them. Threads the program starts name
// themselves with set_thread_name; the process's first thread is "main".
void set_thread_name(std::string name);
// "main", the name given, or "an unnamed thread".
std::string thread_name_for_report();

// A readable backtrace of the calling thread, one frame a line.
std::string capture_backtrace(int skip_frames = 1);

}  // namespace lw
