#include "html_text.hpp"

#include "utf8.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace lw::mail {

namespace {

std::u32string decode(std::string_view text) {
    std::string valid = utf8::lossy(text);
    std::u32string out;
    out.reserve(valid.size());
    for (size_t pos = 0; pos < valid.size();) out += utf8::next(valid, pos);
    return out;
}

// The lower-cased characters [from, from + count) of `chars`, clipped to its ends.
std::u32string lower_window(const std::u32string& chars, size_t from, size_t count) {
    std::u32string out;
    for (size_t i = from; i < chars.size() && i < from + count; ++i) out += utf8::to_lower(chars[i]);
    return out;
}

bool starts_with(const std::u32string& s, std::u32string_view prefix) {
    return s.size() >= prefix.size() && std::u32string_view(s).substr(0, prefix.size()) == prefix;
}

// The five entities the mail bodies use, each decoded in one pass, so that
// "&amp;lt;" stays the text "&lt;" it stands for.
std::string decode_entities(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        out.append(text, pos, amp - pos);
        pos = amp;
        if (pos == text.size()) break;
        bool decoded = false;
        for (const auto& [entity, character] : kEntities) {
            if (text.substr(pos).starts_with(entity)) {
                out += character;
                pos += entity.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) out += text[pos++];
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

std::string strip_html_tags(std::string_view html) {
    std::u32string chars = decode(html);
    std::string kept;
    bool in_tag = false, in_script = false, in_style = false;
    for (size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        if (in_tag) {
            if (c != '>') continue;
            in_tag = false;
            size_t from = i >= 8 ? i - 8 : 0;
            std::u32string tail = lower_window(chars, from, i + 1 - from);
            if (tail.find(U"</script>") != std::u32string::npos) in_script = false;
            else if (tail.find(U"</style>") != std::u32string::npos) in_style = false;
        } else if (c == '<') {
            in_tag = true;
            std::u32string head = lower_window(chars, i, 10);
            if (starts_with(head, U"<script")) in_script = true;
            else if (starts_with(head, U"<style")) in_style = true;
        } else if (!in_script && !in_style) {
            utf8::append(kept, c);
        }
    }
    kept = decode_entities(kept);

    std::string out;
    std::string word;
    auto end_word = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (size_t pos = 0; pos < kept.size();) {
        char32_t c = utf8::next(kept, pos);
        if (utf8::is_white_space(c)) end_word();
        else utf8::append(word, c);
    }
    end_word();
    return out;
}

std::string html_to_plain(std::string_view html) {
    static constexpr std::u32string_view kOpening[] = {U"<br", U"<p", U"<div", U"<li", U"<tr",
                                                       U"<h1", U"<h2", U"<h3", U"<blockquote"};
    static constexpr std::u32string_view kClosing[] = {U"</p>",  U"</div>", U"</li>", U"</tr>",
                                                       U"</h1>", U"</h2>",  U"</h3>", U"</blockquote>"};
    std::u32string chars = decode(html);
    std::string marked;
    for (size_t i = 0; i < chars.size(); ++i) {
        // Thirteen characters, so that "</blockquote>" can match whole.
        std::u32string ahead = lower_window(chars, i, 13);
        bool opens = false, closes = false;
        for (auto p : kOpening) opens = opens || starts_with(ahead, p);
        if (!opens)
            for (auto p : kClosing) closes = closes || starts_with(ahead, p);
        if (opens) {
            marked += '\n';
            utf8::append(marked, chars[i]);
        } else if (closes) {
            while (i < chars.size()) {
                utf8::append(marked, chars[i]);
                if (chars[i] == '>') break;
                ++i;
            }
            marked += '\n';
        } else {
            utf8::append(marked, chars[i]);
        }
    }

    std::string out;
    bool previous_empty = false;
    for (std::string_view piece : split(marked, '\n')) {
        std::string line = strip_html_tags(piece);
        std::string_view trimmed = utf8::trim(line);
        if (trimmed.empty()) {
            if (!out.empty() && !previous_empty) out += '\n';
            previous_empty = true;
        } else {
            out.append(trimmed);
            out += '\n';
            previous_empty = false;
        }
    }
    return std::string(utf8::trim(out));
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
