// Filter rules at work on one message: operators, match modes, targets,
// "skipRest", and lower-casing that is the same in every locale.
#include "filters/evaluate.hpp"
#include "filters/server_options.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace lw::filters {
namespace {

using Json = nlohmann::ordered_json;

// The message that the tables below are written against; changing a text here changes which
// conditions hold. Header names are in lower case because that is the only form the lookup finds.
// The cc field is left empty on purpose for the cases that compare with nothing.
MessageFields message() {
    MessageFields f;
    f.from = "Ann Lee ann@example.org";
    f.to = "bob@example.org";
    f.subject = "Re: URGENT call";
    f.body = "Straße";
    f.headers = {{"list-id", "<dev.lists.example.org>"}, {"x-spam-flag", "YES"}};
    return f;
}

TEST(FilterConditions, OperatorsFieldsAndEdges) {
    const MessageFields f = message();
    struct Case {
        FilterCondition condition;
        bool holds;
    };
    // Each condition is a field, an operator and a value. Field names and values match in any
    // letter case, while an unknown or differently cased operator never holds. A field that is not
    // there reads as empty text, so "x-missing" equals "" and does not contain "a". The empty
    // value is contained in every text, which is why notContains with it is false even for a
    // missing header.
    const Case cases[] = {
        {{"subject", "contains", "urgent"}, true},
        {{"Subject", "contains", "URGENT"}, true},
        {{"SUBJECT", "startsWith", "re:"}, true},
        {{"subject", "endsWith", "CALL"}, true},
        {{"subject", "equals", "re: urgent call"}, true},
        {{"subject", "equals", "urgent"}, false},
        {{"subject", "notContains", "invoice"}, true},
        {{"subject", "notContains", "urgent"}, false},
        {{"subject", "Contains", "urgent"}, false},  // operators are matched with their case
        {{"subject", "equal", "re: urgent call"}, false},
        {{"subject", "", ""}, false},
        {{"Subject ", "equals", ""}, true},  // a header named "subject " is missing: the empty text
        {{"from", "contains", "ann@"}, true},
        {{"to", "equals", "BOB@example.org"}, true},
        {{"cc", "equals", ""}, true},
        {{"body", "equals", "STRASSE"}, false},  // lower-casing is not folding
        {{"body", "equals", "STRAßE"}, true},
        {{"List-Id", "contains", "dev.lists"}, true},
        {{"x-spam-flag", "equals", "yes"}, true},
        {{"x-missing", "equals", ""}, true},
        // The empty value at the edges.
        {{"subject", "contains", ""}, true},
        {{"subject", "startsWith", ""}, true},
        {{"subject", "endsWith", ""}, true},
        {{"subject", "notContains", ""}, false},
        {{"x-missing", "notContains", ""}, false},
        {{"x-missing", "contains", "a"}, false},
        {{"x-missing", "startsWith", "a"}, false},
        {{"x-missing", "endsWith", "a"}, false},
        {{"x-missing", "notContains", "a"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(condition_matches(c.condition, f), c.holds)
            << c.condition.field << " " << c.condition.op << " '" << c.condition.value << "'";
}

TEST(FilterConditions, HeaderNamesAreLookedUpInLowerCaseOnly) {
    MessageFields f;
    // The condition's field name is lower-cased before the lookup but the stored names are not, so
    // "List-Id" is not found even when it is spelled the same. The header then reads as empty,
    // which does not equal "x". Whoever fills the headers has to lower-case the names.
    f.headers = {{"List-Id", "x"}};
    EXPECT_FALSE(condition_matches({"list-id", "equals", "x"}, f));
    EXPECT_FALSE(condition_matches({"List-Id", "equals", "x"}, f));
}

TEST(FullLowerCase, IsTheSameInEveryLocale) {
    struct Case {
        const char* text;
        const char* lower;
    };
    // The sigma cases show that the result depends on the neighbours: at the end of a word it
    // takes the final form, alone or inside a word the ordinary one. Text that is not valid UTF-8
    // comes back whole and unchanged, so even the ASCII letters of "BAD\xFF" stay in upper case.
    const Case cases[] = {
        {"ΟΔΟΣ", "οδος"},                // final sigma at the end of a word
        {"ΟΔΟΣ ΣΟΦΟΣ", "οδος σοφος"},    // and before a space
        {"Σ", "σ"},                      // alone it is not final
        {"ΑΣ.", "ας."},                  // a full stop is ignorable
        {"ΑΣΑ", "ασα"},                  // inside a word
        {"İstanbul", "i\xCC\x87stanbul"},  // dotted I: i and a combining dot
        {"ISTANBUL", "istanbul"},        // dotless i only in Turkish, which is never used
        {"Straße", "straße"},
        {"ÀÉÎ", "àéî"},
        {"bad\xFF", "bad\xFF"},  // not UTF-8: unchanged
        {"BAD\xFF", "BAD\xFF"},
        {"", ""},
        {"already lower", "already lower"},
        {"Mixed ASCII", "mixed ascii"},
        {"Ünïcödé ÀB 🎉X", "ünïcödé àb 🎉x"},  // no sigma: read as it goes
        {"\xE2\x84\xAA", "k"},                 // the Kelvin sign becomes an ASCII letter
        {"ΑΣ İ", "ας i\xCC\x87"},               // a sigma and the dotted I together
    };
    // The pointer that setlocale returns may be overwritten by the next call, so the name is
    // copied into a string before the loop changes the locale.
    const char* saved = std::setlocale(LC_ALL, nullptr);
    const std::string previous = saved ? saved : "C";
    for (const char* locale : {"C", "C.UTF-8", "tr_TR.UTF-8", "lt_LT.UTF-8"}) {
        std::setlocale(LC_ALL, locale);  // unavailable locales leave the last one set
        // The buffer starts with old text and is then shared by all cases, so anything it still
        // holds from an earlier call must not show in the next result.
        std::string buffer = "left from before";
        for (const Case& c : cases) {
            EXPECT_EQ(utf8::to_lower_full(c.text), c.lower) << c.text << " in " << locale;
            EXPECT_EQ(utf8::to_lower_full(c.text, buffer), c.lower) << c.text << " in " << locale;
        }
    }
    // The locale is a setting of the whole process; left changed, it would reach the tests that
    // run after this one.
    std::setlocale(LC_ALL, previous.c_str());
    MessageFields f;
    f.subject = "ΟΔΟΣ";
    // Both the message and the value go through the same lower-casing, so a value in either case
    // meets the subject with its final sigma.
    EXPECT_TRUE(condition_matches({"subject", "equals", "οδος"}, f));
    EXPECT_TRUE(condition_matches({"subject", "equals", "ΟΔΟΣ"}, f));
}

// Builds a rule whose name equals its id and leaves the rest at the defaults of Filter. The cases
// rely on those: enabled, for incoming and manual but not for outgoing, and needing all
// conditions.
Filter rule(std::string id, std::vector<FilterCondition> conditions, std::vector<FilterAction> actions) {
    Filter f;
    f.id = f.name = std::move(id);
    f.conditions = std::move(conditions);
    f.actions = std::move(actions);
    return f;
}

// Picked to fit message(), whose subject is "Re: URGENT call": the first condition holds and the
// second does not.
const FilterCondition yes{"subject", "contains", "urgent"};
const FilterCondition no{"subject", "contains", "invoice"};

// Turns each action into one short text, "label=a" with a value and "flag" without, so that
// expected lists can be written as plain strings in order.
std::vector<std::string> names(const std::vector<FilterAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.action + (a.value.empty() ? "" : "=" + a.value));
    return out;
}

TEST(FilterEvaluation, RulesInOrderWithTheirActions) {
    using V = std::vector<std::string>;
    auto off = rule("off", {yes}, {{"flag", ""}});
    off.enabled = false;
    auto outgoing_only = rule("out", {yes}, {{"flag", ""}});
    // Both switches have to be turned over, since a rule starts out with incoming on and outgoing
    // off.
    outgoing_only.incoming = false;
    outgoing_only.outgoing = true;
    auto any = rule("any", {no, yes}, {{"any", ""}});
    // The match mode is read in any letter case, but nothing else about it is forgiven. The two
    // rules below have " any" and "anything", which both count as all, and as one of their
    // conditions fails they do not match.
    any.match_type = "ANY";
    auto spaced = rule("spaced", {no, yes}, {{"spaced", ""}});
    spaced.match_type = " any";
    auto anything = rule("anything", {no, yes}, {{"anything", ""}});
    anything.match_type = "anything";
    struct Case {
        const char* name;
        std::vector<Filter> filters;
        FilterTarget target;
        V actions;
    };
    // Rules are walked in order and the actions of the matching ones are joined without removing
    // repeats. A rule without conditions never matches. When a matching rule has skipRest in any
    // letter case, its other actions are still collected, before or after it, and the later rules
    // are not looked at.
    const Case cases[] = {
        {"empty list", {}, FilterTarget::Incoming, {}},
        {"disabled, off-target, no conditions",
         {off, outgoing_only, rule("none", {}, {{"flag", ""}})}, FilterTarget::Incoming, {}},
        {"outgoing target", {outgoing_only, rule("in", {yes}, {{"label", "a"}})}, FilterTarget::Outgoing, {"flag"}},
        {"manual by default", {rule("m", {yes}, {{"flag", ""}})}, FilterTarget::Manual, {"flag"}},
        {"two rules in order, repeats kept",
         {rule("1", {yes}, {{"label", "a"}, {"flag", ""}}), rule("2", {yes}, {{"flag", ""}})},
         FilterTarget::Incoming, {"label=a", "flag", "flag"}},
        {"all needs every condition", {rule("all", {yes, no}, {{"x", ""}})}, FilterTarget::Incoming, {}},
        {"any needs one", {any}, FilterTarget::Incoming, {"any"}},
        {"any only for three letters", {spaced, anything}, FilterTarget::Incoming, {}},
        {"skipRest ends the walk",
         {rule("1", {yes}, {{"label", "a"}, {"skipRest", ""}}), rule("2", {yes}, {{"flag", ""}})},
         FilterTarget::Incoming, {"label=a"}},
        {"actions after skipRest are kept",
         {rule("1", {yes}, {{"SKIPREST", ""}, {"flag", ""}}), rule("2", {yes}, {{"move", "a:b"}})},
         FilterTarget::Incoming, {"flag"}},
        {"skipRest with a space is an ordinary action",
         {rule("1", {yes}, {{"skipRest ", ""}}), rule("2", {yes}, {{"flag", ""}})},
         FilterTarget::Incoming, {"skipRest ", "flag"}},
        {"a rule that does not match never stops the walk",
         {rule("1", {no}, {{"skipRest", ""}}), rule("2", {yes}, {{"flag", ""}})}, FilterTarget::Incoming, {"flag"}},
    };
    // The table is run on the same message throughout, so what differs between cases is only the
    // rules and the target.
    for (const Case& c : cases) EXPECT_EQ(names(evaluate(c.filters, message(), c.target)), c.actions) << c.name;
}

TEST(FilterEvaluation, RulesTheCallerCannotTestArePassedOver) {
    // A negative condition on a body that was never loaded must not fire.
    auto negative = rule("neg", {{"body", "notContains", "spam"}}, {{"flag", ""}});
    auto envelope = rule("env", {yes}, {{"label", "a"}});
    // The predicate answers whether a rule may be tested at all; a false answer passes over it
    // without ending the walk, so "env" still gives its label.
    auto usable = [](const Filter& f) { return f.id != "neg"; };
    EXPECT_EQ(names(evaluate_where({negative, envelope}, message(), FilterTarget::Incoming, usable)),
              std::vector<std::string>{"label=a"});
    // The same rules without the predicate: the body "Straße" has no "spam" in it, so the negative
    // rule does hold and its flag comes first.
    EXPECT_EQ(names(evaluate({negative, envelope}, message(), FilterTarget::Incoming)),
              (std::vector<std::string>{"flag", "label=a"}));
}

TEST(FilterJson, FieldsAndTargetsAsTheFrontEndSendsThem) {
    auto empty = fields_from_json(Json::object());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->from.empty() && empty->body.empty() && empty->headers.empty());
    // An unknown key is ignored, while a field or header that is not text is an error. Header
    // names are taken over as they are, not lower-cased, so the sender has to do that for
    // conditions to find them.
    auto some = fields_from_json(Json{{"subject", "s"}, {"headers", {{"List-Id", "x"}}}, {"other", 1}});
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some->subject, "s");
    EXPECT_EQ(some->headers.count("List-Id"), 1u);
    EXPECT_FALSE(fields_from_json(Json{{"subject", 1}}).ok());
    EXPECT_FALSE(fields_from_json(Json{{"headers", {{"a", nullptr}}}}).ok());
    EXPECT_FALSE(fields_from_json(Json::array()).ok());
    EXPECT_EQ(*target_from_json("manual"), FilterTarget::Manual);
    EXPECT_EQ(*target_from_json("outgoing"), FilterTarget::Outgoing);
    // Targets are matched with their case, and "all" is a match mode and not a target.
    for (const Json& bad : {Json("Incoming"), Json("all"), Json(1)}) EXPECT_FALSE(target_from_json(bad).ok()) << bad;
}

TEST(ServerOptions, TheFirstKnownValueOfTheMatchingRulesDecides) {
    // From and subject land in their own fields, while x-size has none and stays reachable by its
    // header name, as the last case needs.
    auto fields = fields_of_headers({{"from", "Ann <ann@example.org>"}, {"subject", "Big file"}, {"x-size", "9"}});
    EXPECT_EQ(fields.from, "Ann <ann@example.org>");
    EXPECT_EQ(fields.subject, "Big file");
    EXPECT_TRUE(fields.to.empty());
    const FilterCondition ann{"from", "contains", "ann@"};
    struct Case {
        const char* name;
        std::vector<Filter> rules;
        // Nothing here means that no matching rule had a value that is known, which is different
        // from a decision to leave the message.
        std::optional<ServerOption> decision;
    };
    // The action's name is matched in any letter case, and its value also without the spaces
    // around it, so " DeleteFromServer " decides for Delete. Several words can mean the same:
    // "skip" and "leave" both give Leave. In the unknown case "later" decides nothing, so the
    // search goes on to "retrieve" in the same rule, which gives Fetch.
    const Case cases[] = {
        {"none", {rule("a", {ann}, {{"flag", ""}})}, std::nullopt},
        {"delete", {rule("a", {ann}, {{"serverOptions", " DeleteFromServer "}})}, ServerOption::Delete},
        {"leave", {rule("a", {ann}, {{"SERVEROPTIONS", "skip"}})}, ServerOption::Leave},
        {"unknown values are passed over",
         {rule("a", {ann}, {{"serverOptions", "later"}, {"serverOptions", "retrieve"}})}, ServerOption::Fetch},
        {"a rule that does not match says nothing",
         {rule("a", {{"subject", "contains", "small"}}, {{"serverOptions", "delete"}}),
          rule("b", {ann}, {{"serverOptions", "leave"}})},
         ServerOption::Leave},
        {"a header the message has", {rule("a", {{"x-size", "equals", "9"}}, {{"serverOptions", "delete"}})},
         ServerOption::Delete},
    };
    for (const Case& c : cases) EXPECT_EQ(server_option(c.rules, fields), c.decision) << c.name;
}

}  // namespace
}  // namespace lw::filters
