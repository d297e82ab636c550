/*
 * Converts stored mail items to RFC 822 text, one message per call. PstReader::next walks the
 * folder tree with a stack of its own; each item it opens goes through parts_of, which reads the
 * properties and decodes them with text_of, and then to_message, which joins the surviving
 * transport headers, headers built from the other properties and a base64 body. A property the
 * item lacks is left unset, while one that cannot be read fails the whole item, which next logs
 * and skips. The reader keeps its place between calls.
 */
#include "pst.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "base/ascii.hpp"
#include "base64.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace lw::pst {
namespace {

constexpr std::string_view log_target = "larkwhistle_core::pst";

// Header lines of the item's own block that the rebuilt body replaces.
constexpr std::array<std::string_view, 5> kDroppedHeaders = {"content-type", "content-transfer-encoding",
                                                             "content-disposition", "content-length", "mime-version"};

// The sender of an item that names no address gets this one, in the
// top-level domain reserved for invalid names.
constexpr std::string_view kNoAddress = "unknown-sender@sender.invalid";

constexpr int64_t kFiletimeTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01: 134,774 days of 86,400 seconds.
constexpr int64_t kFiletimeToUnixSeconds = 11'644'473'600;

// A Latin-1 byte has the value of its code point, so 0xE9 becomes U+00E9, two bytes in UTF-8. The
// cast to unsigned char keeps bytes from 0x80 up from turning negative where char is signed.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) utf8::append(out, char32_t(static_cast<unsigned char>(c)));
    return out;
}

// Reads whole two-byte units, low byte first; an odd byte at the end is ignored.
std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) {
        return char16_t(static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (size_t i = 0; i < units; ++i) {
        char16_t u = unit(i);
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls through to the replacement character.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // For example D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200 and 0x10000
            // gives U+1F600.
            char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit(i + 1)) - 0xDC00);
            utf8::append(out, c);
            // The low half is used up; left in place it would be taken for an unpaired surrogate.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            utf8::append(out, 0xFFFD);
        } else {
            utf8::append(out, u);
        }
    }
    return out;
}

// Each returned string is one header with its folded lines inside it and no line break at its end.
std::vector<std::string> kept_header_lines(std::string_view block) {
    std::vector<std::string> lines;
    bool previous_kept = false;
    size_t pos = 0;
    while (pos <= block.size()) {
        size_t end = block.find('\n', pos);
        std::string_view line = block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        // Past the last line feed this moves beyond size(), which ends the loop after a final line
        // that has no line feed.
        pos = end == std::string_view::npos ? block.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The first blank line ends the header block; what follows it is not read.
        if (utf8::trim(line).empty()) break;
        // A folded line shares the fate of its header, so a boundary parameter on the second line
        // of a dropped Content-Type goes too. With previous_kept false at the start, lines.back()
        // is not reached while the list is empty.
        if (line[0] == ' ' || line[0] == '\t') {
            if (previous_kept) lines.back() += "\r\n\t" + single_line(line);
            continue;
        }
        size_t colon = line.find(':');
        std::string name = ascii::lower(ascii::trim(colon == std::string_view::npos ? line : line.substr(0, colon)));
        previous_kept = std::find(kDroppedHeaders.begin(), kDroppedHeaders.end(), name) == kDroppedHeaders.end();
        if (previous_kept) lines.push_back(single_line(line));
    }
    return lines;
}

std::optional<std::string> date_line(int64_t filetime) {
    if (filetime < 1) return std::nullopt;
    using namespace std::chrono;
    // For example 116,444,736,005,000,000 ticks give 11,644,473,600 seconds, so 0 after the
    // subtraction, and a remainder of 5,000,000 ticks, half a second.
    const int64_t seconds_since_1970 = filetime / kFiletimeTicksPerSecond - kFiletimeToUnixSeconds;
    const int64_t nanoseconds = (filetime % kFiletimeTicksPerSecond) * 100;
    time::Instant at = time::from_unix_seconds(seconds_since_1970) + duration_cast<microseconds>(std::chrono::nanoseconds(nanoseconds));
    // The largest tick counts reach far beyond year 9999, which the four-digit year of a Date line
    // cannot hold.
    const int year = int(year_month_day(floor<days>(at)).year());
    if (year < 0 || year > 9999) return std::nullopt;
    return "Date: " + time::rfc2822(at);
}

}  // namespace

// The stored type, not the property id, picks the decoding. An empty value gives an empty string,
// not an absent one.
std::optional<std::string> text_of(const std::optional<PropertyValue>& value) {
    if (!value) return std::nullopt;
    std::string_view data = value->data;
    std::string text;
    switch (value->type) {
        case kTypeString8:
            text = latin1_to_utf8(data);
            break;
        case kTypeUnicode:
            text = utf16le_to_utf8(data);
            break;
        case kTypeBinary:
            text = utf8::lossy(data);
            break;
        default:
            return std::nullopt;
    }
    // Stores may keep the terminating NUL of a string; it is no text.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

Result<PstMessageParts> parts_of(const Item& item) {
    auto text = [&](uint32_t id) -> Result<std::optional<std::string>> {
        LW_TRY(auto value, item.property(id));
        return text_of(value);
    };
    PstMessageParts parts;
    LW_TRY(parts.transport_headers, text(kTransportMessageHeaders));
    LW_TRY(parts.sender_name, text(kSenderName));
    LW_TRY(parts.sender_email, text(kSenderEmailAddress));
    LW_TRY(parts.display_to, text(kDisplayTo));
    LW_TRY(parts.display_cc, text(kDisplayCc));
    LW_TRY(parts.subject, text(kSubject));
    LW_TRY(parts.body, text(kBody));
    LW_TRY(parts.html_body, text(kBodyHtml));
    LW_TRY(auto delivered, item.property(kMessageDeliveryTime));
    // A time of another type or length is left unset rather than failing the item.
    if (delivered && delivered->type == kTypeSysTime && delivered->data.size() == 8) {
        uint64_t v = 0;
        // Little-endian, so the last byte goes in first: 01 02 and six zero bytes give 0x0201,
        // 513.
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(delivered->data[size_t(i)]);
        // A value with the top bit set turns negative here, and date_line gives no date for it.
        parts.delivery_time = int64_t(v);
    }
    return parts;
}

// Keeps a stored value within one header line: a CRLF inside a subject becomes two spaces and
// cannot start another header.
std::string single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n')
            out += ' ';
        else if (c == '\t' || u >= 0x20)
            out += c;  // DEL and every non-ASCII byte stay
    }
    return std::string(utf8::trim(out));
}

// The colon keeps "to" from matching "Topic:". Folded lines sit inside their header's string, so
// their text is not mistaken for a header name.
bool has_header(const std::vector<std::string>& lines, std::string_view name) {
    const std::string prefix = ascii::lower(name) + ":";
    for (const std::string& line : lines)
        if (ascii::lower(line).starts_with(prefix)) return true;
    return false;
}

void push_base64(std::string& out, std::string_view bytes) { base64::append_lines(out, bytes); }

void push_body_part(std::string& out, std::string_view content_type, std::string_view body) {
    out += fmt::format("Content-Type: {}; charset=utf-8\r\n", content_type);
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    push_base64(out, body);
}

// The item's own headers come first and win; a property only fills in for a header they lack.
std::string to_message(const PstMessageParts& parts) {
    std::vector<std::string> lines;
    if (parts.transport_headers) lines = kept_header_lines(*parts.transport_headers);

    std::vector<std::string> added;
    // With neither a name nor an address, no From line is added.
    if (!has_header(lines, "from")) {
        const std::string name = single_line(parts.sender_name.value_or(""));
        const std::string address = single_line(parts.sender_email.value_or(""));
        if (!name.empty() && !address.empty()) {
            added.push_back(fmt::format("From: {} <{}>", name, address));
        } else if (!name.empty()) {
            std::string quoted = name;
            // A double quote would end the quoted name early, so Ann "AJ" Lee becomes "Ann 'AJ'
            // Lee".
            std::replace(quoted.begin(), quoted.end(), '"', '\'');
            added.push_back(fmt::format("From: \"{}\" <{}>", quoted, kNoAddress));
        } else if (!address.empty()) {
            added.push_back("From: " + address);
        }
    }
    if (!has_header(lines, "to")) {
        if (std::string to = single_line(parts.display_to.value_or("")); !to.empty()) added.push_back("To: " + to);
    }
    if (!has_header(lines, "cc")) {
        if (std::string cc = single_line(parts.display_cc.value_or("")); !cc.empty()) added.push_back("Cc: " + cc);
    }
    // Unlike To and Cc, Subject is written even when it is empty.
    if (!has_header(lines, "subject")) added.push_back("Subject: " + single_line(parts.subject.value_or("")));
    if (!has_header(lines, "date") && parts.delivery_time) {
        if (auto date = date_line(*parts.delivery_time)) added.push_back(std::move(*date));
    }
    added.push_back("X-Imported-From: Outlook PST");

    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    for (const std::string& line : added) out += line + "\r\n";
    // kept_header_lines dropped the item's own MIME-Version and content headers, so these describe
    // the rebuilt body without a rival.
    out += "MIME-Version: 1.0\r\n";

    // Trimming first makes a body of blanks count as missing.
    const std::string_view text = utf8::trim(parts.body ? std::string_view(*parts.body) : std::string_view());
    const std::string_view html = utf8::trim(parts.html_body ? std::string_view(*parts.html_body) : std::string_view());
    if (!text.empty() && !html.empty()) {
        // A fresh UUID each time, so converting the same item twice gives different bytes.
        const std::string boundary = "----=_Pst_" + new_uuid_v4();
        out += "Content-Type: multipart/alternative;\r\n\tboundary=\"" + boundary + "\"\r\n\r\n";
        out += "--" + boundary + "\r\n";
        // Plain text goes first because multipart/alternative lists its parts from least to most
        // preferred.
        push_body_part(out, "text/plain", text);
        out += "\r\n--" + boundary + "\r\n";
        push_body_part(out, "text/html", html);
        out += "\r\n--" + boundary + "--\r\n";
    } else if (!html.empty()) {
        out += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        push_base64(out, html);
    } else {
        // Also the case of an item with no body at all, which becomes an empty text part.
        out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
        push_base64(out, text);
    }
    return out;
}

Result<uint32_t> node_of_entry_id(std::string_view entry_id) {
    if (entry_id.size() < 4) return Error("the entry identifier is too short");
    // The explicit length matters: built from the literal alone, the view would stop at the first
    // NUL and be empty.
    if (entry_id.substr(0, 4) != std::string_view("\0\0\0\0", 4)) return Error("the entry identifier has flags set");
    if (entry_id.size() < 4 + 16 + 4) return Error("the entry identifier is too short");
    uint32_t node = 0;
    // Bytes 20 to 23, highest first: 22 80 00 00 gives 0x8022. Bytes after the 24th are ignored.
    for (int i = 3; i >= 0; --i) node = (node << 8) | static_cast<unsigned char>(entry_id[20 + size_t(i)]);
    return node;
}

// keep_alive_ is declared before the folders and so is destroyed after them.
PstReader::PstReader(std::unique_ptr<Folder> top, std::string label, std::shared_ptr<void> keep_alive)
    : keep_alive_(std::move(keep_alive)), label_(std::move(label)) {
    stack_.push_back(std::move(top));
}

Result<std::optional<std::string>> PstReader::next() {
    for (;;) {
        while (current_ && next_item_ < item_count_) {
            // The index moves on before the result is checked, so an unreadable item is passed
            // over, not tried again.
            auto item = current_->item(next_item_++);
            if (!item.ok()) {
                LW_WARN("Skipping an unreadable PST message: {}", item.error().full());
                continue;
            }
            auto parts = parts_of(**item);
            if (!parts.ok()) {
                LW_WARN("Skipping an unreadable PST message: {}", parts.error().full());
                continue;
            }
            ++converted_;
            return std::optional<std::string>(to_message(*parts));
        }
        current_.reset();
        // current_ is empty by now, so further calls come straight back here and return nothing
        // again.
        if (stack_.empty()) return std::optional<std::string>();
        current_ = std::move(stack_.back());
        stack_.pop_back();
        // Reset before the counts are read: if item_count fails, the folder has zero items instead
        // of the previous folder's count.
        next_item_ = 0;
        item_count_ = 0;
        // A failure here loses only the subfolders; the folder's own items are still tried below.
        if (auto subfolders = current_->subfolder_count(); !subfolders.ok()) {
            LW_WARN("Skipping an unreadable PST folder: {}", subfolders.error().full());
        } else {
            for (int i = 0; i < *subfolders; ++i) {
                auto sub = current_->subfolder(i);
                if (!sub.ok()) {
                    LW_WARN("Skipping an unreadable PST folder: {}", sub.error().full());
                    continue;
                }
                // With subfolders A and B, B is popped first, and everything under B is done
                // before A.
                stack_.push_back(std::move(*sub));
            }
        }
        if (auto items = current_->item_count(); !items.ok()) {
            LW_WARN("Skipping the items of an unreadable PST folder: {}", items.error().full());
        } else {
            item_count_ = *items;
        }
    }
}

}  // namespace lw::pst
