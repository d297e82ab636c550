// Reading stored messages back, scanning a file for them, cutting off what
// an interrupted append left, and the lock a rewrite of the whole file
// holds; appending is in mbox_append.cpp.
#include "mbox.hpp"
#include "mbox_file.hpp"

#include "base/log.hpp"
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lw::mbox {
namespace {

// Treats a mailbox as a chain of From line, quoted message text and empty separator line, with
// positions given as byte offsets of the text after the From line. The scan walks line by line and
// reports a message once the line that ends it is known; the cut runs that scan under the locks to
// find where the last complete message stops. Reading one message trusts no position: it checks
// the From line before it and the separator after it, then removes one level of quoting. Scanning
// and reading take no lock themselves.
constexpr std::string_view log_target = "larkwhistle_core::mbox";

// Calls `f` with each line of `text` as split_lines gives them, without
// building the list.
template <typename F>
Result<void> for_each_line(std::string_view text, F&& f) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string_view::npos ? text.size() : end + 1;
        LW_TRY_VOID(f(text.substr(start, stop - start)));
        start = stop;
    }
    return {};
}

// Takes in no vertical tab and, unlike std::isspace, does not depend on the locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// The mutex is taken before the file lock, the same order as in cut_torn_tail, and both are held
// until work returns. If opening or locking the file fails, work is not run and the error is
// returned.
Result<void> with_write_lock(const std::filesystem::path& path, const std::function<Result<void>()>& work) {
    auto lock = write_lock_for(path);
    std::lock_guard guard(*lock);
    LW_TRY(files::Fd fd, files::open_read(path));
    LW_TRY_VOID(lock_file(fd.get()));
    return work();
}

// `from` must be the start of a line, since the first byte read is taken as one. A message is
// reported only if an empty line stands right before the next From line or the end of the file; an
// incomplete one is dropped silently, which cut_torn_tail builds on.
Result<void> each_message_after(const std::filesystem::path& path, uint64_t from,
                                const std::function<void(const StoredMessage&)>& found) {
    int raw_fd;
    do {
        raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw_fd < 0 && errno == EINTR);
    if (raw_fd < 0) {
        // A mailbox that does not exist yet holds no messages, so this is success.
        if (errno == ENOENT) return {};
        return Error::format("Could not open {}: {}", path.string(), system_text(errno));
    }
    files::Fd fd(raw_fd);

    // The start of each line is enough to tell what it is.
    constexpr size_t kKeep = 1024;
    constexpr size_t kMaxMessageId = 998;
    struct Open {
        uint64_t start = 0;
        uint64_t quoted = 0;  // lines that lose a ">" when read
        bool in_headers = true;
        bool in_message_id = false;
        std::string message_id;
    };
    // Empty until the first From line, so lines before it belong to no message.
    std::optional<Open> current;
    bool last_line_blank = false;  // the line before is exactly "\n"

    // Ends the open message just before `end` (the start of the next From
    // line, or the end of the file).
    auto close = [&](uint64_t end) {
        if (!current) return;
        // The second test keeps the unsigned subtraction below from wrapping.
        if (last_line_blank && end >= current->start + 1) {
            StoredMessage m;
            // The line feed of the separator is left out. With text starting at byte 30, "Hi\n" at
            // 30 to 32, the separator at 33 and the next From line at 34, the length is 34 - 1 -
            // 30 = 3.
            m.at = Location{current->start, end - 1 - current->start};
            if (m.at.length >= current->quoted) {
                m.unquoted_length = m.at.length - current->quoted;
                std::string_view id = current->message_id;
                while (!id.empty() && is_ascii_space(id.front())) id.remove_prefix(1);
                while (!id.empty() && is_ascii_space(id.back())) id.remove_suffix(1);
                m.message_id = std::string(id);
                found(m);
            }
        }
        current.reset();
    };

    std::string head;  // the start of the line being read
    uint64_t line_start = from;
    uint64_t line_length = 0;
    // Runs once per line, after at least one byte of it is in head, so line.front() below is
    // valid.
    auto finish_line = [&]() {
        std::string_view line(head);
        uint64_t next = line_start + line_length;
        if (line.starts_with("From ") && is_valid_from_line(line.substr(0, line.find('\n')))) {
            close(line_start);
            if (line_start >= from) current = Open{next};
            last_line_blank = false;
        } else if (current) {
            if (is_quoted_from(line)) ++current->quoted;
            // An empty line with a carriage return ends the headers too, but only a bare "\n"
            // counts as a separator further down.
            bool blank = line == "\n" || line == "\r\n";
            if (current->in_headers) {
                if (blank) {
                    current->in_headers = false;
                    current->in_message_id = false;
                } else if (current->in_message_id && (line.front() == ' ' || line.front() == '\t')) {
                    // The cap is tested before appending, so a folded value can pass it by at most
                    // one kept line.
                    if (current->message_id.size() < kMaxMessageId) current->message_id.append(line.substr(0, line.find_first_of("\r\n")));
                } else {
                    current->in_message_id = false;
                    constexpr std::string_view kName = "message-id:";
                    if (line.size() >= kName.size() &&
                        std::equal(kName.begin(), kName.end(), line.begin(),
                                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); })) {
                        current->in_message_id = true;
                        std::string_view value = line.substr(kName.size());
                        // Assigning rather than appending means that the last Message-ID header
                        // wins when there are several. With no line end in the kept bytes,
                        // find_first_of gives npos and the cap applies.
                        current->message_id = std::string(value.substr(0, std::min(value.find_first_of("\r\n"), kMaxMessageId)));
                    }
                }
            }
            last_line_blank = line == "\n";
        }
        line_start = next;
        line_length = 0;
        head.clear();
    };

    std::vector<char> block(256 * 1024);
    uint64_t at = from;
    for (;;) {
        LW_TRY(size_t got, files::read_at(fd.get(), block.data(), block.size(), at));
        if (got == 0) break;
        std::string_view data(block.data(), got);
        size_t pos = 0;
        while (pos < data.size()) {
            size_t nl = data.find('\n', pos);
            size_t stop = nl == std::string_view::npos ? data.size() : nl + 1;
            // A line may span several blocks. head stops growing at kKeep while line_length counts
            // on, so a 3000-byte line leaves 1024 bytes in head yet moves line_start by 3000.
            size_t room = head.size() < kKeep ? kKeep - head.size() : 0;
            head.append(data.substr(pos, std::min(room, stop - pos)));
            line_length += stop - pos;
            pos = stop;
            if (nl != std::string_view::npos) finish_line();
        }
        at += got;
    }
    // The last line may lack its line feed; it must be handled before close, because it decides
    // whether the file ends in an empty line.
    if (line_length > 0) finish_line();
    close(at);
    return {};
}

// Returns the number of bytes removed, 0 when there was nothing to cut or the file does not exist.
// The locks stay held from the size check to the sync, so that no writer using them can append in
// between.
Result<uint64_t> cut_torn_tail(const std::filesystem::path& path, uint64_t from) {
    auto lock = write_lock_for(path);
    std::lock_guard guard(*lock);
    int raw_fd;
    do {
        raw_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (raw_fd < 0 && errno == EINTR);
    if (raw_fd < 0) {
        if (errno == ENOENT) return uint64_t(0);
        return Error::format("Could not open {}: {}", path.string(), system_text(errno));
    }
    files::Fd fd(raw_fd);
    LW_TRY_VOID(lock_file(fd.get()));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error(system_text(errno));
    const uint64_t size = uint64_t(info.st_size);
    if (from >= size) return uint64_t(0);
    LW_TRY(std::string_view padding, padding_before_next(fd.get(), size));
    if (padding.empty()) return uint64_t(0);  // ends as an append ends

    // The torn bytes start after the last whole message, or at `from`.
    uint64_t start = from;
    LW_TRY_VOID(each_message_after(path, from, [&](const StoredMessage& m) {
        // The extra 1 steps over the separator: a message at 30 with length 3 puts start at 34.
        start = std::max(start, m.at.offset + m.at.length + 1);
    }));
    // `from` may be the end of a message, just before its separator.
    char head[5] = {};
    LW_TRY(size_t got, files::read_at(fd.get(), head, sizeof head, start));
    // With `from` at 33 on a separator and more bytes after it, start becomes 34 and the head is
    // read again from there.
    if (got > 0 && head[0] == '\n' && start + 1 < size) {
        ++start;
        LW_TRY(got, files::read_at(fd.get(), head, sizeof head, start));
    }
    constexpr std::string_view kFrom = "From ";
    // A write can stop inside the word itself, so a short rest such as "Fr" is compared with the
    // same number of letters. Anything else at this place is left alone.
    if (got == 0 || std::string_view(head, got) != kFrom.substr(0, got)) return uint64_t(0);

    if (::ftruncate(fd.get(), off_t(start)) != 0)
        return Error::format("Could not cut {} back to its last whole message: {}", path.string(), system_text(errno));
    // If this fails the file is already shorter, yet the caller gets an error instead of the
    // count.
    if (::fdatasync(fd.get()) != 0) return Error(system_text(errno)).context("Could not sync the mailbox file");
    LW_WARN("Cut {} byte(s) of a message an interrupted write left at the end of {}", size - start, path.string());
    return size - start;
}

// `length` counts the stored bytes, quoting included; the returned text is shorter by one byte for
// each quoted From line.
Result<std::string> read_message_at(const std::filesystem::path& path, uint64_t offset, uint64_t length) {
    auto opened = files::open_read(path);
    if (!opened.ok()) return Error::format("Could not open {}: {}", path.string(), opened.error().message());
    files::Fd fd = std::move(*opened);

    auto not_a_message = [&](std::string_view why) {
        return Error::format("No stored message starts at byte {} of {} ({} bytes): {}; the mailbox file does "
                             "not match its index",
                             offset, path.string(), length, why);
    };
    constexpr uint64_t kLimit = uint64_t(std::numeric_limits<off_t>::max()) - kFromLineWindow - 1;
    // Compared by subtraction because offset + length could overflow; past this check the sums
    // below cannot.
    if (offset > kLimit || length > kLimit - offset) return Error("Could not read the stored message: Invalid argument");

    // A broken index must not make us allocate what the file cannot hold.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error(system_text(errno)).context("Could not read the stored message");
    if (offset + length > uint64_t(info.st_size))
        return Error("Could not read the stored message: unexpected end of file");

    // The From line before the message is read apart, so that the message
    // and the line feeds after it are read where they stay.
    uint64_t before = std::min(offset, kFromLineWindow);
    char head[kFromLineWindow];
    LW_TRY(size_t got_head, files::read_at(fd.get(), head, size_t(before), offset - before)
                                .context("Could not read the stored message"));
    if (got_head < before) return Error("Could not read the stored message: unexpected end of file");
    if (auto from = from_line_before(std::string_view(head, size_t(before)), offset); !from.ok())
        return not_a_message(from.error().message());

    std::string buffer;
    // Two bytes more than the message, room for the longest separator.
    buffer.resize(size_t(length + 2));
    LW_TRY(size_t got, files::read_at(fd.get(), buffer.data(), buffer.size(), offset)
                           .context("Could not read the stored message"));
    if (got < length) return Error("Could not read the stored message: unexpected end of file");
    char last = length > 0 ? buffer[size_t(length - 1)] : '\0';
    std::string_view after(buffer.data() + length, got - size_t(length));
    // A length that is too short fails here: for "Hi\n\n", length 1 leaves "i\n" where "\n\n" is
    // expected.
    if (!after.starts_with(separator_after(length, last))) return not_a_message("it does not end where a message ends");

    // Unquote in place: each line that is a quoted From line loses its first
    // '>', and the text after it moves back; a message with none (nearly
    // every one) stays where it was read.
    const std::string_view message(buffer.data(), size_t(length));
    std::vector<size_t> quoted;
    for (size_t at = message.find("From "); at != std::string_view::npos; at = message.find("From ", at + 1)) {
        size_t start = at;
        while (start > 0 && message[start - 1] == '>') --start;
        // Needs at least one '>' and the run of them at the start of a line, so "see >From here"
        // stays as it is.
        if (start < at && (start == 0 || message[start - 1] == '\n')) quoted.push_back(start);
    }
    // All positions are collected before anything moves. For "a\n>From b\n>>From c\n" they are 2
    // and 10: bytes 3 to 9 move to 2, bytes 11 to 18 move to 9, and 17 of 19 bytes remain, the
    // last line now ">From c".
    size_t write = quoted.empty() ? message.size() : quoted.front();
    for (size_t k = 0; k < quoted.size(); ++k) {
        const size_t from = quoted[k] + 1;
        const size_t to = k + 1 < quoted.size() ? quoted[k + 1] : message.size();
        std::memmove(buffer.data() + write, buffer.data() + from, to - from);
        write += to - from;
    }
    // Also drops the separator bytes read after the message.
    buffer.resize(write);
    return buffer;
}

// `head` must be the bytes that end right before `offset`. Gives the file offset where the From
// line starts.
Result<uint64_t> from_line_before(std::string_view head, uint64_t offset) {
    const Error none("no From line precedes it");
    if (!head.ends_with('\n') || head.size() > offset) return none;
    // The final line feed belongs to the From line itself, so the search leaves it out.
    size_t newline = head.substr(0, head.size() - 1).rfind('\n');
    size_t line_start = 0;
    if (newline != std::string_view::npos) {
        // Without an earlier line feed, the line is known to be whole only when head reaches back
        // to the start of the file.
        line_start = newline + 1;
    } else if (offset != head.size()) {
        return none;  // longer than any From line we write
    }
    std::string_view from = head.substr(line_start);
    if (!from.starts_with("From ") || !is_valid_from_line(from)) return none;
    // With offset 100, a head of 64 bytes and the line at index 34 of it, the result is 100 - 64 +
    // 34 = 70.
    return offset - head.size() + line_start;
}

// A message that does not end its last line needs one line feed for that and one for the empty
// line. "Hi" and "Hi\n" thus look the same in the file; an empty message gets two, whatever `last`
// is.
std::string_view separator_after(uint64_t length, char last) {
    return length > 0 && last == '\n' ? std::string_view("\n") : std::string_view("\n\n");
}

bool is_quoted_from(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] == '>') ++i;
    return line.substr(i).starts_with("From ");
}

// Asks for "From" and at least two more words: "From a b" passes, "From a" does not. White space
// before the first word is skipped, so callers test for "From " at the very start themselves.
bool is_valid_from_line(std::string_view line) {
    size_t words = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        if (words == 0 && line.substr(start, i - start) != "From") return false;
        if (++words == 3) return true;
    }
    return false;
}

// Each line keeps its line feed: "a\n\nb" gives "a\n", "\n" and "b". No empty line follows a final
// line feed, and empty text gives no lines. The views point into `text` and must not outlive its
// bytes.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

}  // namespace lw::mbox
