/*
 * Checks the two word readers behind the guard: check_mood, which rates how heated a text is, and
 * spam_tokens, which cuts a text into the words the spam model counts. Both are run over tables of
 * inputs with exact results, many of them just inside or just outside a limit.
 */
#include "guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lw::guard {
namespace {

struct MoodCase {
    std::string text;
    ToneReport expected;
};

// One or two hits give level 1, three give level 2 and six give level 3. A term counts once
// however often it occurs, and terms come in a fixed order, not that of the text. Words must stand
// alone: "fraud2" is no hit, "liar's" is. Shouting needs at least four letters, all capitals: "OK
// GO" has four, "I AM" three.
TEST(CheckMood, Levels) {
    const MoodCase cases[] = {
        {"", {0, 0, {}}},
        {"Thanks for the report.", {0, 0, {}}},
        {"You are an IDIOT!!", {2, 3, {"idiot", "shouting", "!!"}}},
        {"hello there", {0, 0, {}}},
        {"just shut up", {1, 1, {"shut up"}}},
        {"hate hate hate", {1, 1, {"hate"}}},
        {"idiotic", {1, 1, {"idiotic"}}},
        {"Stupid, useless", {1, 2, {"stupid", "useless"}}},
        {"this is a fraud2 and a liar's trick", {1, 1, {"liar"}}},
        {"éhate hateé", {0, 0, {}}},
        {"idiot moron garbage liar fraud damn", {3, 6, {"idiot", "moron", "damn", "liar", "fraud", "garbage"}}},
        {"HELLO", {1, 1, {"shouting"}}},
        {"OK GO", {1, 1, {"shouting"}}},
        {"A.B.C.D", {1, 1, {"shouting"}}},
        {"I AM", {0, 0, {}}},
        {"NoT ThIs", {0, 0, {}}},
        {"ABCéDEF", {0, 0, {}}},
        {"AB12CD", {1, 1, {"shouting"}}},
        {"wow!!!", {1, 1, {"!!"}}},
        {"! !", {0, 0, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_mood(c.text), c.expected) << c.text;
}

TEST(CheckMood, JsonForm) {
    nlohmann::ordered_json json = check_mood("You are an IDIOT!!");
    EXPECT_EQ(json.dump(), R"({"level":2,"hits":3,"terms":["idiot","shouting","!!"]})");
}

struct TokenCase {
    std::string text;
    std::vector<std::string> expected;
};

// Tokens are lower-cased, listed once in order of first appearance, and kept from 3 to 24 long.
// '$' and '!' belong to a token, so "now!!!" stays whole, while '_', '-', '@' and '.' split.
TEST(SpamTokens, Words) {
    const TokenCase cases[] = {
        {"", {}},
        {"a an to of is", {}},
        {"Win $100 now!!! WIN!!!", {"win", "$100", "now!!!", "win!!!"}},
        {"free FREE Free", {"free"}},
        {std::string(24, 'x') + " " + std::string(25, 'y'), {std::string(24, 'x')}},
        {"café-crème", {"café", "crème"}},
        {"ab", {}},
        {"été", {"été"}},  // three code points, five bytes
        {"ÉTÉ", {"été"}},
        {"x_y,z.w", {}},
        {"naïve_user@mail.test", {"naïve", "user", "mail", "test"}},
    };
    for (const auto& c : cases) EXPECT_EQ(spam_tokens(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace lw::guard
