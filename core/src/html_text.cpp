#include "html_text.hpp"

#include "utf8.hpp"

#include <array>
#include <utility>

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
// space and control bytes, and the lead bytes of the other white space.
constexpr auto kEndsRun = [] {
    std::array<bool, 256> ends{};
    for (int c = 0; c < 256; ++c) ends[c] = c == '&' || c <= 0x20 || (c >= 0xC2 && c <= 0xE3);
    return ends;
}();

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
    size_t close = html.find('>', open + 1);
    return close == std::string_view::npos ? close : close + 1;
}

// Appends the words of `html` (valid UTF-8, one line of the body or a whole
// text) to `out`, one space between words: tags, comments, scripts and
// styles dropped, the five entities decoded. `sections` carries a
// section over from the line before and on to the next. `kept` is scratch
// room kept between calls.
void append_words(std::string& out, std::string_view html, Sections& sections, std::string& kept) {
    kept.clear();
    bool& in_script = sections.in_script;
    bool& in_style = sections.in_style;
    for (size_t i = 0; i < html.size();) {
        size_t open = html.find('<', i);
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
            // A run up to the next entity or possible white space byte.
            size_t end = i + 1;
            while (end < kept.size() && !kEndsRun[static_cast<unsigned char>(kept[end])]) ++end;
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
    static constexpr std::string_view kOpening[] = {"<br", "<p", "<div", "<li", "<tr", "<h1", "<h2", "<h3", "<blockquote"};
    static constexpr std::string_view kClosing[] = {"</p>",  "</div>", "</li>", "</tr>",
                                                    "</h1>", "</h2>",  "</h3>", "</blockquote>"};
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
    size_t start = 0, newline = html.find('\n');
    for (size_t i = 0; i < html.size();) {
        size_t open = html.find('<', i);
        if (newline < open) {
            line(start, newline);
            start = i = newline + 1;
            newline = html.find('\n', start);
            continue;
        }
        if (open == std::string_view::npos) break;
        // The tag ends on this line or a later one; one that never ends runs
        // to the end of its line.
        const size_t end = tag_end(html, open);
        i = end == std::string_view::npos ? open + 1 : end;
        if (end != std::string_view::npos && newline < end) newline = html.find('\n', end);
        // Every block tag's name starts with one of these letters.
        char next = open + 1 < html.size() ? html[open + 1] : '\0';
        if (next >= 'A' && next <= 'Z') next = static_cast<char>(next - 'A' + 'a');
        if (next != '/' && next != 'b' && next != 'p' && next != 'd' && next != 'l' && next != 't' && next != 'h')
            continue;
        bool opens = false;
        for (auto p : kOpening) opens = opens || has_at(html, open, p);
        if (opens) {
            line(start, open);
            start = open;
            continue;
        }
        size_t closing = 0;
        for (auto p : kClosing)
            if (!closing && has_at(html, open, p)) closing = p.size();
        if (closing) {
            line(start, open + closing);
            start = open + closing;
        }
    }
    line(start, html.size());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string plain_to_html(std::string_view text) {
    std::string out = "<div>";
    out.reserve(text.size() + text.size() / 8 + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\r':
                if (i + 1 < text.size() && text[i + 1] == '\n') break;
                out += "<br>\n";
                break;
            case '\n': out += "<br>\n"; break;
            default: out += c;
        }
    }
    return out + "</div>";
}

}  // namespace lw::mail
