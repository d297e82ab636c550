#include "html_text.hpp"

#include "utf8.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

static_assert(std::endian::native == std::endian::little);

namespace lw::mail {

namespace {

// Whether `text` holds `lower` at `at`, its ASCII letters in either case.
// Only ASCII letters fold: no other character reads as a tag name's letter.
bool has_at(std::string_view text, size_t at, std::string_view lower) {
    if (at > text.size() || text.size() - at < lower.size()) return false;
    for (size_t k = 0; k < lower.size(); ++k) {
        char c = text[at + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[k]) return false;
    }
    return true;
}

// The five entities the mail bodies use, each decoded in one pass, so that
// "&amp;lt;" stays the text "&lt;" it stands for; the empty view when none
// starts at `at` (which holds '&').
std::string_view entity_at(std::string_view text, size_t at, size_t& length) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
    for (const auto& [entity, character] : kEntities) {
        if (text.substr(at).starts_with(entity)) {
            length = entity.size();
            return character;
        }
    }
    return {};
}

// The first `c` in `text` from `from` on, or npos. Tags and their text lie
// a few dozen bytes apart, nearer than a call of memchr pays for itself: the
// bytes are looked at eight at a time, in place.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL, kLow = ~kHigh;

std::uint64_t word_at(std::string_view text, size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
}

// The high bit of each byte of eight that is `c`, exactly: the low seven
// bits of a byte that the exclusive or left non-zero reach its high bit when
// added to 0x7F, and never carry into the next byte.
std::uint64_t marks_of(std::uint64_t word, unsigned char c) {
    const std::uint64_t x = word ^ (kOnes * c);
    return ~(((x & kLow) + kLow) | x) & kHigh;
}

size_t first_mark(std::uint64_t marks) { return size_t(__builtin_ctzll(marks)) / 8; }

size_t find_byte(std::string_view text, char c, size_t from) {
    size_t i = from;
    for (; i + 8 <= text.size(); i += 8)
        if (const std::uint64_t marks = marks_of(word_at(text, i), static_cast<unsigned char>(c)))
            return i + first_mark(marks);
    for (; i < text.size(); ++i)
        if (text[i] == c) return i;
    return std::string_view::npos;
}

// The length of the white space character starting at `at` of valid UTF-8
// text (Unicode's White_Space), or 0.
size_t white_space_at(std::string_view text, size_t at) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
    if (c < 0xC2 || c > 0xE3) return 0;  // none starts otherwise
    size_t pos = at;
    return utf8::is_white_space(utf8::next(text, pos)) ? pos - at : 0;
}

// The bytes that end a run of a word's bytes: an entity's '&', ASCII white
// space and control bytes, and the lead bytes of the other white space
// (U+0085 and U+00A0, U+1680, U+2000 to U+205F, U+3000).
constexpr auto kEndsRun = [] {
    std::array<bool, 256> ends{};
    for (int c = 0; c < 256; ++c) ends[c] = c == '&' || c <= 0x20 || c == 0xC2 || (c >= 0xE1 && c <= 0xE3);
    return ends;
}();

// The first '<' or line feed from `from` on, or npos: one look at each
// byte for both.
size_t find_tag_or_line_end(std::string_view text, size_t from) {
    size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        const std::uint64_t word = word_at(text, i);
        if (const std::uint64_t marks = marks_of(word, '<') | marks_of(word, '\n')) return i + first_mark(marks);
    }
    for (; i < text.size(); ++i)
        if (text[i] == '<' || text[i] == '\n') return i;
    return std::string_view::npos;
}

// The first byte from `from` on that ends a run of a word's bytes (kEndsRun),
// or the text's size; eight bytes at a time, each kind of byte marked exactly.
size_t run_end(std::string_view text, size_t from) {
    size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        const std::uint64_t word = word_at(text, i);
        // Below 0x21: the low seven bits added to 0x5F stay below the high bit.
        const std::uint64_t low = ~(((word & kLow) + kOnes * 0x5F) | word) & kHigh;
        // 0xE1 to 0xE3: 0xE0 to 0xE3 less 0xE0.
        const std::uint64_t e1_to_e3 = marks_of(word & (kOnes * 0xFC), 0xE0) & ~marks_of(word, 0xE0);
        if (const std::uint64_t marks = low | marks_of(word, '&') | marks_of(word, 0xC2) | e1_to_e3)
            return i + first_mark(marks);
    }
    while (i < text.size() && !kEndsRun[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

// Whether the text being read is inside a script or style section, which
// may span many lines of the body.
struct Sections {
    bool in_script = false;
    bool in_style = false;
};

// Where the tag opened at `open` ends (just past it), or npos when it never
// does: a comment at its "-->" (a conditional comment of newsletters holds a
// whole document for one mail program, '>' and all), any other tag at the
// next '>'.
size_t tag_end(std::string_view html, size_t open) {
    if (html.substr(open, 4) == "<!--") {
        size_t close = html.find("-->", open + 2);
        return close == std::string_view::npos ? close : close + 3;
    }
    size_t close = find_byte(html, '>', open + 1);
    return close == std::string_view::npos ? close : close + 1;
}

// Appends the words of `html` (valid UTF-8, one line of the body or a whole
// text) to `out`, one space between words: tags, comments, scripts and
// styles dropped, the five entities decoded. `sections` carries a section
// over from the line before and on to the next. `kept` is scratch room kept
// between calls.
void append_words(std::string& out, std::string_view html, Sections& sections, std::string& kept) {
    kept.clear();
    bool& in_script = sections.in_script;
    bool& in_style = sections.in_style;
    for (size_t i = 0; i < html.size();) {
        size_t open = find_byte(html, '<', i);
        if (open == std::string_view::npos) open = html.size();
        if (!in_script && !in_style) kept.append(html, i, open - i);
        if (open == html.size()) break;
        if (has_at(html, open, "<script")) in_script = true;
        else if (has_at(html, open, "<style")) in_style = true;
        size_t end = tag_end(html, open);
        if (end == std::string_view::npos) break;  // the tag runs to the end
        // Only the closing tag itself, written tight, ends its section.
        if (end >= 9 && has_at(html, end - 9, "</script>")) in_script = false;
        else if (end >= 8 && has_at(html, end - 8, "</style>")) in_style = false;
        i = end;
    }

    const size_t start = out.size();
    bool space = false;
    for (size_t i = 0; i < kept.size();) {
        size_t length = 1;
        std::string_view piece;
        if (kept[i] == '&') {
            piece = entity_at(kept, i, length);
            if (piece.empty()) piece = std::string_view(kept).substr(i, 1);
        } else if (size_t white = white_space_at(kept, i)) {
            space = true;
            i += white;
            continue;
        } else {
            // A run up to the next entity or possible white space byte; a
            // single space between two words is written as it stands.
            size_t end = i + 1;
            for (;;) {
                end = run_end(kept, end);
                if (end + 1 < kept.size() && kept[end] == ' ' && !kEndsRun[static_cast<unsigned char>(kept[end + 1])]) {
                    end += 2;
                    continue;
                }
                break;
            }
            // A lead byte ends a run only where it starts white space.
            length = end - i;
            piece = std::string_view(kept).substr(i, length);
        }
        if (piece == " ") {
            space = true;
        } else {
            if (space && out.size() > start) out += ' ';
            space = false;
            out.append(piece);
        }
        i += length;
    }
}

// The bytes as valid UTF-8: themselves when they are, else `storage` holding
// each invalid sequence replaced.
std::string_view valid_text(std::string_view bytes, std::string& storage) {
    if (utf8::valid(bytes)) return bytes;
    storage = utf8::lossy(bytes);
    return storage;
}

}  // namespace

std::string strip_html_tags(std::string_view html) {
    std::string storage, kept, out;
    Sections sections;
    append_words(out, valid_text(html, storage), sections, kept);
    return out;
}

std::string html_to_plain(std::string_view input) {
    std::string storage;
    const std::string_view html = valid_text(input, storage);

    // Each line of the body is a stretch of the HTML: lines end at its own
    // line breaks outside tags, before each block's opening tag and after its
    // closing one. Their words go out a line each, runs of empty lines made
    // one, none at either end. A tag or comment written over several lines
    // (as mail programs wrap long tags) is one, and a script or style section
    // goes on until its closing tag, whatever lines it spans.
    std::string out, kept;
    out.reserve(html.size() / 2);
    bool previous_empty = false;
    Sections sections;
    auto line = [&](size_t from, size_t to) {
        const size_t before = out.size();
        append_words(out, html.substr(from, to - from), sections, kept);
        if (out.size() == before) {
            if (before != 0 && !previous_empty) out += '\n';
            previous_empty = true;
        } else {
            out += '\n';
            previous_empty = false;
        }
    };
    size_t start = 0;
    for (size_t i = 0; i < html.size();) {
        const size_t open = find_tag_or_line_end(html, i);
        if (open == std::string_view::npos) break;
        if (html[open] == '\n') {
            line(start, open);
            start = i = open + 1;
            continue;
        }
        // The tag ends on this line or a later one (the search goes on after
        // it, so a line break inside ends no line); one that never ends runs
        // to the end of its line.
        const size_t end = tag_end(html, open);
        i = end == std::string_view::npos ? open + 1 : end;
        // The block tag starting here, if any, by its name's first letter:
        // an opening one is a prefix ("<p" takes "<pre" too), a closing one
        // ends with its '>'.
        auto lower_at = [&](size_t at) {
            char c = at < html.size() ? html[at] : '\0';
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        bool opens = false;
        switch (lower_at(open + 1)) {
            case 'b': opens = has_at(html, open, "<br") || has_at(html, open, "<blockquote"); break;
            case 'p': opens = true; break;
            case 'd': opens = has_at(html, open, "<div"); break;
            case 'l': opens = has_at(html, open, "<li"); break;
            case 't': opens = has_at(html, open, "<tr"); break;
            case 'h': opens = has_at(html, open, "<h1") || has_at(html, open, "<h2") || has_at(html, open, "<h3"); break;
            case '/': break;
            default: continue;
        }
        if (opens) {
            line(start, open);
            start = open;
            continue;
        }
        size_t closing = 0;
        if (lower_at(open + 1) == '/') {
            // By the first letter of the name, as the opening ones.
            auto closes = [&](std::string_view tag) { return has_at(html, open, tag) ? tag.size() : 0; };
            switch (lower_at(open + 2)) {
                case 'p': closing = closes("</p>"); break;
                case 'd': closing = closes("</div>"); break;
                case 'l': closing = closes("</li>"); break;
                case 't': closing = closes("</tr>"); break;
                case 'h':
                    closing = closes("</h1>");
                    if (!closing) closing = closes("</h2>");
                    if (!closing) closing = closes("</h3>");
                    break;
                case 'b': closing = closes("</blockquote>"); break;
                default: break;
            }
        }
        if (closing) {
            line(start, open + closing);
            start = i = open + closing;
        }
    }
    line(start, html.size());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string plain_to_html(std::string_view text) {
    // The bytes that are written otherwise; the others go out a run at a time.
    static constexpr auto kSpecial = [] {
        std::array<bool, 256> special{};
        for (unsigned char c : {'&', '<', '>', '"', '\'', '\r', '\n'}) special[c] = true;
        return special;
    }();
    std::string out = "<div>";
    out.reserve(text.size() + text.size() / 8 + 16);
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!kSpecial[static_cast<unsigned char>(c)]) continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\r':
                // A CR LF is one break, written at its LF.
                if (i + 1 < text.size() && text[i + 1] == '\n') break;
                out += "<br>\n";
                break;
            default: out += "<br>\n"; break;
        }
    }
    out.append(text, run);
    out += "</div>";
    return out;
}

}  // namespace lw::mail
