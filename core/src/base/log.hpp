// The logging facade every module writes through.
//
// Each source file names its target once, as the module path of the code:
//
//     namespace { constexpr std::string_view log_target = "larkwhistle_lib::storage"; }
//     ...
//     LW_INFO("Opened {}", path);
//
// The outputs (console, daily file) are installed by logging::start in the
// application; until then, and in tools and tests that install none, log
// calls cost one atomic load and write nothing.
#pragma once

#include "base/time.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::optional<Level> parse_level(std::string_view text);

// A parsed filter text such as "larkwhistle_lib=info,larkwhistle_core=info,warn".
// A "target=level" directive applies to that module path and everything
// below it ("a::b" covers "a::b" and "a::b::c", not "a::bc"); the longest
// matching target wins; a bare level covers every other target.
class Filter {
public:
    static constexpr std::string_view kDefault = "larkwhistle_lib=info,larkwhistle_core=info,warn";

    static std::optional<Filter> parse(std::string_view text);
    static Filter default_filter();
    // The text of `env_value` when it parses, the default filter otherwise.
    static Filter from_env_or_default(const char* env_value);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any target can reach.
    Level max_level() const;

private:
    struct Directive {
        std::string target;
        Level level;
    };
    std::vector<Directive> directives_;  // longest target first
    Level fallback_ = Level::Off;
};

// One place a finished line can go, behind its own filter.
class Output {
public:
    explicit Output(Filter filter) : filter_(std::move(filter)) {}
    virtual ~Output() = default;
    const Filter& filter() const { return filter_; }
    virtual void write(Level level, std::string_view target, std::string_view message, time::Instant at) = 0;
    // Waits, at most `limit`, until what was written has reached its destination.
    virtual void flush(std::chrono::milliseconds limit) { (void)limit; }

private:
    Filter filter_;
};

// Replaces the process-wide outputs.
void install(std::vector<std::shared_ptr<Output>> outputs);

// The most verbose level any installed output accepts; read at every call site first.
extern std::atomic<int> g_max_level;
inline bool maybe_enabled(Level level) { return int(level) <= g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target);

// Lets every output catch up, each waiting at most `limit`. Used before the
// process ends on a fault, so the record of the fault reaches the file.
void flush(std::chrono::milliseconds limit);

// Hands a message to every output whose filter accepts it. Control
// characters in the message are escaped, so one call is always one line.
void emit(Level level, std::string_view target, std::string_view message);
// The same without escaping: for the few records that are meant to span
// lines (a panic with its backtrace).
void emit_multiline(Level level, std::string_view target, std::string_view message);

// "\n" -> "\\n", other C0/C1 controls and DEL -> "\\x1b" / "\\u{85}".
std::string escape_controls(std::string_view message);

// "2026-12-14T19:38:51.123456Z  INFO target: message\n", optionally with ANSI colours.
std::string format_line(time::Instant at, Level level, std::string_view target, std::string_view message,
                        bool colour);

}  // namespace lw::log

#define LW_LOG(level, ...)                                                          \
    do {                                                                            \
        if (::lw::log::maybe_enabled(level) && ::lw::log::enabled(level, log_target)) \
            ::lw::log::emit(level, log_target, ::fmt::format(__VA_ARGS__));         \
    } while (0)

#define LW_ERROR(...) LW_LOG(::lw::log::Level::Error, __VA_ARGS__)
#define LW_WARN(...) LW_LOG(::lw::log::Level::Warn, __VA_ARGS__)
#define LW_INFO(...) LW_LOG(::lw::log::Level::Info, __VA_ARGS__)
#define LW_DEBUG(...) LW_LOG(::lw::log::Level::Debug, __VA_ARGS__)
#define LW_TRACE(...) LW_LOG(::lw::log::Level::Trace, __VA_ARGS__)
