// Reading an mbox file written by any mail program, one message at a time.
//
// Messages begin at separator lines: "From <sender> <date>" anywhere, and
// a shorter "From " line ("From -", "From sender@host") where it starts
// the file or follows a blank line and a header line follows it; "From -"
// alone also after any other line (some programs write it straight after
// the last body line or a closing MIME boundary) when a header line follows
// it. Lines before the first separator are not mail. Quoted "From " lines
// in a body lose one ">". A UTF-8 byte-order mark at the start of the file
// is skipped. The file streams through a small buffer: only the message
// being read is held, so a file of any size can be read.
//
// Some writers quote no "From " line and give each message a
// Content-Length header instead: the length of the body after the blank
// line that ends the header block. A message with one Content-Length is
// read by it, as written ("From " lines and all, nothing unquoted), when
// the body it gives ends a line and the end of the file, a separator line,
// or a blank line and then a separator line or the end follows. Any other
// length (several, not a number, past the end, into a line, longer than
// kLongestFramedBody) leaves the message to the rules above.
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lw::mbox {

// One message of an mbox file.
struct MboxMessage {
    // The first word after "From " on the separator line.
    std::string sender;
    // The separator line's date; the time of reading when it has none we can read.
    time::Instant date;
    // The message as stored, line ends unchanged, quoted "From " lines
    // unquoted by one level, the blank line that ends it included.
    std::string bytes;
    // Short "From " lines inside it, after a line that is not blank and
    // before a header line: each may have begun a message of its own that
    // is read as part of this one.
    uint32_t unclear_separators = 0;
    // A separator line ended it before the end its Content-Length gives:
    // the rest of it may have been read as the next message.
    bool cut_short = false;
};

// The longest body a Content-Length is trusted for: reading by it holds
// the body until its end is seen to fall right.
inline constexpr uint64_t kLongestFramedBody = uint64_t(64) << 20;

// Fills `into` with up to `room` bytes; 0 at the end of the input.
using ByteSource = std::function<Result<size_t>(char* into, size_t room)>;

inline constexpr size_t kReadBuffer = 8192;

class MboxReader {
public:
    explicit MboxReader(ByteSource source, size_t buffer_size = kReadBuffer);
    // Reads the file at `path`. Error: "Could not open {path}: {reason}".
    static Result<MboxReader> open(const std::filesystem::path& path, size_t buffer_size = kReadBuffer);

    MboxReader(MboxReader&&) noexcept = default;
    MboxReader& operator=(MboxReader&&) noexcept = default;

    // The next message, or nothing at the end. A read error ends the
    // reading: nothing follows it.
    Result<std::optional<MboxMessage>> next();

    // Whether a separator line was met so far: a file read to its end
    // without one holds no mbox messages at all.
    bool found_separator() const { return found_separator_; }
    // Whether lines that are not blank came before the first message: text
    // that is no mail, left out.
    bool skipped_text() const { return skipped_text_; }

private:
    Result<std::optional<MboxMessage>> read_item();
    // The next line with its "\n" (the last one may lack it); false at the
    // end. The view lasts until the next call. While `skipping`, a long
    // line that cannot be a separator is not kept whole.
    Result<bool> read_line(std::string_view& line, bool skipping);
    Result<void> fill();
    // Where the next byte of the reading comes from, counted from the start.
    uint64_t position() const { return offset_ + pos_; }
    // Reads the message by its Content-Length (true), appending it to
    // `bytes` (which holds the header line read to tell its separator, if
    // any); else puts back what it read (false) and notes where a length
    // that could not be trusted would have ended it.
    Result<bool> read_by_length(std::string& bytes);
    // Makes `raw`, the last bytes read, the next ones read again.
    void give_back(std::string raw, size_t fills_before);
    // Appends the message's lines to `bytes` up to the end of the file or
    // the next separator line, which is kept for the next message. Runs of
    // ordinary lines are copied at once.
    Result<void> read_body(std::string& bytes);
    // Appends the rest of a line that went past the buffer.
    Result<void> copy_rest_of_line(std::string& bytes);
    // One whole body line: kept when it is a separator (true), else
    // appended, unquoted by one level.
    Result<bool> take_line(std::string_view line, std::string& bytes);
    // A "From " line in no full separator form: a separator when a header
    // line follows and it comes after a blank line or is "From -" (true;
    // both are kept for the next message), else appended with that next
    // line, and counted as unclear when the next line is a header line.
    Result<bool> take_loose_separator(std::string candidate, bool after_blank, std::string& bytes);

    ByteSource source_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t offset_ = 0;  // position of buffer_[0]
    size_t fills_ = 0;
    // Bytes given back, read before the rest of the source.
    std::string pending_;
    size_t pending_at_ = 0;
    // Where an untrusted Content-Length would end the message being read.
    std::optional<uint64_t> claimed_end_;
    bool eof_ = false;
    bool done_ = false;
    bool found_separator_ = false;
    std::string scratch_;
    std::optional<std::string> kept_separator_;
    // The first line of the next message, read to tell its separator.
    std::optional<std::string> kept_head_;
    bool skipped_text_ = false;
    uint32_t unclear_ = 0;  // of the message being read
};

// Whether a line starts a message wherever it stands: "From " and a valid
// From line.
bool is_separator_line(std::string_view line);

// Whether a line reads as a header field: a name of printable ASCII without
// spaces, then ":".
bool is_header_line(std::string_view line);

// The date of a separator line, read with the forms mbox writers use:
// "Mon Jan 05 09:03:07 +0100 2026", "Mon, 05 Jan 2026 09:03:07 +0100",
// "Mon Jan  5 09:03:07 2026" (UTC). Nothing when none fits.
std::optional<time::Instant> parse_separator_date(std::string_view text);

// Whether the message is the one some mail programs keep first in an mbox
// file for their own data about the folder ("DON'T DELETE THIS MESSAGE --
// FOLDER INTERNAL DATA"): no mail.
bool is_folder_internal_data(std::string_view message);

// Whether the bytes read as one message: a block of header lines ("Name:
// value", folded lines after one), at least one, ended by a blank line or
// by the end of the text. Line ends LF or CRLF.
bool looks_like_single_message(std::string_view text);

}  // namespace lw::mbox
