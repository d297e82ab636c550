/*
 * Checks the turning of HTML mail into plain text and of plain text into HTML. Tables of small
 * inputs fix the expected result of each rule. A slow, simple reading written out here serves as a
 * second opinion: the program's functions must agree with it on a list of awkward inputs and on
 * thousands of random ones. Where the two differ on purpose, in the folding of tag names, a
 * separate test states the result wanted.
 */
#include "html_text.hpp"

#include "utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace lw {
namespace {

// A slow reading, kept as the reference the byte-wise one must match: it
// decodes the whole text to code points and lower-cases a window of them at
// every character (the program's former reading, which cost about thirty
// times a parse of the message, with tags and sections that span lines read
// whole, and comments dropped).
namespace slow_html_text {

std::u32string decode(std::string_view text) {
    std::string valid = utf8::lossy(text);
    std::u32string out;
    out.reserve(valid.size());
    // The loop has no step of its own, because next() moves the position past the character it
    // reads.
    for (size_t pos = 0; pos < valid.size();) out += utf8::next(valid, pos);
    return out;
}

// The window is cut short at the end of the text, so a caller may ask for more characters than are
// left.
std::u32string lower_window(const std::u32string& chars, size_t from, size_t count) {
    std::u32string out;
    for (size_t i = from; i < chars.size() && i < from + count; ++i) out += utf8::to_lower(chars[i]);
    return out;
}

bool starts_with(const std::u32string& s, std::u32string_view prefix) {
    // The length test makes a window cut short by the end of the text a plain mismatch.
    return s.size() >= prefix.size() && std::u32string_view(s).substr(0, prefix.size()) == prefix;
}

// Goes through the text once and never reads its own output again, so "&amp;lt;" becomes "&lt;"
// and stays so. Names must match in case and include the semicolon.
std::string decode_entities(std::string_view text) {
    static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        // Copies the run before the next '&' in one piece; without another '&' this is the rest of
        // the text.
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
        // An '&' that starts none of the five entities is ordinary text. Stepping over it is also
        // what keeps the loop moving.
        if (!decoded) out += text[pos++];
    }
    return out;
}

// Gives one piece more than there are separators, so an empty text yields one empty piece. The
// pieces point into the text, which must outlive them.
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

// `in_script` and `in_style` carry a section over from one line to the next.
// A comment's "-->" at or after `from`, or npos.
size_t comment_end(const std::u32string& chars, size_t from) { return chars.find(U"-->", from); }

// `in_script` and `in_style` carry a section over from one line to the next.
std::string strip_html_tags(std::string_view html, bool& in_script, bool& in_style) {
    std::u32string chars = decode(html);
    std::string kept;
    bool in_tag = false;
    for (size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        if (in_tag) {
            // Inside a tag nothing but '>' matters: another '<' does not start a new tag, and a
            // '>' within quotes ends this one.
            if (c != '>') continue;
            in_tag = false;
            // Nine characters up to and including the '>' are just enough for "</script>". With
            // "</script >" the space spoils the match, and the section stays open.
            size_t from = i >= 8 ? i - 8 : 0;
            std::u32string tail = lower_window(chars, from, i + 1 - from);
            if (tail.find(U"</script>") != std::u32string::npos) in_script = false;
            else if (tail.find(U"</style>") != std::u32string::npos) in_style = false;
        } else if (c == '<' && starts_with(lower_window(chars, i, 4), U"<!--")) {
            // Starting at the first dash lets the opening dashes serve as the closing ones too, so
            // "<!-->" is a complete comment.
            size_t end = comment_end(chars, i + 2);
            if (end == std::u32string::npos) break;  // the rest is the comment
            // Rests on the comment's '>', which the loop then steps over.
            i = end + 2;
        } else if (c == '<') {
            in_tag = true;
            std::u32string head = lower_window(chars, i, 10);
            // Only the start of the name is compared, so "<scripts>" opens a script section as
            // well. The flag is set at the '<', and the tag itself is skipped either way.
            if (starts_with(head, U"<script")) in_script = true;
            else if (starts_with(head, U"<style")) in_style = true;
        } else if (!in_script && !in_style) {
            // Text within a section is dropped here, while the branches above still follow its
            // tags; otherwise the closing tag would never be seen.
            utf8::append(kept, c);
        }
    }
    // Must come after the tags are gone, or "&lt;p&gt;" would turn into one, and before the words
    // are split, so that "&nbsp;" counts as white space. An entity cut by a tag is joined first:
    // "&am<b>p;" gives "&".
    kept = decode_entities(kept);

    std::string out;
    std::string word;
    // Puts a single space between words and none before the first; with no word collected it does
    // nothing, which is how runs of white space shrink to one.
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
    // The text may end without white space, and the last word would then be lost.
    end_word();
    return out;
}

std::string strip_html_tags(std::string_view html) {
    bool in_script = false, in_style = false;
    return strip_html_tags(html, in_script, in_style);
}

// Works in two passes. The first copies the text and adds a line end before each opening block tag
// and after each closing one; the second splits the copy into lines, strips the tags from each and
// limits the empty lines. "<p>a</p><p>b</p>" thus gets two line ends between its words and reads
// as a, an empty line, b.
std::string html_to_plain(std::string_view html) {
    static constexpr std::u32string_view kOpening[] = {U"<br", U"<p", U"<div", U"<li", U"<tr",
                                                       U"<h1", U"<h2", U"<h3", U"<blockquote"};
    static constexpr std::u32string_view kClosing[] = {U"</p>",  U"</div>", U"</li>", U"</tr>",
                                                       U"</h1>", U"</h2>",  U"</h3>", U"</blockquote>"};
    std::u32string chars = decode(html);
    std::string marked;
    for (size_t i = 0; i < chars.size(); ++i) {
        // Thirteen characters hold the longest entry of both lists, "</blockquote>".
        std::u32string ahead = lower_window(chars, i, 13);
        bool opens = false, closes = false;
        // The opening entries have no '>', so they match by their start: "<pre>" counts as "<p"
        // and "<link" as "<li". The closing entries must match whole.
        for (auto p : kOpening) opens = opens || starts_with(ahead, p);
        if (!opens)
            for (auto p : kClosing) closes = closes || starts_with(ahead, p);
        if (opens) marked += '\n';
        // A tag that ends (a comment at its "-->", any other at the first '>'
        // after it) is copied whole, its line breaks made spaces.
        size_t close = std::u32string::npos;
        if (chars[i] == '<' && starts_with(ahead, U"<!--")) {
            close = comment_end(chars, i + 2);
            // Moves from the first dash of the "-->" to its '>', the last character to copy.
            if (close != std::u32string::npos) close += 2;
        } else if (chars[i] == '<') {
            close = chars.find(U'>', i + 1);
        }
        if (close != std::u32string::npos) {
            // A line end inside a tag would make the later split cut the tag in two, and its
            // second half would show up as text. As a space it keeps "<span\nstyle=x>" on one
            // line.
            for (; i <= close; ++i) utf8::append(marked, chars[i] == '\n' ? U' ' : chars[i]);
            // The copy loop stops one past the tag, and the outer loop adds one more.
            --i;
            if (closes) marked += '\n';
        } else if (opens) {
            // The tag never ends, so just its '<' is copied and the characters after it follow one
            // by one. Their line ends stay, which is why such a tag swallows no more than its own
            // line.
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
    // The section flags live outside the loop so that a script or style spanning several lines is
    // dropped whole: "<script>a\nb</script>c" leaves "c". An open tag is not carried over in this
    // way.
    bool previous_empty = false, in_script = false, in_style = false;
    for (std::string_view piece : split(marked, '\n')) {
        std::string line = strip_html_tags(piece, in_script, in_style);
        std::string_view trimmed = utf8::trim(line);
        if (trimmed.empty()) {
            // The text so far already ends in a line end, so one more makes an empty line. Further
            // empty lines add nothing, and none is added before the first text.
            if (!out.empty() && !previous_empty) out += '\n';
            previous_empty = true;
        } else {
            out.append(trimmed);
            out += '\n';
            previous_empty = false;
        }
    }
    // Removes the line end after the last line and an empty line that may follow it.
    return std::string(utf8::trim(out));
}

}  // namespace slow_html_text

struct Case {
    const char* what;
    // The input; in the plain_to_html table it holds plain text.
    std::string html;
    std::string expected;
};

TEST(StripHtmlTags, OneLineOfWords) {
    const Case cases[] = {
        {"tags, entity, script", "<p>Hi&nbsp;<b>there</b></p>\n<script>x()</script>ok", "Hi there ok"},
        {"a lone < opens a tag", "a < b and c > d", "a d"},
        {"style closed with a space before > never closes", "a<style>p{}</style >b<p>c</p>", "a"},
        {"a scripts tag opens a script section", "a<scripts>b</scripts>c</script>d", "ad"},
        {"upper-case script", "a<SCRIPT>x</SCRIPT>b", "ab"},
        {"entities are decoded once", "&amp;lt;script&amp;gt;", "&lt;script&gt;"},
        {"each of the five", "&lt;a&gt;&nbsp;&amp;&quot;", "<a> &\""},
        {"an unknown or unfinished entity stays", "&copy; &amp", "&copy; &amp"},
        {"numeric references stay", "it&#39;s", "it&#39;s"},
        {"quote entity", "&quot;q&quot;", "\"q\""},
        {"white space runs", "  a \t\r\n b\u3000c  ", "a b c"},
        {"a comment with a '>' in it", "a<!-- x > y -->b<!--[if mso]><p>c</p><![endif]-->d", "abd"},
        {"empty", "", ""},
    };
    // These inputs come out as one line, since strip_html_tags treats line ends as white space and
    // gives block tags no meaning. In "a < b and c > d" everything from '<' to '>' is taken for a
    // tag, leaving "a d".
    for (const auto& c : cases) EXPECT_EQ(mail::strip_html_tags(c.html), c.expected) << c.what;
}

TEST(HtmlToPlain, BlocksBecomeLines) {
    const Case cases[] = {
        {"paragraph, break, closing div", "<p>one</p>two<br>three</div>four", "one\ntwo\nthree\nfour"},
        {"three empty paragraphs leave one empty line", "<p>a</p><p></p><p></p><p></p><p>b</p>", "a\n\nb"},
        {"a closing and an opening tag leave an empty line between", "<ul><li>x</li><li>y</li></ul>", "x\n\ny"},
        {"headings and quotes", "<h1>T</h1><blockquote>q</blockquote>after", "T\n\nq\nafter"},
        {"entities are decoded once", "<div>&amp;lt;script&amp;gt;</div>", "&lt;script&gt;"},
        {"leading and trailing empty lines vanish", "<br><br>x<br><br>", "x"},
        {"a script over lines goes whole", "<script>a\nb</script>c", "c"},
        {"a style over lines goes whole, as newsletters write it",
         "<html><head><style type=\"text/css\">\nbody { margin: 0 }\n.x { color: red }\n</style></head>\n"
         "<body><p>Hi</p></body></html>",
         "Hi"},
        {"a tag wrapped over lines is one tag",
         "<p>Hello <span\nstyle=\"color:red\"\n>there</span></p>", "Hello there"},
        {"a block tag wrapped over lines still ends its line", "one<p\nclass=x>two", "one\ntwo"},
        {"a tag that never ends runs to the end of its line only", "a <b\nc", "a\nc"},
        {"a conditional comment goes whole, the document it holds for one mail program too",
         "<!--[if gte mso 9]><xml>\n<o:OfficeDocumentSettings><o:PixelsPerInch>96</o:PixelsPerInch>"
         "</o:OfficeDocumentSettings>\n</xml><![endif]--><p>Hi</p>",
         "Hi"},
        {"empty comments", "a<!---->b<!-->c<!--->d", "abcd"},
        {"a comment that never ends runs to the end of its line only", "a<!-- b\nc", "a\nc"},
        {"empty", "", ""},
    };
    // Empty lines follow from the tags: "</li><li>" ends one line and starts another, so one empty
    // line stands between the items, and three empty paragraphs in a row leave no more than that.
    for (const auto& c : cases) EXPECT_EQ(mail::html_to_plain(c.html), c.expected) << c.what;
}

// Pieces that HTML mail and its damage are made of: block tags in both
// cases, scripts and styles written oddly, tags cut short, entities whole and
// cut, Unicode white space, line ends, and bytes that are not UTF-8.
const std::vector<std::string> kPieces = {
    "<p>", "</p>", "<P class=x>", "</P>", "<br>", "<BR/>", "<br", "<div>", "</DIV>", "</div", "<li>", "</li>",
    "<tr>", "</TR>", "<h1>", "</h1>", "<H2>", "</h2>", "<h3 id=a>", "</H3>", "<blockquote>", "</blockquote>",
    "</BlockQuote>", "</blockquote", "</block", "quote>", "<pre>", "<link rel=x>", "<track>", "<td>", "<b>", "</b>",
    "<script>", "</script>", "<SCRIPT type=\"x\">", "</ScRiPt>", "</script >", "<scripts>", "</scr", "ipt>", "</scrip", "</styl", "t>", "e>", "x>",
    "<style>", "</style>", "</STYLE>", "<style media=x>", "</style >", "<!-- c -->", "<!--", "-->", "<!-->", "--",
    "<", ">", "<<", ">>", "/",
    "&", "&amp;", "&AMP;", "&nbsp;", "&lt;", "&gt;", "&quot;", "&am", "&amp", "&nbsp", "&#39;", "&copy;",
    "word", "Caf\xC3\xA9", "\xC3\x89T\xC3\x89", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", " ", "  ", "\t",
    "\n", "\r\n", "\r", "\f", "\v", "\x01", std::string(1, '\0'), "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xC2\x85", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE2\x80\x8B", "\xC2\xA9", "\xE2\x80\x94", "\xFF", "\xC3", "\xE2\x80", "\x85", "\xA0", "\xED\xA0\x80",
    "\xC0\xBC", "\xF4\x90\x80\x80", "\xE3\x80",
};

// Text for both readings: the pieces above, a few to a few dozen at random.
std::string random_html(std::mt19937& random) {
    // Both ends of a distribution are included, hence the -1 for the last piece. A count of zero
    // makes the empty text one of the inputs.
    std::uniform_int_distribution<size_t> count(0, 40), piece(0, kPieces.size() - 1);
    std::string html;
    for (size_t n = count(random); n > 0; --n) html += kPieces[piece(random)];
    return html;
}

// Inputs where the slow reading is known to be right, compared whole.
const std::vector<std::pair<const char*, std::string>> kTricky = {
    {"empty", ""},
    {"nested and unclosed", "<div><p>one<div>two<p>three<li>four</div>five"},
    {"tag cut at the end", "text<p class=\"a"},
    {"blockquote closed split", "<blockquote>q</block\nquote>after</blockquote"},
    {"blockquote closed in capitals", "<BLOCKQUOTE>q</BLOCKQUOTE>after"},
    {"script and style in odd case", "a<ScRiPt>x<p>y</sCrIpT>b<STYLE>p{}</Style>c"},
    {"script closed with a space", "a<script>x</script >b</script>c"},
    {"script over lines", "<script>a\nb</script>c\n<style>\nd</style>e"},
    {"tags over lines", "<p\nclass=a>one<span\n\nstyle=x>two</span\n>three</div\n>four<br\n/>five"},
    {"a '<' inside a tag", "<a title=\"<p>x\">y</a><b\n<p>z"},
    {"entities at the end", "a&amp;b&lt;&gt;&quot;&nbsp;&amp"},
    {"entities across a tag", "&am<b>p;x &n<i></i>bsp;y"},
    {"entity decoded once", "&amp;lt;p&amp;gt;"},
    {"invalid UTF-8", "a\xFF<p>\xC3</p>\xE2\x80<br>\xED\xA0\x80 b\xC0\xBC"},
    {"non-ASCII white space", "a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d\xC2\x85" "e\xE1\x9A\x80" "f\xE2\x81\x9F" "g"},
    {"zero-width space is no white space", "a\xE2\x80\x8B" "b"},
    {"CRLF", "<p>one</p>\r\n<p>two</p>\r\n\r\n\r\nthree\r\n"},
    {"lone CR and NUL", std::string("a\rb\0c<br>d", 10)},
    {"blank lines", "<p></p><br><br><div> </div><p>&nbsp;</p>x<p></p><p></p>y<br><br>"},
    {"a newsletter", "<html><head><style>td{padding:0}</style></head><body><table><tr><td>"
                     "<h1>News &amp; notes</h1><p>Caf\xC3\xA9 <a href=\"https://x.test/?a=1&amp;b=2\">read</a></p>"
                     "</td></tr><tr><td><img src=\"cid:x\" alt=\"&quot;logo&quot;\"></td></tr></table></body></html>"},
};

TEST(HtmlText, ReadsAsTheSlowReadingDoes) {
    for (const auto& [what, html] : kTricky) {
        // Both functions are compared because they share rules but differ on line ends: one folds
        // them into spaces, the other builds lines from them.
        EXPECT_EQ(mail::strip_html_tags(html), slow_html_text::strip_html_tags(html)) << what;
        EXPECT_EQ(mail::html_to_plain(html), slow_html_text::html_to_plain(html)) << what;
    }
    // A fixed seed repeats the same inputs on each run with the same library, so a failure can be
    // reproduced.
    std::mt19937 random(78);
    for (int round = 0; round < 4000; ++round) {
        const std::string html = random_html(random);
        // Stops at the first difference and prints the input with its unprintable bytes escaped,
        // as many pieces are control characters or broken UTF-8.
        ASSERT_EQ(mail::strip_html_tags(html), slow_html_text::strip_html_tags(html)) << testing::PrintToString(html);
        ASSERT_EQ(mail::html_to_plain(html), slow_html_text::html_to_plain(html)) << testing::PrintToString(html);
    }
}

// Only ASCII letters fold in a tag's name: the former reading lower-cased
// with Unicode's rules, so the Kelvin sign read as "k" and a capital I with a
// dot as "i", and made blocks and scripts of tags no browser knows.
TEST(HtmlText, TagNamesFoldOnlyTheirAsciiLetters) {
    // These inputs cannot join the list above, because the slow reading folds the letters and
    // would answer "a\nb". Here the tags are still removed, but they break no line.
    const Case cases[] = {
        {"Kelvin sign in blockquote", "a<bloc\xE2\x84\xAAquote>b", "ab"},
        {"dotted capital I in div", "a<d\xC4\xB0v>b", "ab"},
        {"dotted capital I in li", "a</l\xC4\xB0>b", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::html_to_plain(c.html), c.expected) << c.what;
    // The tag opens no script section, so "b" is kept; the stray closing tag then changes nothing.
    EXPECT_EQ(mail::strip_html_tags("a<scr\xC4\xB0pt>b</script>c"), "abc");
}

// Plain text as the reader shows it when a message has no HTML: escaped, a
// break for each line end (CR LF, LF or a lone CR), inside one block.
TEST(PlainToHtml, EscapesAndBreaksEachLine) {
    // CR LF makes one break, yet in "a\r\r\nb" the first CR stands alone and gives a break of its
    // own, two in all. The row with a NUL passes explicit lengths, 7 and 22, because a string
    // built from the bare literal would stop at that byte. An entity in plain text is escaped
    // again, so the reader sees it as typed.
    const Case cases[] = {
        {"empty", "", "<div></div>"},
        {"no special byte", "caf\xC3\xA9 au lait", "<div>caf\xC3\xA9 au lait</div>"},
        {"the five escapes", "a&b<c>d\"e'f", "<div>a&amp;b&lt;c&gt;d&quot;e&#39;f</div>"},
        {"an escape at either end", "<x>", "<div>&lt;x&gt;</div>"},
        {"line ends of every kind", "a\r\nb\nc\rd", "<div>a<br>\nb<br>\nc<br>\nd</div>"},
        {"CR at the end", "a\r", "<div>a<br>\n</div>"},
        {"CR CR LF", "a\r\r\nb", "<div>a<br>\n<br>\nb</div>"},
        {"blank lines", "\n\r\n\n", "<div><br>\n<br>\n<br>\n</div>"},
        {"NUL and entities kept as text", std::string("a\0&amp;", 7), std::string("<div>a\0&amp;amp;</div>", 22)},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::plain_to_html(c.html), c.expected) << c.what;
}

}  // namespace
}  // namespace lw
