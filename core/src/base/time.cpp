/*
 * Turns microsecond UTC instants into the text forms for logs, headers and files, and reads such
 * text back. Writers split the instant into calendar fields; the log form does so only when the
 * day changes and keeps the date per thread, the one state held between calls. Readers check the
 * shape of the text first, then the ranges, and last subtract the written offset to reach UTC. The
 * tolerant mail reader tries the strict RFC 2822 reader and then three looser ones, each of which
 * either declines the text, so the next gets its turn, or settles the result.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.hpp"

namespace lw::time {
namespace {

using namespace std::chrono;

// Indexed by Parts::weekday, so Sunday has to stay first. The RFC 2822 reader matches day names
// against the same table.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Months count from 1 and this table from 0, hence the `- 1` when writing and the `+ 1` when
// reading.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Parts {
    int year;
    unsigned month, day, hour, minute, second, micros;
    unsigned weekday;  // 0 = Sunday
};

// floor rounds towards the earlier day, also before 1970, so the time of day is never negative and
// fits the unsigned fields. One microsecond before the epoch gives 1969-12-31 and 23:59:59.999999,
// where truncation would give 1970-01-01 and a negative clock.
Parts split(Instant t) {
    auto day_point = floor<days>(t);
    year_month_day ymd{day_point};
    hh_mm_ss<microseconds> hms{t - day_point};
    return Parts{int(ymd.year()),
                 unsigned(ymd.month()),
                 unsigned(ymd.day()),
                 unsigned(hms.hours().count()),
                 unsigned(hms.minutes().count()),
                 unsigned(hms.seconds().count()),
                 unsigned(hms.subseconds().count()),
                 weekday{day_point}.c_encoding()};
}

// A tiny cursor for the fixed-width fields of RFC 3339.
struct Reader {
    std::string_view s;
    size_t pos = 0;

    // Reads exactly `n` digits. On failure `pos` stays where it was, but `out` may already hold
    // part of the number, so use it only after a true result.
    bool digits(size_t n, unsigned& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            out = out * 10 + unsigned(c - '0');
        }
        pos += n;
        return true;
    }
    bool expect(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool expect_any(std::string_view set) {
        if (pos < s.size() && set.find(s[pos]) != std::string_view::npos) {
            ++pos;
            return true;
        }
        return false;
    }
};

}  // namespace

// The system clock may tick finer than a microsecond; the cast drops the rest.
Instant now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string rfc3339(Instant t) {
    Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", p.year, p.month, p.day, p.hour,
                       p.minute, p.second);
}

std::string rfc3339_exact(Instant t) {
    Parts p = split(t);
    unsigned micros = p.micros;
    // 120000 micros divide evenly by 1000 and become ".120"; 120500 do not and become ".120500".
    // The zero padding matters: 5000 micros must read ".005", not ".5".
    std::string fraction = micros == 0          ? std::string()
                           : micros % 1000 == 0 ? fmt::format(".{:03}", micros / 1000)
                                                : fmt::format(".{:06}", micros);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", p.year, p.month, p.day, p.hour, p.minute,
                       p.second, fraction);
}

std::string rfc3339_micros(Instant t) {
    // Every log line starts with this; the calendar part is worked out once a day per thread.
    thread_local int64_t cached_day = INT64_MIN;
    thread_local char cached_date[11];
    auto day_point = floor<days>(t);
    int64_t day_number = day_point.time_since_epoch().count();
    // No Instant reaches a day number as low as INT64_MIN, so the first call on a thread fills the
    // cache before it is read.
    if (day_number != cached_day) {
        std::string d = date(t);
        std::copy(d.begin(), d.end(), cached_date);
        cached_day = day_number;
    }
    // The day was rounded down, so this difference is at least zero and survives the change to
    // unsigned.
    uint64_t us = uint64_t((t - day_point).count());
    char out[27];
    std::copy(cached_date, cached_date + 10, out);
    // Writes the lowest digit first, from right to left, and fills the whole width, so 7 in width
    // 2 becomes "07". Digits beyond the width are dropped.
    auto put = [&](size_t at, uint64_t value, size_t width) {
        for (size_t i = width; i-- > 0;) {
            out[at + i] = char('0' + value % 10);
            value /= 10;
        }
    };
    out[10] = 'T';
    put(11, us / 3'600'000'000, 2);
    out[13] = ':';
    put(14, us / 60'000'000 % 60, 2);
    out[16] = ':';
    put(17, us / 1'000'000 % 60, 2);
    out[19] = '.';
    put(20, us % 1'000'000, 6);
    out[26] = 'Z';
    return std::string(out, 27);
}

std::string rfc2822(Instant t) { return rfc2822(t, 0); }

// Shifts the instant by the offset and then splits it as if it were UTC, which yields the wall
// clock of that zone. The weekday and date move along: 23:30 UTC on a Monday at +60 is written as
// 00:30 on Tuesday.
std::string rfc2822(Instant t, int offset_minutes) {
    Parts p = split(t + minutes(offset_minutes));
    // The sign is written apart from the digits, because dividing a negative offset would put a
    // minus into both parts: -90 gives -1 and -30, while 90 gives "01" and "30" behind one '-'.
    const int east = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[p.weekday], p.day,
                       kMonths[p.month - 1], p.year, p.hour, p.minute, p.second, offset_minutes < 0 ? '-' : '+',
                       east / 60, east % 60);
}

std::string date(Instant t) {
    Parts p = split(t);
    return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

Result<Instant> parse_rfc3339(std::string_view text) {
    auto bad = [&] { return Error::format("Invalid RFC 3339 time: {}", text); };
    Reader r{text};
    unsigned y, mo, d, h, mi, s;
    if (!r.digits(4, y) || !r.expect('-') || !r.digits(2, mo) || !r.expect('-') || !r.digits(2, d) ||
        !r.expect_any("Tt ") || !r.digits(2, h) || !r.expect(':') || !r.digits(2, mi) ||
        !r.expect(':') || !r.digits(2, s))
        return bad();
    int64_t micros = 0;
    if (r.expect('.')) {
        size_t start = r.pos;
        // The first fraction digit is worth 100000 micros and each further one a tenth of that:
        // ".12" adds 100000 and 20000. From the seventh digit on the scale is 0, so finer digits
        // are accepted but cut off, not rounded.
        int64_t scale = 100000;
        while (r.pos < text.size() && std::isdigit(static_cast<unsigned char>(text[r.pos]))) {
            micros += (text[r.pos] - '0') * scale;
            scale /= 10;
            ++r.pos;
        }
        if (r.pos == start) return bad();
    }
    int offset_minutes = 0;
    if (!r.expect_any("Zz")) {
        int sign = 0;
        if (r.expect('+')) sign = 1;
        else if (r.expect('-')) sign = -1;
        else return bad();
        unsigned oh, om;
        if (!r.digits(2, oh) || !r.expect(':') || !r.digits(2, om) || oh > 23 || om > 59) return bad();
        offset_minutes = sign * int(oh * 60 + om);
    }
    if (r.pos != text.size()) return bad();
    year_month_day ymd{year(int(y)), month(mo), day(d)};
    // Second 60 is let through for leap seconds. An Instant has no place for it, so the sum below
    // carries it over: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
    // The clock was written in local time, so the offset is taken away: 12:00 at +02:00 is 10:00
    // UTC.
    Instant t = Instant(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) +
                seconds(s) + microseconds(micros) - minutes(offset_minutes);
    return t;
}

namespace {

// The date-time's tokens: words, numbers and the separators ",", ":", "+",
// "-", with white space and (nested) comments dropped.
std::optional<std::vector<std::string_view>> rfc2822_tokens(std::string_view text) {
    // The tokens are views into `text` and hold only as long as its characters do.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '(') {
            int depth = 0;
            for (; i < text.size(); ++i) {
                // A backslash quotes the next character, so "\)" inside a comment does not close
                // it.
                if (text[i] == '\\') { ++i; continue; }
                if (text[i] == '(') ++depth;
                if (text[i] == ')' && --depth == 0) break;
            }
            if (depth != 0) return std::nullopt;
            ++i;
        } else if (c == ',' || c == ':' || c == '+' || c == '-') {
            out.push_back(text.substr(i, 1));
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            // A word ends where digits turn to letters or back, so "14Dec" gives the two tokens
            // "14" and "Dec".
            size_t start = i;
            bool digit = std::isdigit(static_cast<unsigned char>(c));
            while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) &&
                   bool(std::isdigit(static_cast<unsigned char>(text[i]))) == digit)
                ++i;
            out.push_back(text.substr(start, i - start));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects digits only; callers check that beforehand. An empty text gives 0.
unsigned number(std::string_view s) {
    unsigned n = 0;
    for (char c : s) n = n * 10 + unsigned(c - '0');
    return n;
}

}  // namespace

Result<Instant> parse_rfc2822(std::string_view text) {
    LW_TRY(ZonedInstant zoned, parse_rfc2822_zoned(text));
    return zoned.instant;
}

Result<ZonedInstant> parse_rfc2822_zoned(std::string_view text) {
    auto bad = [&] { return Error::format("Invalid RFC 2822 date: {}", text); };
    auto tokens = rfc2822_tokens(text);
    if (!tokens) return bad();
    const auto& t = *tokens;
    size_t i = 0;
    // Past the last token this gives an empty view, which fails the checks below. A text that
    // breaks off early is thus refused without a separate length test at each step.
    auto at = [&](size_t k) -> std::string_view { return k < t.size() ? t[k] : std::string_view(); };
    // Optional day name and comma.
    if (!at(i).empty() && std::isalpha(static_cast<unsigned char>(at(i)[0]))) {
        bool known = false;
        for (const char* d : kDays) known |= ascii::iequals(at(i), d);
        // The name only has to be a known day followed by a comma; whether it fits the date is not
        // checked.
        if (!known || at(i + 1) != ",") return bad();
        i += 2;
    }
    if (!all_digits(at(i)) || at(i).size() > 2) return bad();
    unsigned d = number(at(i++));
    unsigned mo = 0;
    for (unsigned m = 0; m < kMonths.size(); ++m)
        if (ascii::iequals(at(i), kMonths[m])) mo = m + 1;
    if (mo == 0) return bad();
    ++i;
    if (!all_digits(at(i)) || at(i).size() < 2) return bad();
    int y = int(number(at(i)));
    // Two digits split at 50: "49" is 2049 and "50" is 1950. Three digits count from 1900, so
    // "124" is 2024. The length of the token decides, not its value, so "0049" stays the year 49.
    if (at(i).size() == 2) y += y < 50 ? 2000 : 1900;
    else if (at(i).size() == 3) y += 1900;
    ++i;
    unsigned h = 0, mi = 0, s = 0;
    if (!all_digits(at(i)) || at(i).size() > 2 || at(i + 1) != ":" || !all_digits(at(i + 2)) || at(i + 2).size() != 2)
        return bad();
    h = number(at(i));
    mi = number(at(i + 2));
    i += 3;
    if (at(i) == ":") {
        if (!all_digits(at(i + 1)) || at(i + 1).size() != 2) return bad();
        s = number(at(i + 1));
        i += 2;
    }
    int offset_minutes = 0;
    if (at(i) == "+" || at(i) == "-") {
        int sign = at(i) == "+" ? 1 : -1;
        if (!all_digits(at(i + 1)) || at(i + 1).size() != 4) return bad();
        // The four digits are read as one number, hours times 100 plus minutes: "0530" is 530,
        // which gives 5 * 60 + 30 = 330 minutes.
        unsigned z = number(at(i + 1));
        if (z % 100 > 59) return bad();
        offset_minutes = sign * int(z / 100 * 60 + z % 100);
        i += 2;
    } else if (!at(i).empty() && std::isalpha(static_cast<unsigned char>(at(i)[0]))) {
        static constexpr std::array<std::pair<const char*, int>, 10> kZones = {{
            {"UT", 0}, {"GMT", 0}, {"EST", -5}, {"EDT", -4}, {"CST", -6},
            {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7},
        }};
        bool known = false;
        for (const auto& [name, hours_off] : kZones)
            if (ascii::iequals(at(i), name)) {
                offset_minutes = hours_off * 60;
                known = true;
            }
        // Military and other letter zones carry no trustworthy offset.
        if (!known && at(i).size() > 5) return bad();
        ++i;
    } else {
        return bad();
    }
    // Leftover tokens make the date invalid. "GMT+0200" ends here, since the zone name has used up
    // the zone's place; parse_mail_date then tries its looser readers.
    if (i != t.size()) return bad();
    year_month_day ymd{year(y), month(mo), day(d)};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
    return ZonedInstant{Instant(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(s) -
                            minutes(offset_minutes),
                        offset_minutes};
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blank(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A run of `least` to `most` digits at `pos`, moved past.
std::optional<unsigned> digits_at(std::string_view text, size_t& pos, size_t least, size_t most) {
    // Takes at most `most` digits even if more follow, and leaves the rest for the caller's next
    // check: with most = 2, "123" reads 12 and a separator expected next meets the '3'. `pos`
    // moves only on success.
    size_t end = pos;
    while (end < text.size() && end - pos < most && is_digit(text[end])) ++end;
    if (end - pos < least) return std::nullopt;
    unsigned n = number(text.substr(pos, end - pos));
    pos = end;
    return n;
}

// A run of digits at `pos` and the separator after it, moved past.
std::optional<unsigned> digits_then(std::string_view text, size_t& pos, size_t least, size_t most, char separator) {
    // If the digits are there but the separator is not, `pos` has already moved past the digits.
    // Callers give up on the text then, so they must not go on from it.
    auto n = digits_at(text, pos, least, most);
    if (!n || pos >= text.size() || text[pos] != separator) return std::nullopt;
    ++pos;
    return n;
}

// A numeric offset "+0200", "+02:00", "+02" or "+2" in minutes east of UTC.
std::optional<int> offset_of(std::string_view text) {
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    const int sign = text[0] == '+' ? 1 : -1;
    size_t pos = 1;
    unsigned hours = 0, minutes = 0;
    // The length of the digit run tells the forms apart before anything is read: four digits are
    // hours and minutes together, one or two are hours with an optional ":MM". Three digits, as in
    // "+200", are refused as ambiguous.
    const size_t run = [&] {
        size_t end = pos;
        while (end < text.size() && is_digit(text[end])) ++end;
        return end - pos;
    }();
    if (run == 4) {
        // A run of four digits guarantees that both reads succeed, so the results are taken
        // without a check.
        hours = *digits_at(text, pos, 2, 2);
        minutes = *digits_at(text, pos, 2, 2);
    } else if (run == 1 || run == 2) {
        hours = *digits_at(text, pos, 1, 2);
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            auto m = digits_at(text, pos, 2, 2);
            if (!m) return std::nullopt;
            minutes = *m;
        }
    } else {
        return std::nullopt;
    }
    if (pos != text.size() || hours > 23 || minutes > 59) return std::nullopt;
    return sign * int(hours * 60 + minutes);
}

// What follows a time: nothing (UTC), "Z", a zone name that RFC 2822 knows
// with or without an offset after it, or an offset; a comment in
// parentheses at the end is skipped.
std::optional<int> zone_of(std::string_view text) {
    text = trim_blank(text);
    if (text.ends_with(')')) {
        // Cuts from the last opening parenthesis, so "+0100 (CET)" leaves "+0100" and the name in
        // the comment has no say.
        const size_t open = text.rfind('(');
        if (open == std::string_view::npos) return std::nullopt;
        text = trim_blank(text.substr(0, open));
    }
    if (text.empty() || text == "Z" || text == "z") return 0;
    size_t letters = 0;
    while (letters < text.size() && std::isalpha(static_cast<unsigned char>(text[letters]))) ++letters;
    if (letters > 0) {
        const std::string_view name = text.substr(0, letters);
        // Only names that stand for UTC itself are taken, so an offset after the name is the whole
        // offset and nothing has to be added: "UTC+02:00" is 120.
        if (!ascii::iequals(name, "UTC") && !ascii::iequals(name, "GMT") && !ascii::iequals(name, "UT"))
            return std::nullopt;
        text = trim_blank(text.substr(letters));
        if (text.empty()) return 0;
    }
    return offset_of(text);
}

// "HH:MM" with optional ":SS" and fraction at `pos`, moved past.
bool clock_at(std::string_view text, size_t& pos, unsigned& h, unsigned& mi, unsigned& s) {
    // Only the shape is checked here; an hour such as 99 passes and is left to the range check in
    // at_clock.
    auto hour = digits_then(text, pos, 1, 2, ':');
    if (!hour) return false;
    auto minute = digits_at(text, pos, 2, 2);
    if (!minute) return false;
    h = *hour;
    mi = *minute;
    s = 0;
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        auto second = digits_at(text, pos, 2, 2);
        if (!second) return false;
        s = *second;
        if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
            ++pos;
            // The fraction has to be one to nine digits but its value is dropped, so mail dates
            // are exact to the second only.
            if (!digits_at(text, pos, 1, 9)) return false;
        }
    }
    return true;
}

// The clock and zone at `pos` completing the date y-mo-d.
std::optional<Result<ZonedInstant>> at_clock(std::string_view text, size_t pos, unsigned y, unsigned mo, unsigned d) {
    // The two layers of the result mean different things. An empty optional says the text is not
    // of this form and lets the next reader try; an Error inside it says the form fits but the
    // date cannot exist, as with "2024-02-30 10:11", and ends the search.
    unsigned h, mi, s;
    if (!clock_at(text, pos, h, mi, s)) return std::nullopt;
    auto offset = zone_of(text.substr(pos));
    if (!offset) return std::nullopt;
    year_month_day ymd{year(int(y)), month(mo), day(d)};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return Error::format("Invalid date: {}", text);
    return ZonedInstant{Instant(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(s) -
                            minutes(*offset),
                        *offset};
}

// "2024-03-05T10:11:12+02:00", "2024-03-05 10:11".
std::optional<Result<ZonedInstant>> iso_8601(std::string_view text) {
    size_t pos = 0;
    auto y = digits_then(text, pos, 4, 4, '-');
    // Each step runs only if the one before it succeeded, so a failure carries down to the single
    // test of `d`.
    auto mo = y ? digits_then(text, pos, 2, 2, '-') : std::nullopt;
    auto d = mo ? digits_at(text, pos, 2, 2) : std::nullopt;
    if (!d || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
    ++pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    return at_clock(text, pos, *y, *mo, *d);
}

// "05.03.2024 10:11", "5.3.2024, 10:11:12 +0100".
std::optional<Result<ZonedInstant>> day_month_year(std::string_view text) {
    size_t pos = 0;
    auto d = digits_then(text, pos, 1, 2, '.');
    auto mo = d ? digits_then(text, pos, 1, 2, '.') : std::nullopt;
    auto y = mo ? digits_at(text, pos, 4, 4) : std::nullopt;
    if (!y) return std::nullopt;
    if (pos < text.size() && text[pos] == ',') ++pos;
    const size_t before = pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // At least one space must stand between date and clock; a comma alone is not enough.
    if (pos == before) return std::nullopt;
    return at_clock(text, pos, *y, *mo, *d);
}

// The RFC 2822 date-time before a zone parse_rfc2822_zoned does not read:
// a zone name with an offset after it, or none.
std::optional<Result<ZonedInstant>> rfc2822_with_odd_zone(std::string_view text) {
    // The zone starts after the clock, the first run of digits and colons
    // that holds a colon (the date before it holds none).
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    size_t end = colon + 1;
    while (end < text.size() && (is_digit(text[end]) || text[end] == ':')) ++end;
    auto offset = zone_of(text.substr(end));
    if (!offset) return std::nullopt;
    // Replaces the odd zone with "+0000" and lets the strict reader do the date and clock, which
    // therefore come back as if written in UTC.
    auto read = parse_rfc2822_zoned(fmt::format("{} +0000", trim_blank(text.substr(0, end))));
    if (!read.ok()) return std::nullopt;
    // Now the real offset is applied: "5 Mar 2024 10:11:12 GMT+0200" was read as 10:11:12 UTC and
    // becomes 08:11:12 with offset 120.
    read->instant -= minutes(*offset);
    read->offset_minutes = *offset;
    return read;
}

}  // namespace

Result<ZonedInstant> parse_mail_date(std::string_view text) {
    // The strict reader goes first because it knows zones such as EST with their offsets, which
    // the looser readers refuse.
    if (auto strict = parse_rfc2822_zoned(text); strict.ok()) return strict;
    const std::string_view trimmed = trim_blank(text);
    // The first reader that returns a value decides, even if that value is an error.
    for (auto reader : {iso_8601, day_month_year, rfc2822_with_odd_zone})
        if (auto read = reader(trimmed)) return std::move(*read);
    return Error::format("Invalid date: {}", text);
}

}  // namespace lw::time
