// Address lists in their stored JSON form, and display-name tidying.
#include "email/types.hpp"
#include "mail.hpp"

#include <gtest/gtest.h>

namespace lw::email::types {
namespace {

TEST(AddressList, WritesTheCompactForm) {
    struct Case {
        std::vector<Address> addresses;
        const char* json;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{{std::nullopt, "a@example.org"}}, R"([{"name":null,"email":"a@example.org"}])"},
        {{{"Ann Lee", "ann@example.org"}, {"", "b@example.org"}},
         R"([{"name":"Ann Lee","email":"ann@example.org"},{"name":"","email":"b@example.org"}])"},
        {{{"Doe, \"JJ\" \\ Jane", "j@example.org"}}, R"([{"name":"Doe, \"JJ\" \\ Jane","email":"j@example.org"}])"},
        {{{"Zoë\n", "z@example.org"}}, "[{\"name\":\"Zoë\\n\",\"email\":\"z@example.org\"}]"},
        // Bytes that are not UTF-8 cannot be JSON text: they become U+FFFD rather than failing.
        {{{"bad \xff byte", "x@example.org"}}, "[{\"name\":\"bad \xEF\xBF\xBD byte\",\"email\":\"x@example.org\"}]"},
        // One bad address among good ones: the others are written as they stand.
        {{{"Ann", "a@x"}, {std::nullopt, "b\xc3@x"}},
         "[{\"name\":\"Ann\",\"email\":\"a@x\"},{\"name\":null,\"email\":\"b\xEF\xBF\xBD@x\"}]"},
        // Control characters: the short escapes where JSON has one, \u00XX
        // (lower-case hex) for the rest; DEL and non-ASCII stay as they are.
        {{{"\b\f\r\t\x01\x1f\x7f", "e@x"}}, R"([{"name":"\b\f\r\t\u0001\u001f)" "\x7f" R"(","email":"e@x"}])"},
        {{{std::string("nul\0here", 8), "n@x"}}, R"([{"name":"nul\u0000here","email":"n@x"}])"},
        // Escapes at both ends of a text, and in the address itself.
        {{{"\"\\", "\"q\"@x"}}, R"([{"name":"\"\\","email":"\"q\"@x"}])"},
        {{{"\xe2\x82\xac \xf0\x9f\x98\x80", "\xd0\xb8@x"}},
         "[{\"name\":\"\xe2\x82\xac \xf0\x9f\x98\x80\",\"email\":\"\xd0\xb8@x\"}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_address_list(c.addresses), c.json);
}

TEST(AddressList, ReadsWhatItWrites) {
    const std::vector<Address> list = {{"Ann \"A\" Lee", "ann@example.org"}, {std::nullopt, "b@example.org"}, {"", "c@x"}};
    auto back = read_address_list(write_address_list(list));
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, list);
}

TEST(AddressList, ReadingIsLenientAboutNamesAndStrictAboutShape) {
    struct Case {
        const char* json;
        std::optional<std::vector<Address>> addresses;  // nothing: an error
        const char* error = "";
    };
    const Case cases[] = {
        {R"([{"email":"a@x"}])", std::vector<Address>{{std::nullopt, "a@x"}}},
        {R"( [ {"email" : "a@x", "name" : "A", "extra": 1} ] )", std::vector<Address>{{"A", "a@x"}}},
        {"", std::nullopt, "Invalid address list: not JSON"},
        {"[{", std::nullopt, "Invalid address list: not JSON"},
        {R"({"email":"a@x"})", std::nullopt, "Invalid address list: not an array"},
        {R"(["a@x"])", std::nullopt, "Invalid address list: an entry is not an object"},
        {R"([{"name":"A"}])", std::nullopt, "Invalid address list: an entry has no \"email\" text"},
        {R"([{"name":1,"email":"a@x"}])", std::nullopt, "Invalid address list: a \"name\" is not text"},
        {R"([["A","a@x"],[null,"b@x"]])", std::vector<Address>{{"A", "a@x"}, {std::nullopt, "b@x"}}},
        {R"([{"email":"a@x","email":"b@x"}])", std::nullopt, "Invalid address list: a key is given twice"},
        {R"([{"name":"A","email":"a@x"},{"name":"B","email":"b@x"}])",
         std::vector<Address>{{"A", "a@x"}, {"B", "b@x"}}},  // the same keys in two entries are fine
    };
    for (const auto& c : cases) {
        auto read = read_address_list(c.json);
        if (c.addresses) {
            ASSERT_TRUE(read.ok()) << c.json << ": " << read.error().full();
            EXPECT_EQ(*read, *c.addresses) << c.json;
        } else {
            ASSERT_FALSE(read.ok()) << c.json;
            EXPECT_EQ(read.error().message(), c.error) << c.json;
        }
    }
}

// The words are read without the list where the text is in the compact
// form: they must be what the list read in full gives, for that form and
// for every text that only looks like it.
TEST(AddressList, WordsAreWhatTheListReadInFullGives) {
    auto in_full = [](std::string_view json) {
        auto read = read_address_list(json);
        return read.ok() ? addrs_to_string(*read) : std::string();
    };
    std::vector<std::string> texts = {
        "[]",
        "[ ]",
        "",
        "[",
        "[]x",
        R"([{"name":null,"email":"a@x"}])",
        R"([{"name":"","email":"b@x"},{"name":null,"email":"c@x"}])",
        R"([{"name":"A","email":"a@x"},])",
        R"([{"name":"A","email":"a@x"}] )",
        R"([{"email":"a@x","name":"A"}])",
        R"([{"name":"A","email":"a@x","extra":1}])",
        R"([{"name":"A","email":"a@x"}{"name":"B","email":"b@x"}])",
        R"([["A","a@x"]])",
        R"([{"name":nul,"email":"a@x"}])",
        R"([{"name":"A\/B","email":"a@x"}])",
        R"([{"name":"\u00e9","email":"a@x"}])",
        R"([{"name":"\u001F","email":"a@x"}])",
        R"([{"name":"\u0020","email":"a@x"}])",
        R"([{"name":"\u00","email":"a@x"}])",
        R"([{"name":"tail\)",
        "[{\"name\":\"raw\ttab\",\"email\":\"a@x\"}]",
        "[{\"name\":\"bad \xff\",\"email\":\"a@x\"}]",
        "[{\"name\":\"cut \xe2\x82\",\"email\":\"a@x\"}]",
    };
    // And what the program writes, escapes and letters outside ASCII included.
    const std::vector<std::vector<Address>> lists = {
        {{"Doe, \"JJ\" \\ Jane", "j@example.org"}, {std::nullopt, "k@example.org"}},
        {{"\b\f\r\t\x01\x1f\x7f\n", "e@x"}, {std::string("nul\0here", 8), "n@x"}},
        {{"\xe2\x82\xac \xf0\x9f\x98\x80 \xce\x9d\xce\xb9\xce\xba", "\xd0\xb8@x"}, {"", "\"q\"@x"}},
        {{"bad \xff byte", "x@example.org"}},
    };
    for (const auto& list : lists) texts.push_back(write_address_list(list));
    for (const std::string& text : texts) EXPECT_EQ(address_list_words(text), in_full(text)) << text;
    EXPECT_EQ(address_list_words(write_address_list(lists[0])), "Doe, \"JJ\" \\ Jane j@example.org k@example.org");
}

TEST(TidyDisplayName, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Ann Lee", "Ann Lee"},
        {"  Ann Lee \t\r\n", "Ann Lee"},
        {R"("Doe, Jane")", "Doe, Jane"},
        {R"(  " Doe, Jane "  )", "Doe, Jane"},
        {R"("Ann \"The\" Lee")", R"(Ann "The" Lee)"},
        {R"("a\\b")", R"(a\b)"},
        {R"("ends in \")", R"(ends in \)"},  // a backslash at the very end of the inside stays
        {R"("trailing\\")", R"(trailing\)"},
        {R"("")", ""},
        {R"(")", R"(")"},
        {R"(Jane "JJ" Doe)", R"(Jane "JJ" Doe)"},
        {"\xC2\xA0\"Zoë\"\xE3\x80\x80", "Zoë"},  // no-break and ideographic spaces are white space too
        {"\xA0Latin-1 bytes\x85", "\xA0Latin-1 bytes\x85"},  // stray bytes are not white space
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::tidy_display_name(c.in), c.out) << c.in;
}

TEST(TidyDisplayName, BackslashAtTheVeryEndStays) {
    EXPECT_EQ(mail::unescape_backslashes(R"(a\)"), R"(a\)");
    EXPECT_EQ(mail::unescape_backslashes(R"(\\\")"), R"(\")");
    EXPECT_EQ(mail::unescape_backslashes(""), "");
}

}  // namespace
}  // namespace lw::email::types
