// UTC clock and the date forms mail and settings use. Month and day names
// are always English: these texts go into headers and files, never through
// the user's locale.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lw::time {

using Clock = std::chrono::system_clock;
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant now();

// "2026-12-14T19:38:51+00:00" (whole seconds, offset written +00:00).
std::string rfc3339(Instant t);
// "2026-12-14T19:38:51.120+00:00": the fraction of the second in 3 or 6
// digits, the fewer that hold it exactly, or none when it is zero.
std::string rfc3339_exact(Instant t);
// "2026-12-14T19:38:51.123456Z" (microseconds, as the log writes them).
std::string rfc3339_micros(Instant t);
// "Mon, 14 Dec 2026 19:38:51 +0000".
std::string rfc2822(Instant t);
// "2026-12-14".
std::string date(Instant t);

// Reads an RFC 3339 time with any offset ("Z", "+01:00"), optional fraction.
Result<Instant> parse_rfc3339(std::string_view text);

// Reads an RFC 2822 date-time ("Mon, 14 Dec 2026 19:38:51 +0100"): the day
// name is optional, seconds may be left out, comments in parentheses are
// skipped, and the obsolete forms are taken (two-digit years, the zone
// names UT, GMT, EST, EDT, CST, CDT, MST, MDT, PST, PDT; any other letter
// zone counts as +0000). Anything else is an error.
Result<Instant> parse_rfc2822(std::string_view text);

// The same, with the zone's offset from UTC in minutes as written (a zone
// name as its offset; 0 for a letter zone the reader does not know).
struct ZonedInstant {
    Instant instant;
    int offset_minutes = 0;
};
Result<ZonedInstant> parse_rfc2822_zoned(std::string_view text);

// The Date of a received message, read as far as real mail allows: RFC 2822
// as parse_rfc2822_zoned reads it, that form with a zone name followed by
// an offset ("GMT+0200", "UTC+02:00", "GMT-5") or with no zone at all, ISO
// 8601 ("2024-03-05T10:11:12+02:00", "2024-03-05 10:11", fractions and "Z"
// taken) and day.month.year ("05.03.2024 10:11", "5.3.2024 10:11:12
// +0100"). Where no zone is written the time counts as UTC. Anything else
// is an error.
Result<ZonedInstant> parse_mail_date(std::string_view text);

// "Tue, 14 Nov 2023 16:13:20 -0600": the instant in the zone `offset_minutes`
// east of UTC.
std::string rfc2822(Instant t, int offset_minutes);

// Seconds since 1970-01-01 UTC.
inline int64_t unix_seconds(Instant t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline Instant from_unix_seconds(int64_t s) { return Instant(std::chrono::seconds(s)); }

}  // namespace lw::time
