/*
 * Turns a stream of bytes into mbox messages. next() wraps read_item(), which finds a separator
 * line, tries to frame the message by its Content-Length and, when that fails, rewinds and reads
 * the body by its lines. A separator that ends a message is kept, sometimes with the header line
 * after it, so the next call starts there instead of searching. Reading goes through one buffer
 * refilled by fill(), which takes bytes given back before it asks the source. The free functions
 * judge single lines, dates and whole texts and share no state with the reader.
 */
#include "mbox_reader.hpp"

#include "base/ascii.hpp"
#include "mbox.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace lw::mbox {
namespace {

constexpr std::string_view kFrom = "From ";

// The views point into `text`, which must outlive them. A run of white space counts as one gap, so
// the padded day in "Jan  5" gives the same words as "Jan 5".
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && ascii::is_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !ascii::is_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// A name from the table, as its three-letter abbreviation or in full, in
// any letter case; its index.
template <size_t N>
std::optional<unsigned> name_index(std::string_view word, const std::array<std::string_view, N>& full) {
    for (unsigned i = 0; i < N; ++i) {
        // Only the short or the full form matches: "Sept" gives nothing. Callers compute with the
        // index, so the order of the tables matters: Sunday and January are both 0.
        if (ascii::iequals(word, full[i]) || ascii::iequals(word, full[i].substr(0, 3))) return i;
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// A sign or a space fails, as only digits pass. The length is checked first and keeps the sum
// inside an int; the longest number asked for here has six digits.
std::optional<int> number(std::string_view digits, size_t min_len, size_t max_len) {
    if (digits.size() < min_len || digits.size() > max_len) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The sign comes off first because number() refuses it: "+2026" gives 2026 and "-5" gives -5.
std::optional<int> year_of(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    auto y = number(text, 1, 6);
    if (!y) return std::nullopt;
    return negative ? -*y : *y;
}

struct Clock {
    int hours, minutes, seconds;
};

std::optional<Clock> clock_of(std::string_view text) {
    size_t a = text.find(':');
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = text.find(':', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    auto h = number(text.substr(0, a), 1, 2);
    auto m = number(text.substr(a + 1, b - a - 1), 1, 2);
    // A third colon ends up in the seconds text and makes number() fail, so "9:3:7" is read and
    // "09:03:07:1" is not.
    auto s = number(text.substr(b + 1), 1, 2);
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
    return Clock{*h, *m, *s};
}

// "+0100", "-05:30": the offset in seconds east of UTC.
std::optional<int> offset_of(std::string_view text) {
    if (text.size() < 2 || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    const int sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
    std::string digits;
    if (text.size() == 5 && text[2] == ':') {
        digits = std::string(text.substr(0, 2)) + std::string(text.substr(3));
    } else {
        digits = std::string(text);
    }
    // The four digits are read as one number and then split: "+0530" gives 530, and 5 * 3600 + 30
    // * 60 makes 19800 seconds.
    auto hhmm = number(digits, 4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    return sign * ((*hhmm / 100) * 3600 + (*hhmm % 100) * 60);
}

std::optional<time::Instant> instant_of(std::string_view weekday, std::string_view month, std::string_view day,
                                        std::string_view year, std::string_view clock, int offset) {
    using namespace std::chrono;
    auto wd = name_index(weekday, kWeekdays);
    auto mo = name_index(month, kMonths);
    auto d = number(day, 1, 2);
    auto y = year_of(year);
    auto c = clock_of(clock);
    if (!wd || !mo || !d || !y || !c) return std::nullopt;
    // The month table counts from 0 and chrono from 1. The check with ok() must come before
    // sys_days, which would turn 30 February into a day in March.
    year_month_day date{std::chrono::year(*y), std::chrono::month(*mo + 1), std::chrono::day(unsigned(*d))};
    if (!date.ok()) return std::nullopt;
    sys_days days_point(date);
    // The weekday is a check on the rest: 5 January 2026 is a Monday, so the same date with "Tue"
    // is refused. c_encoding() counts from Sunday as 0, as kWeekdays does.
    if (std::chrono::weekday(days_point).c_encoding() != *wd) return std::nullopt;
    auto local = time::Instant(days_point) + hours(c->hours) + minutes(c->minutes) + seconds(c->seconds);
    // The line gives local time, so the offset comes off: 09:03:07 at +0100 is 08:03:07 UTC.
    return local - seconds(offset);
}

// Splits the separator line after "From " at the white space after its
// first word: the sender and the date text (either may be missing).
MboxMessage start_of(std::string_view line) {
    // Needs a line that begins with "From ", as read_item() has made sure. `text` holds what the
    // views below point into, so it must stay alive until the message is filled.
    std::string text = utf8::lossy(line);
    std::string_view rest = std::string_view(text).substr(kFrom.size());
    size_t start = 0;
    while (start < rest.size() && ascii::is_space(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !ascii::is_space(rest[end])) ++end;
    MboxMessage message;
    message.sender = std::string(rest.substr(start, end - start));
    message.date = parse_separator_date(utf8::trim(rest.substr(end))).value_or(time::now());
    return message;
}

bool is_blank_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

// The value of a header line named `name` (any letter case), trimmed.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    // The length test comes first so that the byte at name.size() exists. The colon must touch the
    // name: "Subject : x" does not count.
    if (line.size() <= name.size() || line[name.size()] != ':' || !ascii::iequals(line.substr(0, name.size()), name))
        return std::nullopt;
    std::string_view value = line.substr(name.size() + 1);
    while (!value.empty() && ascii::is_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && ascii::is_space(value.back())) value.remove_suffix(1);
    return value;
}

// A Content-Length value: digits only, no more than any file holds.
std::optional<uint64_t> length_of(std::string_view value) {
    // Eighteen digits stay below 10^18, so the sum fits in 64 bits with room to add a file
    // position to it later.
    if (value.empty() || value.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

// The Content-Length of a header block being read, line by line: trusted
// only when there is one and it reads as a number.
struct LengthHeader {
    std::optional<uint64_t> length;
    bool unclear = false;

    void look_at(std::string_view line) {
        auto value = header_value(line, "Content-Length");
        if (!value) return;
        // `unclear` stays set once it is: a second header spoils the length even when both give
        // the same number, and so does a bad value followed by a good one.
        if (length) unclear = true;
        length = length_of(*value);
        if (!length) unclear = true;
    }
    std::optional<uint64_t> trusted() const { return unclear ? std::nullopt : length; }
};

// `raw` after `bytes`, without a copy of a long body where it can.
void take(std::string& bytes, std::string raw) {
    // `bytes` is empty unless a header line was read ahead to confirm the separator; only then is
    // the body copied behind it.
    if (bytes.empty())
        bytes = std::move(raw);
    else
        bytes.append(raw);
}

// A header block longer than this is not looked into for a length.
constexpr size_t kLongestHeaderBlock = 1 << 20;

// "From -" and nothing else: the separator some mail programs write with no
// sender and no date, and not always after a blank line.
bool is_bare_separator(std::string_view line) {
    if (!line.starts_with(kFrom)) return false;
    // The line's own "\n" is white space to words(), so "From -\n" gives two words and passes,
    // while "From - Mon" gives three.
    auto w = words(line);
    return w.size() == 2 && w[1] == "-";
}

// The source without the UTF-8 byte-order mark some programs write at the
// start of a text file: the first separator line would hide behind it.
ByteSource without_byte_order_mark(ByteSource source) {
    struct State {
        ByteSource source;
        std::string held;  // read while telling, handed out first
        bool looked = false;
    };
    // A std::function can be copied and calls its lambda as const. With the state behind a shared
    // pointer, copies go on from one common point and the lambda can still change it.
    auto state = std::make_shared<State>(State{std::move(source), {}, false});
    return [state](char* into, size_t room) -> Result<size_t> {
        if (!state->looked) {
            // The source's first bytes, as many as tell (a short read may
            // hand out part of the mark).
            std::string head;
            std::string chunk(std::max<size_t>(room, utf8::kByteOrderMark.size()), '\0');
            // Stops once the bytes read hold the whole mark or can no longer be its start. A
            // source that gives one byte at a time is asked up to three times.
            while (head.size() < utf8::kByteOrderMark.size() && utf8::kByteOrderMark.starts_with(head)) {
                LW_TRY(size_t got, state->source(chunk.data(), chunk.size()));
                if (got == 0) break;
                head.append(chunk.data(), got);
            }
            state->looked = true;
            if (head.starts_with(utf8::kByteOrderMark)) head.erase(0, utf8::kByteOrderMark.size());
            state->held = std::move(head);
        }
        // More may have been read than `room` takes, so handing it out can need several calls, and
        // the source must wait or bytes would change order. When nothing is held, the source has
        // to be asked: returning 0 would mean the end.
        if (!state->held.empty()) {
            const size_t n = std::min(room, state->held.size());
            std::copy_n(state->held.data(), n, into);
            state->held.erase(0, n);
            return n;
        }
        return state->source(into, room);
    };
}

// Whether the text so far ends with a blank line (or is one).
bool ends_blank(std::string_view bytes) {
    return bytes == "\n" || bytes == "\r\n" || bytes.ends_with("\n\n") || bytes.ends_with("\n\r\n");
}

// The file descriptor of an open file, closed with the last copy of the source.
struct OpenFile {
    // Takes over `fd`. Copying is deleted because a second owner would close the same descriptor
    // again.
    explicit OpenFile(int fd) : fd(fd) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd;
};

}  // namespace

bool is_separator_line(std::string_view line) {
    return line.size() >= kFrom.size() && line.starts_with(kFrom) && is_valid_from_line(line);
}

bool is_header_line(std::string_view line) {
    size_t colon = line.find(':');
    // A colon in first place means there is no name. Only the shape is tested, so ordinary text
    // such as "Note: call back" passes too.
    if (colon == 0 || colon == std::string_view::npos) return false;
    // Header field names are printable ASCII without spaces (RFC 5322).
    return std::all_of(line.begin(), line.begin() + std::ptrdiff_t(colon), [](char c) { return c >= 33 && c <= 126; });
}

std::optional<time::Instant> parse_separator_date(std::string_view text) {
    // The number of words picks the form. A six-word text that fails the first form still goes on
    // to the second, where day, month and year stand in other places.
    auto w = words(text);
    if (w.size() == 6) {
        // "Mon Jan 05 09:03:07 +0100 2026"
        if (auto offset = offset_of(w[4])) {
            if (auto t = instant_of(w[0], w[1], w[2], w[5], w[3], *offset)) return t;
        }
        // "Mon, 05 Jan 2026 09:03:07 +0100"
        if (w[0].ends_with(',')) {
            if (auto offset = offset_of(w[5])) {
                // The comma is cut off because name_index() compares the whole word, and "Mon,"
                // would match nothing.
                if (auto t = instant_of(w[0].substr(0, w[0].size() - 1), w[2], w[1], w[3], w[4], *offset)) return t;
            }
        }
    }
    // "Mon Jan 05 09:03:07 2026", "Mon Jan  5 09:03:07 2026"
    if (w.size() == 5) return instant_of(w[0], w[1], w[2], w[4], w[3], 0);
    return std::nullopt;
}

bool is_folder_internal_data(std::string_view message) {
    constexpr std::string_view kSubject = "DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA";
    size_t pos = 0;
    while (pos < message.size()) {
        size_t end = message.find('\n', pos);
        std::string_view line = message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // The last line may lack its "\n"; the position then jumps to the end of the text and the
        // loop stops.
        pos = end == std::string_view::npos ? message.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return false;  // the end of the header block
        // The first Subject line decides, and later ones are not looked at. Letter case is ignored
        // in the name but not in the value.
        if (auto subject = header_value(line, "Subject")) return *subject == kSubject;
    }
    return false;
}

bool looks_like_single_message(std::string_view text) {
    size_t headers = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return headers > 0;
        // A folded line belongs to the header above it, so it is passed over without counting. As
        // the first line it has nothing to continue.
        if (line[0] == ' ' || line[0] == '\t') {
            if (headers == 0) return false;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        for (char c : line.substr(0, colon)) {
            // Header field names are printable ASCII without spaces (RFC 5322).
            if (c < 33 || c > 126) return false;
        }
        ++headers;
    }
    return headers > 0;
}

// A size of 0 becomes 1: asked for no room, a source could only return 0, which fill() takes for
// the end of the input.
MboxReader::MboxReader(ByteSource source, size_t buffer_size)
    : source_(without_byte_order_mark(std::move(source))), buffer_(new char[buffer_size == 0 ? 1 : buffer_size]),
      capacity_(buffer_size == 0 ? 1 : buffer_size) {}

Result<MboxReader> MboxReader::open(const std::filesystem::path& path, size_t buffer_size) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::format("Could not open {}: {}", utf8::lossy(path.string()), std::strerror(errno));
    // std::function needs a callable it can copy, and OpenFile cannot be copied; the shared
    // pointer lets all copies read from one descriptor.
    auto file = std::make_shared<OpenFile>(fd);
    ByteSource source = [file](char* into, size_t room) -> Result<size_t> {
        for (;;) {
            ssize_t n = ::read(file->fd, into, room);
            if (n >= 0) return size_t(n);
            if (errno != EINTR) return Error(std::strerror(errno));
        }
    };
    return MboxReader(std::move(source), buffer_size);
}

// Call this only when the buffer is used up, since bytes left in it would be lost. `end_` is 0
// afterwards when the input is over, which is how callers notice the end.
Result<void> MboxReader::fill() {
    // The old length must be added before `end_` is cleared: after 8192 bytes at offset 0 the next
    // buffer starts at 8192.
    offset_ += end_;
    pos_ = 0;
    end_ = 0;
    ++fills_;
    // Bytes given back come before the test for the end, because they may have been put back after
    // the source ran dry.
    if (pending_at_ < pending_.size()) {
        end_ = std::min(capacity_, pending_.size() - pending_at_);
        std::memcpy(buffer_.get(), pending_.data() + pending_at_, end_);
        pending_at_ += end_;
        if (pending_at_ == pending_.size()) {
            // Swapping with a fresh string frees the memory, which clear() would keep; after a
            // Content-Length that did not hold, it can be tens of megabytes.
            std::string().swap(pending_);
            pending_at_ = 0;
        }
        return {};
    }
    if (eof_) return {};
    LW_TRY(size_t got, source_(buffer_.get(), capacity_));
    end_ = got;
    if (got == 0) eof_ = true;
    return {};
}

Result<bool> MboxReader::read_line(std::string_view& line, bool skipping) {
    if (pos_ == end_) {
        LW_TRY_VOID(fill());
        if (end_ == 0) return false;
    }
    const char* start = buffer_.get() + pos_;
    // A line lying whole in the buffer is handed out in place. A later refill overwrites it, so
    // callers copy what they need to keep.
    if (const void* nl = std::memchr(start, '\n', end_ - pos_)) {
        size_t length = size_t(static_cast<const char*>(nl) - start) + 1;
        line = std::string_view(start, length);
        pos_ += length;
        return true;
    }
    // The line goes on past the buffer.
    scratch_.assign(start, end_ - pos_);
    pos_ = end_;
    bool discarding = false;
    for (;;) {
        // The test waits for five bytes, since a line cut by the buffer after "Fr" may still be a
        // separator. Once that is ruled out, the rest is read up to its "\n" but not stored.
        if (skipping && !discarding && scratch_.size() >= kFrom.size() && !scratch_.starts_with(kFrom)) {
            // Not a separator, and skipped: its start is enough.
            scratch_.resize(kFrom.size());
            discarding = true;
        }
        LW_TRY_VOID(fill());
        if (end_ == 0) break;  // the last line, without "\n"
        const void* nl = std::memchr(buffer_.get(), '\n', end_);
        size_t take = nl ? size_t(static_cast<const char*>(nl) - buffer_.get()) + 1 : end_;
        if (!discarding) scratch_.append(buffer_.get(), take);
        // Without a "\n" this is the end of the buffer, so the next fill() loses nothing.
        pos_ = take;
        if (nl) break;
    }
    line = scratch_;
    return true;
}

Result<std::optional<MboxMessage>> MboxReader::next() {
    if (done_) return std::optional<MboxMessage>();
    auto item = read_item();
    // An error and the end both set `done_`, so later calls return nothing without asking the
    // source again.
    if (!item.ok() || !*item) done_ = true;
    return item;
}

Result<std::optional<MboxMessage>> MboxReader::read_item() {
    std::string separator;
    // The previous message ended on this separator, so there is nothing to search for.
    if (kept_separator_) {
        separator = std::move(*kept_separator_);
        kept_separator_.reset();
    } else {
        if (eof_ && pending_.empty() && pos_ == end_) return std::optional<MboxMessage>();
        bool after_blank = true;  // the start of the file counts as one
        for (;;) {
            std::string_view line;
            LW_TRY(bool got, read_line(line, /*skipping=*/true));
            if (!got) return std::optional<MboxMessage>();
            if (is_separator_line(line)) {
                separator.assign(line);
                break;
            }
            if (line.starts_with(kFrom) && (after_blank || is_bare_separator(line))) {
                // Copied because the next read_line() may overwrite what the view points to.
                std::string candidate(line);
                LW_TRY(bool more, read_line(line, /*skipping=*/false));
                if (more && is_header_line(line)) {
                    separator = std::move(candidate);
                    kept_head_ = std::string(line);
                    break;
                }
                // The short "From " line was plain text after all. The line read after it is still
                // tested, as it may be a full separator.
                skipped_text_ = true;
                if (!more) return std::optional<MboxMessage>();
                if (is_separator_line(line)) {
                    separator.assign(line);
                    break;
                }
            }
            // After a failed candidate `line` is already the line that followed it, and that is
            // the one the next line comes after.
            after_blank = is_blank_line(line);
            if (!utf8::trim(line).empty()) skipped_text_ = true;
        }
    }
    found_separator_ = true;
    MboxMessage message = start_of(separator);
    // The header line read to confirm the separator belongs to this message and goes first.
    // read_by_length() looks at it too, since it may be the Content-Length itself.
    if (kept_head_) {
        message.bytes = std::move(*kept_head_);
        kept_head_.reset();
    }
    // Both values describe one message, so they are reset before either way of reading can set
    // them.
    unclear_ = 0;
    claimed_end_.reset();
    LW_TRY(bool framed, read_by_length(message.bytes));
    if (!framed) {
        LW_TRY_VOID(read_body(message.bytes));
        // Where the separator that ended it began.
        uint64_t end = position();
        // position() is past the lines kept for the next message, so their lengths come off. At
        // 1000, with a separator of 40 bytes and a header line of 20, the message ended at 940; a
        // claimed end of 1200 then means it was cut short.
        if (kept_separator_) end -= kept_separator_->size();
        if (kept_head_) end -= kept_head_->size();
        message.cut_short = kept_separator_ && claimed_end_ && end < *claimed_end_;
    }
    message.unclear_separators = unclear_;
    return std::optional<MboxMessage>(std::move(message));
}

void MboxReader::give_back(std::string raw, size_t fills_before) {
    // `raw` must be exactly the last bytes read. Without a refill since `fills_before` they still
    // lie in front of `pos_`, and stepping back is enough: at 700 with 200 bytes given back,
    // reading goes on at 500.
    if (fills_ == fills_before && raw.size() <= pos_) {
        // All of it is still in the buffer.
        pos_ -= raw.size();
        return;
    }
    // Worked out before the fields that position() uses are reset below.
    const uint64_t start = position() - raw.size();
    // The order is that of the file: what was read, what is left in the buffer, then what was
    // already waiting.
    raw.append(buffer_.get() + pos_, end_ - pos_);
    raw.append(pending_, pending_at_);
    pending_ = std::move(raw);
    pending_at_ = 0;
    // `end_` is now 0 and the next fill() adds nothing, so `offset_` must already name the first
    // byte of `raw`: 9000 less 500 bytes gives 8500.
    offset_ = start;
    pos_ = 0;
    end_ = 0;
}

// What is read here collects in `raw` and reaches `bytes` only on success, so each return of false
// can put it back and read_body() starts from the same place. A header line already in `bytes` is
// not part of `raw` and stays where it is.
Result<bool> MboxReader::read_by_length(std::string& bytes) {
    const size_t fills_before = fills_;
    LengthHeader header;
    if (!bytes.empty()) header.look_at(bytes);
    // The header block and its blank line, as they stand in the file.
    std::string raw;
    for (;;) {
        std::string_view line;
        LW_TRY(bool got, read_line(line, /*skipping=*/false));
        if (!got) {
            give_back(std::move(raw), fills_before);
            return false;
        }
        raw.append(line);
        if (is_blank_line(line)) break;
        // A line from read_line() has at least one byte, so the first can be looked at. Folded
        // lines have no field name of their own and are kept away from the length test.
        const bool folded = line[0] == ' ' || line[0] == '\t';
        if ((!folded && !is_header_line(line)) || raw.size() > kLongestHeaderBlock) {
            give_back(std::move(raw), fills_before);
            return false;
        }
        if (!folded) header.look_at(line);
    }
    const std::optional<uint64_t> length = header.trusted();
    // The blank line has just been read, so position() is where the body begins. The end is noted
    // even for a length over the limit, because read_item() compares it with the real end.
    if (length) claimed_end_ = position() + *length;
    if (!length || *length > kLongestFramedBody) {
        give_back(std::move(raw), fills_before);
        return false;
    }
    for (uint64_t left = *length; left > 0;) {
        if (pos_ == end_) {
            LW_TRY_VOID(fill());
            if (end_ == 0) {
                // The file ends first.
                give_back(std::move(raw), fills_before);
                return false;
            }
        }
        const size_t n = size_t(std::min<uint64_t>(left, end_ - pos_));
        raw.append(buffer_.get() + pos_, n);
        pos_ += n;
        left -= n;
    }
    // The body ends a line, and what follows ends the message.
    std::string_view next;
    bool more = false;
    // `raw` holds at least the blank line, so back() is valid even for a length of 0. A length
    // that ends inside a line is not used.
    if (raw.back() == '\n') {
        LW_TRY(more, read_line(next, /*skipping=*/false));
        if (!more) {
            take(bytes, std::move(raw));
            return true;
        }
        if (next[0] == 'F' && is_separator_line(next)) {
            kept_separator_ = std::string(next);
            take(bytes, std::move(raw));
            return true;
        }
        // With a length of 6, the body "Hello\n", a blank line and then a separator, the message
        // gets the blank line as well. Other text after the blank line means the length fell in
        // the wrong place.
        if (is_blank_line(next)) {
            // The blank line that ends a message in an mbox file: its own.
            raw.append(next);
            LW_TRY(more, read_line(next, /*skipping=*/false));
            if (!more || (next[0] == 'F' && is_separator_line(next))) {
                if (more) kept_separator_ = std::string(next);
                take(bytes, std::move(raw));
                return true;
            }
        }
        // The line that spoiled the match has been read too, so it must join `raw` before
        // everything is put back.
        raw.append(next);
    }
    give_back(std::move(raw), fills_before);
    return false;
}

// Handles the lines read_line() has joined across buffers, while read_body() handles those lying
// whole in its buffer. Both must apply the same tests in the same order, or a line's meaning would
// depend on where the buffer ends.
Result<bool> MboxReader::take_line(std::string_view line, std::string& bytes) {
    if (line[0] == 'F' && is_separator_line(line)) {
        kept_separator_ = std::string(line);
        return true;
    }
    if (line[0] == 'F' && line.starts_with(kFrom)) return take_loose_separator(std::string(line), ends_blank(bytes), bytes);
    if (line[0] == '>' && is_quoted_from(line)) line.remove_prefix(1);
    bytes.append(line);
    return false;
}

// Each turn either ends the message at `candidate` or makes it body text and judges the line read
// after it.
Result<bool> MboxReader::take_loose_separator(std::string candidate, bool after_blank, std::string& bytes) {
    for (;;) {
        std::string_view next;
        LW_TRY(bool got, read_line(next, /*skipping=*/false));
        if (got && is_header_line(next)) {
            if (after_blank || is_bare_separator(candidate)) {
                kept_separator_ = std::move(candidate);
                kept_head_ = std::string(next);
                return true;
            }
            // A short "From " line in the middle of text, before a header
            // line: a quoted message as often as a lost separator.
            ++unclear_;
        }
        // The candidate goes in before the line that followed it, and also when the file ends
        // here.
        bytes.append(candidate);
        if (!got) return false;
        if (next[0] == 'F' && is_separator_line(next)) {
            kept_separator_ = std::string(next);
            return true;
        }
        // For "From a", "From -" and "Subject: x" in the middle of text, the first turn stores
        // "From a"; the second has "From -" as candidate and ends the message there.
        if (next.starts_with(kFrom)) {
            // Follows a line that is not blank: looked at the same way.
            candidate.assign(next);
            after_blank = false;
            continue;
        }
        if (next[0] == '>' && is_quoted_from(next)) next.remove_prefix(1);
        bytes.append(next);
        return false;
    }
}

// Needs the buffer used up and the start of the line already in `bytes`. The end of the file ends
// the line too.
Result<void> MboxReader::copy_rest_of_line(std::string& bytes) {
    for (;;) {
        LW_TRY_VOID(fill());
        if (end_ == 0) return {};
        const void* nl = std::memchr(buffer_.get(), '\n', end_);
        pos_ = nl ? size_t(static_cast<const char*>(nl) - buffer_.get()) + 1 : end_;
        bytes.append(buffer_.get(), pos_);
        if (nl) return {};
    }
}

// The inner loop walks the lines of one buffer. The outer loop starts over whenever the buffer may
// have been refilled, because `run` then no longer points at the right bytes.
Result<void> MboxReader::read_body(std::string& bytes) {
    for (;;) {
        if (pos_ == end_) {
            LW_TRY_VOID(fill());
            if (end_ == 0) return {};
        }
        const char* buf = buffer_.get();
        size_t run = pos_;  // the first byte not yet copied
        // From `run` to `pos_` lie lines accepted but not yet copied. They must be appended before
        // anything else goes into `bytes`, or the text would change order.
        for (;;) {
            if (pos_ == end_) {
                bytes.append(buf + run, pos_ - run);
                break;
            }
            const char first = buf[pos_];
            const char* start = buf + pos_;
            const void* nl = std::memchr(start, '\n', end_ - pos_);
            if (nl == nullptr) {
                // The line goes on past the buffer.
                bytes.append(buf + run, pos_ - run);
                // Only a line starting with "F" or ">" can be a separator or quoted, so other long
                // lines are copied piece by piece without being joined first.
                if (first != 'F' && first != '>') {
                    bytes.append(start, end_ - pos_);
                    pos_ = end_;
                    LW_TRY_VOID(copy_rest_of_line(bytes));
                } else {
                    std::string_view line;
                    // `pos_` still stands at the start of the line, so this gives the line whole.
                    LW_TRY(bool got, read_line(line, /*skipping=*/false));
                    if (got) {
                        LW_TRY(bool ended, take_line(line, bytes));
                        if (ended) return {};
                    }
                }
                break;
            }
            const size_t length = size_t(static_cast<const char*>(nl) - start) + 1;
            if (first == 'F' || first == '>') {
                std::string_view line(start, length);
                if (first == 'F' && is_separator_line(line)) {
                    bytes.append(buf + run, pos_ - run);
                    kept_separator_ = std::string(line);
                    pos_ += length;
                    return {};
                }
                if (first == 'F' && line.starts_with(kFrom)) {
                    // Only the line after it tells: read on through the
                    // line reader, which refills the buffer.
                    bytes.append(buf + run, pos_ - run);
                    // Copied out, since reading the next line may overwrite the buffer. The text
                    // before it is already in `bytes`, where ends_blank() looks for the blank
                    // line.
                    std::string candidate(line);
                    pos_ += length;
                    LW_TRY(bool ended, take_loose_separator(std::move(candidate), ends_blank(bytes), bytes));
                    if (ended) return {};
                    break;
                }
                if (first == '>' && is_quoted_from(line)) {
                    // Copy up to the quote and leave it out.
                    bytes.append(buf + run, pos_ - run);
                    // For ">From x" the next run begins at the "F".
                    run = pos_ + 1;
                }
            }
            pos_ += length;
        }
    }
}

}  // namespace lw::mbox
