#include "rfc2047.hpp"

#include "base/ascii.hpp"
#include "base64.hpp"
#include "gmime_init.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

namespace lw::rfc2047 {

namespace {

using ascii::iequals;

std::string windows_1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
        else utf8::append_windows_1252(out, static_cast<unsigned char>(c));
    }
    return out;
}

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Charsets of one byte a character, without shift states and without glibc
// joining a letter to the accent that follows it (as it does for
// windows-1255 and windows-1258): their text converts byte by byte, so a
// table of the 256 conversions gives what iconv gives for the whole text.
bool single_byte_charset(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",   "ISO-8859-7",
        "ISO-8859-8",   "ISO-8859-9",   "ISO-8859-10",  "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",
        "ISO-8859-16",  "WINDOWS-1250", "WINDOWS-1251", "WINDOWS-1252", "WINDOWS-1253", "WINDOWS-1254",
        "WINDOWS-1256", "WINDOWS-1257", "CP1250",       "CP1251",       "CP1252",       "CP1253",
        "CP1254",       "CP1256",       "CP1257",       "KOI8-R",       "KOI8-U"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The UTF-8 text of every byte of a single-byte charset, an empty entry for
// a byte the charset rejects.
struct ByteTable {
    std::array<std::string, 256> text;
};

// The table of `cd`'s conversions, or nothing when a byte converts other
// than to one whole character or a rejection (then the charset is not what
// single_byte_charset took it for, and iconv converts it).
std::unique_ptr<ByteTable> table_of(iconv_t cd) {
    auto table = std::make_unique<ByteTable>();
    for (int b = 0; b < 256; ++b) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in_byte = char(b);
        char* in = &in_byte;
        size_t in_left = 1;
        char buffer[16];
        char* o = buffer;
        size_t o_left = sizeof buffer;
        const size_t rc = g_mime_iconv(cd, &in, &in_left, &o, &o_left);
        const int err = errno;
        if (rc == size_t(-1)) {
            if (err != EILSEQ) return nullptr;
            continue;
        }
        const size_t written = size_t(o - buffer);
        if (g_mime_iconv(cd, nullptr, nullptr, &o, &o_left) == size_t(-1) || size_t(o - buffer) != written ||
            written == 0 || !g_utf8_validate_len(buffer, written, nullptr))
            return nullptr;
        table->text[size_t(b)].assign(buffer, written);
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return table;
}

// The converters to UTF-8 one thread has opened, kept open. glibc loads a
// charset's conversion module when the first descriptor for it opens and
// unloads it when the last one closes, so a converter opened and closed for
// every encoded word loads the module again each time: on a mailbox written
// in many charsets that was most of a first sync's time.
class Converters {
public:
    struct Converter {
        iconv_t cd = kNoConverter;
        std::unique_ptr<ByteTable> table;  // for single-byte charsets
    };

    Converters() = default;
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;
    ~Converters() { close_all(); }

    // The converter from `charset` (upper case), its descriptor reset to
    // its initial state, or one with kNoConverter when iconv has none.
    // Charsets without a converter are remembered too, so an unknown name
    // costs one look-up.
    const Converter& get(const std::string& charset) {
        auto found = open_.find(charset);
        if (found != open_.end()) {
            const Converter& c = found->second;
            if (c.cd != kNoConverter && !c.table) iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
            return c;
        }
        // Mail can name any number of charsets; a thread keeps a bounded set.
        if (open_.size() >= kMaxOpen) close_all();
        gmime::ensure_initialized();
        ++opened_;
        Converter c;
        // GMime opens a stand-in for a charset iconv does not know; such a
        // charset is none, and the text is read for what it is.
        if (iconv_t probe = iconv_open("UTF-8", g_mime_charset_iconv_name(charset.c_str())); probe != kNoConverter) {
            iconv_close(probe);
            c.cd = g_mime_iconv_open("UTF-8", charset.c_str());
        }
        if (c.cd != kNoConverter && single_byte_charset(charset)) c.table = table_of(c.cd);
        return open_.emplace(charset, std::move(c)).first->second;
    }

    size_t opened() const { return opened_; }

private:
    static constexpr size_t kMaxOpen = 64;

    void close_all() {
        for (auto& [name, c] : open_)
            if (c.cd != kNoConverter) g_mime_iconv_close(c.cd);
        open_.clear();
    }

    std::map<std::string, Converter, std::less<>> open_;
    size_t opened_ = 0;
};

Converters& converters() {
    thread_local Converters kept;
    return kept;
}

// Converts through iconv (a single-byte charset through its table), writing
// U+FFFD for every byte the charset rejects; `rejected` says whether it did,
// `repaired` whether iconv's own text had to be mended.
std::optional<std::string> iconv_to_utf8(const std::string& charset, std::string_view bytes, bool& rejected,
                                         bool* repaired = nullptr) {
    rejected = false;
    if (repaired) *repaired = false;
    const Converters::Converter& converter = converters().get(charset);
    iconv_t cd = converter.cd;
    if (cd == kNoConverter) return std::nullopt;
    if (converter.table) {
        std::string out;
        out.reserve(bytes.size() * 2);
        for (char c : bytes) {
            const std::string& text = converter.table->text[static_cast<unsigned char>(c)];
            if (text.empty()) {
                out += "\xEF\xBF\xBD";
                rejected = true;
            } else {
                out += text;
            }
        }
        return out;
    }
    // Converted straight into `out`, which grows when iconv asks for room.
    std::string out;
    size_t used = 0;
    out.resize(std::max<size_t>(64, bytes.size() * 4));
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    bool finishing = false;
    auto room = [&](size_t n) {
        if (out.size() - used < n) out.resize(std::max(out.size() * 2, used + n));
    };
    while (true) {
        room(16);
        char* o = out.data() + used;
        size_t o_left = out.size() - used;
        size_t rc = finishing ? g_mime_iconv(cd, nullptr, nullptr, &o, &o_left)
                              : g_mime_iconv(cd, &in, &in_left, &o, &o_left);
        int err = errno;
        used = size_t(o - out.data());
        if (rc != size_t(-1)) {
            if (finishing) break;
            finishing = true;  // writes what a stateful charset still holds
            continue;
        }
        if (err == E2BIG) {
            room(out.size() - used + 64);
            continue;
        }
        room(3);
        out.replace(used, 3, "\xEF\xBF\xBD");
        used += 3;
        rejected = true;
        if (err == EILSEQ) {
            ++in, --in_left;
            continue;
        }
        // EINVAL: an incomplete sequence ends the input.
        in += in_left, in_left = 0;
    }
    out.resize(used);
    // iconv writes UTF-8; text that came out otherwise is repaired.
    if (!g_utf8_validate_len(out.data(), out.size(), nullptr)) {
        if (repaired) *repaired = true;
        return utf8::lossy(out);
    }
    return out;
}

// Q text: "_" is a space, "=XY" one byte, any other character its low byte.
// Read character by character in place: a header holds many short words.
std::optional<std::string> decode_q(std::string_view text) {
    auto hex = [](char32_t c) -> int {
        if (c >= '0' && c <= '9') return int(c - '0');
        if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
        return -1;
    };
    auto next = [&](size_t& pos) {
        const char32_t c = utf8::next(text, pos);
        return c == U'_' ? U' ' : c;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = next(pos);
        if (c != '=') {
            out += char(c & 0xFF);
            continue;
        }
        if (pos >= text.size()) return std::nullopt;
        const char32_t a = next(pos);
        if (pos >= text.size()) return std::nullopt;
        const char32_t b = next(pos);
        int value;
        if (a == '+' && hex(b) >= 0) value = hex(b);  // a sign the number parser accepts
        else if (hex(a) >= 0 && hex(b) >= 0) value = hex(a) * 16 + hex(b);
        else return std::nullopt;
        out += char(value);
    }
    return out;
}

struct Run {
    std::string charset;  // as written in the run's first word
    std::string bytes;
};

void flush(std::optional<Run>& run, std::string& out) {
    if (!run) return;
    out += charset_to_utf8(run->charset, run->bytes);
    run.reset();
}

}  // namespace

size_t converters_opened() { return converters().opened(); }

namespace {

// charset_to_utf8, saying in `plain_reading` (when asked) whether GMime's
// reading is the same.
std::string to_utf8(std::string_view charset, std::string_view bytes, bool* plain_reading) {
    if (plain_reading) *plain_reading = false;
    std::string name = ascii::upper(charset);
    // RFC 2231 lets a language follow the charset: "UTF-8*EN". GMime reads
    // such a label as a name of its own.
    const bool labelled_plainly = name.find('*') == std::string::npos;
    if (!labelled_plainly) name.resize(name.find('*'));
    auto no_byte_in = [&](unsigned char from, unsigned char to) {
        return std::none_of(bytes.begin(), bytes.end(), [&](char c) {
            return static_cast<unsigned char>(c) >= from && static_cast<unsigned char>(c) <= to;
        });
    };
    if (name == "LATIN1" || name == "LATIN-1" || name == "ISO-8859-1" || name == "ISO_8859-1") {
        // windows-1252 and Latin-1 differ in 0x80-0x9F alone; other names
        // of Latin-1 are GMime's to map, and agree on ASCII whatever it maps them to.
        if (plain_reading)
            *plain_reading =
                labelled_plainly && (name == "ISO-8859-1" ? no_byte_in(0x80, 0x9F) : no_byte_in(0x80, 0xFF));
        return windows_1252_to_utf8(bytes);
    }
    if (name.empty() || name == "UTF-8" || name == "UTF8" || name == "US-ASCII" || name == "ASCII") {
        std::string text = utf8::or_windows_1252(bytes);
        // Valid UTF-8 is read as it is, by GMime's converter from UTF-8 as
        // by none; from ASCII only when it is ASCII.
        const bool ascii_label = name == "US-ASCII" || name == "ASCII";
        if (plain_reading)
            *plain_reading = labelled_plainly && text == bytes && (!ascii_label || no_byte_in(0x80, 0xFF));
        return text;
    }
    bool rejected = false, repaired = false;
    auto converted = iconv_to_utf8(name, bytes, rejected, &repaired);
    if (!converted) return utf8::or_windows_1252(bytes);
    if (rejected && g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::string(bytes);
    // GMime's own converter from the charset, which rejected nothing: what
    // its charset filter writes too.
    if (plain_reading) *plain_reading = labelled_plainly && !rejected && !repaired;
    return std::move(*converted);
}

}  // namespace

std::string charset_to_utf8(std::string_view charset, std::string_view bytes) {
    return to_utf8(charset, bytes, nullptr);
}

std::string charset_to_utf8(std::string_view charset, std::string_view bytes, bool& plain_reading) {
    return to_utf8(charset, bytes, &plain_reading);
}

std::string decode_rfc2047_words(std::string_view text) {
    std::string out;
    std::optional<Run> run;
    std::string_view rest = text;
    while (true) {
        size_t start = rest.find("=?");
        if (start == std::string_view::npos) {
            flush(run, out);
            out.append(rest);
            break;
        }
        if (start > 0) {
            flush(run, out);
            out.append(rest.substr(0, start));
            rest.remove_prefix(start);
        }
        size_t q1 = rest.find('?', 2);
        size_t q2 = q1 == std::string_view::npos ? q1 : rest.find('?', q1 + 1);
        size_t q3 = q2 == std::string_view::npos ? q2 : rest.find("?=", q2 + 1);
        if (q3 == std::string_view::npos) {
            flush(run, out);
            out.append(rest);
            break;
        }
        std::string_view token = rest.substr(0, q3 + 2);
        std::string_view inner = rest.substr(2, q3 - 2);
        rest.remove_prefix(token.size());

        std::optional<std::string> bytes;
        std::string_view charset;
        if (std::count(inner.begin(), inner.end(), '?') == 2) {
            size_t a = inner.find('?'), b = inner.find('?', a + 1);
            charset = inner.substr(0, a);
            std::string encoding = ascii::upper(inner.substr(a + 1, b - a - 1));
            std::string_view payload = inner.substr(b + 1);
            if (encoding == "Q") bytes = decode_q(payload);
            else if (encoding == "B") bytes = base64::decode_strict(payload);
        }
        if (!bytes) {
            flush(run, out);
            out.append(token);
            continue;
        }
        if (run && iequals(run->charset, charset)) {
            run->bytes += *bytes;
        } else {
            flush(run, out);
            run = Run{std::string(charset), std::move(*bytes)};
        }
        std::string_view after_space = utf8::trim_start(rest);
        if (after_space.size() >= 2 && after_space.substr(0, 2) == "=?") rest = after_space;
    }
    return out;
}

namespace {

// What a reader that takes the label at its word and refuses what it cannot
// convert reads; nothing where it refuses.
std::optional<std::string> strict_reading(std::string_view charset, std::string_view bytes) {
    std::string name = ascii::upper(charset);
    if (auto star = name.find('*'); star != std::string::npos) name.resize(star);
    if (name == "LATIN1" || name == "LATIN-1" || name == "ISO-8859-1" || name == "ISO_8859-1") {
        std::string out;
        for (char c : bytes) utf8::append(out, char32_t(static_cast<unsigned char>(c)));
        return out;
    }
    if (name.empty() || name == "US-ASCII" || name == "ASCII") return std::nullopt;  // 8-bit bytes only come here
    if (name == "UTF-8" || name == "UTF8") {
        if (!g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::nullopt;
        return std::string(bytes);
    }
    bool rejected = false;
    auto converted = iconv_to_utf8(name, bytes, rejected);
    if (!converted || rejected) return std::nullopt;
    return converted;
}

}  // namespace

std::optional<std::string> reencode_misread_words(std::string_view text) {
    struct Word {
        size_t begin, end;
        std::string_view charset;
        std::string bytes;
    };
    std::vector<Word> words;
    for (size_t at = text.find("=?"); at != std::string_view::npos; at = text.find("=?", at)) {
        const size_t q1 = text.find('?', at + 2);
        const size_t q2 = q1 == std::string_view::npos ? q1 : text.find('?', q1 + 1);
        const size_t q3 = q2 == std::string_view::npos ? q2 : text.find("?=", q2 + 1);
        if (q3 == std::string_view::npos) break;
        const std::string_view inner = text.substr(at + 2, q3 - at - 2);
        const bool plain = std::all_of(inner.begin(), inner.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x80 && c != '\r' && c != '\n' && c != ' ';
        });
        std::optional<std::string> bytes;
        if (plain && std::count(inner.begin(), inner.end(), '?') == 2) {
            const std::string encoding = ascii::upper(text.substr(q1 + 1, q2 - q1 - 1));
            const std::string_view payload = text.substr(q2 + 1, q3 - q2 - 1);
            if (encoding == "Q") bytes = decode_q(payload);
            else if (encoding == "B") bytes = base64::decode_strict(payload);
        }
        if (!bytes) {
            at += 2;
            continue;
        }
        words.push_back(Word{at, q3 + 2, text.substr(at + 2, q1 - at - 2), std::move(*bytes)});
        at = q3 + 2;
    }
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i < words.size();) {
        // A run: the words that follow each other with only white space
        // between them, in one charset.
        size_t j = i + 1;
        std::string bytes = words[i].bytes;
        while (j < words.size() && iequals(words[j].charset, words[i].charset) &&
               text.substr(words[j - 1].end, words[j].begin - words[j - 1].end).find_first_not_of(" \t\r\n") ==
                   std::string_view::npos) {
            bytes += words[j].bytes;
            ++j;
        }
        const bool eight_bit = std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (eight_bit) {
            std::string ours = charset_to_utf8(words[i].charset, bytes);
            // A parser may read each word alone: a character split over two
            // words is lost then, as a byte the label cannot hold is.
            std::optional<std::string> theirs = std::string();
            for (size_t k = i; k < j && theirs; ++k) {
                auto word = strict_reading(words[k].charset, words[k].bytes);
                if (word) *theirs += *word;
                else theirs.reset();
            }
            if (theirs != ours) {
                out.append(text.substr(copied, words[i].begin - copied));
                out += "=?UTF-8?B?" + base64::encode(ours) + "?=";
                copied = words[j - 1].end;
            }
        }
        i = j;
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

std::string decode_header_value(std::string_view raw) {
    // ASCII, as nearly every header value is, needs no repair and no copy
    // before its words are decoded.
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        if (raw.find("=?") == std::string_view::npos) return std::string(raw);
        return decode_rfc2047_words(raw);
    }
    std::string text = utf8::or_windows_1252(raw);
    if (text.find("=?") == std::string::npos) return text;
    return decode_rfc2047_words(text);
}

}  // namespace lw::rfc2047
