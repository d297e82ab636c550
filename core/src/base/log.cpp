/*
 * Decides which log messages are wanted and passes them to the installed outputs. A filter text is
 * parsed into directives ordered longest target first; install() publishes a list of outputs, each
 * with its own filter, and sets g_max_level to the most verbose level among them. A call through
 * the logging macros tests that number, then the filters, and only then formats, escapes and
 * dispatches the message. Readers hold a snapshot of the list, so an install() meanwhile does not
 * disturb them.
 */
#include "base/log.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cctype>

namespace lw::log {

// Off is 0 and Error is 1, so until install() raises this, maybe_enabled() turns down every real
// level.
std::atomic<int> g_max_level{int(Level::Off)};

namespace {

using Outputs = std::vector<std::shared_ptr<Output>>;

// Built on first use, so logging from another file's static initialiser finds it ready. It starts
// as an empty list rather than null, which lets readers dereference the snapshot unchecked.
std::atomic<std::shared_ptr<const Outputs>>& outputs() {
    static std::atomic<std::shared_ptr<const Outputs>> current{std::make_shared<const Outputs>()};
    return current;
}

// The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can be.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// "a::b" covers "a::b" and "a::b::c".
bool covers(std::string_view directive, std::string_view target) {
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0)
        return false;
    // A bare prefix is not enough: for "a::b" against "a::bc" the rest is "c", which does not
    // begin with "::".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Names are padded to five characters so that targets line up in the output.
constexpr std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "  OFF";
}

constexpr std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

// The snapshot keeps its outputs alive until the loop ends, even if install() replaces the list.
// One time is taken for all outputs, so the same record carries the same stamp everywhere.
void dispatch(Level level, std::string_view target, std::string_view message) {
    auto current = outputs().load();
    time::Instant at = time::now();
    for (const auto& output : *current)
        if (output->filter().enabled(level, target)) output->write(level, target, message, at);
}

// Length of the UTF-8 sequence starting at s[i] if it is a well-formed
// two-byte encoding of a C1 control (U+0080..U+009F), else 0.
bool is_c1_control(std::string_view s, size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    std::string t = ascii::lower(ascii::trim(text));
    if (t == "off" || t == "0") return Level::Off;
    if (t == "error" || t == "1") return Level::Error;
    if (t == "warn" || t == "2") return Level::Warn;
    if (t == "info" || t == "3") return Level::Info;
    if (t == "debug" || t == "4") return Level::Debug;
    if (t == "trace" || t == "5") return Level::Trace;
    return std::nullopt;
}

// One bad piece rejects the whole text. For "a=info,a::b=debug,warn" the result is a::b=debug,
// a=info and fallback warn, so "a::b::c" gets debug, "a::x" info and "z" warn. Without a bare
// level the fallback stays Off.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    bool any = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string_view piece = ascii::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                          : comma - start));
        // One past the end stops the loop; a trailing comma leaves start equal to the size, which
        // gives one last empty piece that is skipped.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        any = true;
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(piece);
            if (!level) return std::nullopt;
            filter.fallback_ = *level;
            continue;
        }
        std::string_view target = ascii::trim(piece.substr(0, eq));
        auto level = parse_level(piece.substr(eq + 1));
        if (!level || !valid_target(target)) return std::nullopt;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        // A repeated target keeps one directive, and the later level wins.
        if (same != filter.directives_.end()) same->level = *level;
        else filter.directives_.push_back({std::string(target), *level});
    }
    // Empty text, or nothing but commas and spaces, counts as unparsable, so from_env_or_default()
    // falls back to the default.
    if (!any) return std::nullopt;
    // enabled() stops at the first directive that covers the target, so this order is what makes
    // the longest match win.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

// kDefault must stay parsable, because the optional is dereferenced unchecked.
Filter Filter::default_filter() { return *parse(kDefault); }

Filter Filter::from_env_or_default(const char* env_value) {
    if (env_value != nullptr) {
        if (auto parsed = parse(env_value)) return *parsed;
    }
    return default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
    // Off is 0 and would pass every comparison below, so a message at that level is refused first.
    if (level == Level::Off) return false;
    for (const auto& d : directives_)
        if (covers(d.target, target)) return int(level) <= int(d.level);
    return int(level) <= int(fallback_);
}

Level Filter::max_level() const {
    int most = int(fallback_);
    for (const auto& d : directives_) most = std::max(most, int(d.level));
    return Level(most);
}

// The level is taken from the list before the list is moved away. A reader may briefly see the new
// list with the old level or the reverse; the filters are still asked for each message.
void install(std::vector<std::shared_ptr<Output>> list) {
    int most = int(Level::Off);
    for (const auto& o : list) most = std::max(most, int(o->filter().max_level()));
    outputs().store(std::make_shared<const Outputs>(std::move(list)));
    g_max_level.store(most, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
    if (!maybe_enabled(level)) return false;
    auto current = outputs().load();
    for (const auto& output : *current)
        if (output->filter().enabled(level, target)) return true;
    return false;
}

// Outputs are flushed one after another, each with the full limit, so two outputs can take twice
// that long.
void flush(std::chrono::milliseconds limit) {
    auto current = outputs().load();
    for (const auto& output : *current) output->flush(limit);
}

std::string escape_controls(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(message[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else if (is_c1_control(message, i)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[i + 1]));
            ++i;
        } else out += char(c);
    }
    return out;
}

void emit(Level level, std::string_view target, std::string_view message) {
    // Most messages need no copy. The byte C2 also starts harmless characters such as U+00A3;
    // those take the slower path and come out unchanged.
    bool clean = std::none_of(message.begin(), message.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f || c == 0xC2;
    });
    if (clean) dispatch(level, target, message);
    else dispatch(level, target, escape_controls(message));
}

void emit_multiline(Level level, std::string_view target, std::string_view message) {
    dispatch(level, target, message);
}

std::string format_line(time::Instant at, Level level, std::string_view target, std::string_view message,
                        bool colour) {
    std::string out;
    out.reserve(48 + target.size() + message.size());
    out += time::rfc3339_micros(at);
    out += ' ';
    // Only the level is coloured and the target dimmed; the reset before the message leaves its
    // text in the terminal's normal style.
    if (colour) {
        out += level_colour(level);
        out += level_name(level);
        out += "\x1b[0m \x1b[2m";
        out += target;
        out += ":\x1b[0m ";
    } else {
        out += level_name(level);
        out += ' ';
        out += target;
        out += ": ";
    }
    out += message;
    out += '\n';
    return out;
}

}  // namespace lw::log
