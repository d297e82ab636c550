// JSON text as the program writes it: on one line the very text nlohmann's
// dump writes with U+FFFD for bytes that are not UTF-8, whatever the value
// holds; with an indent, nlohmann's own.
#include "json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace lw {
namespace {

using Sorted = nlohmann::json;
using Ordered = nlohmann::ordered_json;

template <typename JsonType>
std::string nlohmann_text(const JsonType& value) {
    return value.dump(-1, ' ', false, JsonType::error_handler_t::replace);
}

TEST(JsonText, WritesWhatNlohmannWrites) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control += char(c);
    std::string long_body;
    for (int line = 0; line < 400; ++line)
        long_body += "<p style=\"x\">caf\xC3\xA9 \\ " + std::string(std::size_t(line % 23), 'a') + every_control + "</p>\r\n";
    const struct {
        const char* label;
        Ordered value;
    } cases[] = {
        {"null", nullptr},
        {"booleans", Ordered::array({true, false})},
        {"integers", Ordered::array({0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()})},
        {"floating point", Ordered::array({1.5, -0.0, 1e300, 2.0, 0.1, std::nan(""), INFINITY})},
        {"empty containers", Ordered::array({Ordered::object(), Ordered::array(), ""})},
        {"every control character, DEL, quote and backslash", every_control + "\x7F\"\\/"},
        {"UTF-8 of every length", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\xAC"},
        {"HTML with attributes and line ends", "<td style=\"padding:0\">\r\n<a href=\"https://x.test/?a=1&amp;b=2\">\t</a>"},
        {"a lone continuation byte", "a\x80z"},
        {"a sequence cut short inside the text", "a\xE2\x80z"},
        {"a sequence cut short at the end", "end\xE2\x80"},
        {"an overlong form", "\xC0\x80"},
        {"a surrogate", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80 and \xF5"},
        {"windows-1252 text", "Andr\xE9 \x93quoted\x94"},
        {"keys escaped and not UTF-8", Ordered{{"a\"b", 1}, {"\xFF", "x"}, {"\n", Ordered::array({"\x01"})}}},
        {"nested", Ordered{{"z", Ordered{{"y", Ordered::array({1, Ordered{{"x", nullptr}}})}}}, {"a", "b"}}},
        {"binary", Ordered::binary({1, 2, 3}, 7)},
        // Long enough that the escapes are counted over many rounds.
        {"a long run of control characters", std::string(5000, '\x01')},
        {"a long body with an escape every few bytes", long_body},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_text(c.value), nlohmann_text(c.value)) << c.label;
        EXPECT_EQ(json_text(Ordered::array({c.value, c.value})), nlohmann_text(Ordered::array({c.value, c.value})))
            << c.label;
    }
    // A map keeps its keys sorted, as its dump does.
    Sorted sorted = {{"b", 1}, {"a", Sorted::array({"\xC3", 2.5})}, {"c", Sorted::object()}};
    EXPECT_EQ(json_text(sorted), nlohmann_text(sorted));
}

// Strings of bytes drawn at random, most of them not UTF-8, mostly of
// the bytes that need care, at every place of the sixteen bytes read at once.
TEST(JsonText, RandomBytesAreWrittenAsNlohmannWritesThem) {
    std::mt19937 random(78);
    const unsigned char kBytes[] = {'a', '"', '\\', '\n', 0x01, 0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xE0,
                                    0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x8F, 0x90};
    for (int n = 0; n < 5000; ++n) {
        std::string bytes;
        for (std::size_t k = random() % 90; k > 0; --k)
            bytes += random() % 3 ? 'a' : char(kBytes[random() % std::size(kBytes)]);
        Ordered value = Ordered{{bytes, bytes}};
        ASSERT_EQ(json_text(value), nlohmann_text(value)) << testing::PrintToString(bytes);
    }
}

TEST(JsonText, AnIndentIsNlohmannsOwn) {
    Ordered value = {{"a", Ordered::array({1, "\xFF"})}};
    EXPECT_EQ(json_text(value, 2), value.dump(2, ' ', false, Ordered::error_handler_t::replace));
    EXPECT_EQ(json_text(value, 0), value.dump(0, ' ', false, Ordered::error_handler_t::replace));
}

}  // namespace
}  // namespace lw
