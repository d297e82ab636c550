/*
 * Turns the List-Unsubscribe headers of a raw message into one method for leaving the list, or
 * none. from_message prefers one-click, then mailto, then a web page, and carries the trimmed
 * List-Id along with the choice. Mailto addresses and their query values hold percent escapes,
 * whose decoding is also tested alone.
 */
#include "percent.hpp"
#include "temp_dir.hpp"
#include "unsubscribe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lw::unsubscribe {
namespace {

// Each header passed in must end with its own CR LF, because the blank line that closes the header
// block follows directly. An empty string is fine: the Subject line's CR LF then comes right
// before that blank line.
std::string message(const std::string& headers) {
    return "From: news@lists.example.test\r\nTo: bob@example.test\r\nSubject: News\r\n" + headers +
           "\r\nHello\r\n";
}

// An empty expected value means that the message offers no way to leave.
struct ParseCase {
    const char* what;
    std::string headers;
    std::optional<UnsubscribeInfo> expected;
};

TEST(FromMessage, Methods) {
    const std::string both = "List-Unsubscribe: <mailto:leave@lists.test?subject=bye>, <https://lists.test/u/1>\r\n";
    const ParseCase cases[] = {
        {"one-click with a mailto first, post value in other case",
         both + "List-Unsubscribe-Post: list-unsubscribe=one-click\r\n",
         UnsubscribeInfo{std::nullopt, OneClick{"https://lists.test/u/1"}}},
        {"post value with spaces around it", both + "List-Unsubscribe-Post:   List-Unsubscribe=One-Click  \r\n",
         UnsubscribeInfo{std::nullopt, OneClick{"https://lists.test/u/1"}}},
        {"no post header: mailto", both,
         UnsubscribeInfo{std::nullopt, Mailto{{"leave@lists.test"}, "bye", std::nullopt}}},
        {"post value with extra text: no one-click",
         both + "List-Unsubscribe-Post: List-Unsubscribe=One-Click; x\r\n",
         UnsubscribeInfo{std::nullopt, Mailto{{"leave@lists.test"}, "bye", std::nullopt}}},
        {"one-click asked without https entry",
         "List-Unsubscribe: <mailto:a@l.test>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
         UnsubscribeInfo{std::nullopt, Mailto{{"a@l.test"}, std::nullopt, std::nullopt}}},
        {"mailto without @ falls back to the web page",
         "List-Unsubscribe: <mailto:nobody?subject=x>, <HTTPS://lists.test/u>\r\n",
         UnsubscribeInfo{std::nullopt, Web{"HTTPS://lists.test/u"}}},
        {"only the first mailto entry is tried",
         "List-Unsubscribe: <mailto:nobody>, <mailto:a@l.test>\r\n", std::nullopt},
        {"only http entries", "List-Unsubscribe: <http://lists.test/u>\r\n", std::nullopt},
        {"no header", "", std::nullopt},
        {"entries trimmed, empty and outside text ignored",
         "List-Unsubscribe: junk < > <  https://l.test/x  > <mailto\r\n",
         UnsubscribeInfo{std::nullopt, Web{"https://l.test/x"}}},
        {"two addresses, one percent-encoded; query keys",
         "List-Unsubscribe: <MAILTO:a@l.test, b%40l.test,c?Subject=Un%20sub&body=a+b&subject=Later&x&y=1>\r\n",
         UnsubscribeInfo{std::nullopt, Mailto{{"a@l.test", "b@l.test"}, "Later", "a+b"}}},
        {"plus stays a plus", "List-Unsubscribe: <mailto:a@l.test?subject=Un+sub>\r\n",
         UnsubscribeInfo{std::nullopt, Mailto{{"a@l.test"}, "Un+sub", std::nullopt}}},
        {"percent-encoded subject", "List-Unsubscribe: <mailto:a@l.test?subject=Un%20sub>\r\n",
         UnsubscribeInfo{std::nullopt, Mailto{{"a@l.test"}, "Un sub", std::nullopt}}},
        {"List-Id trimmed", "List-Id:   News <news.lists.test>  \r\nList-Unsubscribe: <https://l.test/x>\r\n",
         UnsubscribeInfo{"News <news.lists.test>", Web{"https://l.test/x"}}},
        {"folded header", "List-Unsubscribe: <mailto:a@l.test>,\r\n <https://l.test/x>\r\n",
         UnsubscribeInfo{std::nullopt, Mailto{{"a@l.test"}, std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) EXPECT_EQ(from_message(message(c.headers)), c.expected) << c.what;
}

TEST(FromMessage, Fixture) {
    auto raw = test::read_file(std::filesystem::path(LW_SOURCE_DIR) / "tests/fixtures/mail/list_one_click.eml");
    auto info = from_message(raw);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (UnsubscribeInfo{"Weekly News <weekly.lists.example.test>", OneClick{"https://lists.example.test/u/123"}}));
}

// "%41%6a" gives "Aj", with hex digits of either case. An escape that is cut short or not hex
// stays as text, and a plus is not a space. Bytes are joined before they are read as UTF-8, so
// %C3%A9 is one letter, while a lone %FF becomes U+FFFD.
TEST(PercentDecode, Bytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a%20b", "a b"},
        {"%41%6a", "Aj"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"a+b", "a+b"},
        {"caf%C3%A9", "café"},
        {"%FF", "\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(percent::decode(in), expected) << in;
}

}  // namespace
}  // namespace lw::unsubscribe
