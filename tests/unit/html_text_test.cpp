#include "html_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw {
namespace {

struct Case {
    const char* what;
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
        {"empty", "", ""},
    };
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
        {"script spanning lines only dropped from its first line", "<script>a\nb</script>c", "bc"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::html_to_plain(c.html), c.expected) << c.what;
}

}  // namespace
}  // namespace lw
