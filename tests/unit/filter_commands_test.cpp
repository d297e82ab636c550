// The filter editor's and label pickers' commands as the front end calls
// them: what they answer, what they refuse, and what reaches config.toml.
#include "app_twin.hpp"
#include "files.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::test {
namespace {

using ::testing::HasSubstr;

// The fixture is built anew for each test, so each one starts with its own home folder and with no
// rules or labels saved by another test.
class FilterCommands : public ::testing::Test {
protected:
    // The account whose messages get labels.
    void SetUp() override { add_account(twin.state->storage, offline_account("acc")); }

    // The order of these two matters: twin is built from home, so home must be declared first, and
    // it is then also destroyed last, after the app that uses its files.
    TempDir home;
    AppTwin twin{home};

    // Reads the file from disk rather than the state in memory, so checks on it show what was
    // really written. A file that cannot be read counts as empty text.
    std::string config_text() {
        auto text = files::read_file(twin.folders.config / "config.toml");
        return text.ok() ? *text : std::string();
    }
    // Invokes a command that must succeed. A failure is recorded without stopping the test, and
    // null is returned, which is also what commands with nothing to say answer; the recorded
    // failure is what tells the two apart.
    Json ok(std::string name, Json args = Json::object()) {
        auto result = twin.invoke(name, std::move(args));
        if (!result.ok()) ADD_FAILURE() << name << ": " << result.error().full();
        return result.ok() ? *result : Json();
    }
    // The counterpart of ok for commands that must fail: it returns the full error text for the
    // caller to match. An unexpected success is recorded together with the answer.
    std::string refused(std::string name, Json args) {
        auto result = twin.invoke(name, std::move(args));
        if (result.ok()) {
            ADD_FAILURE() << name << " answered " << result->dump();
            return {};
        }
        return result.error().full();
    }
};

// A rule with all nine fields given, so it must come back exactly as it was sent. It applies to
// incoming mail and manual runs but not to outgoing mail, and it flags messages whose subject
// contains "urgent".
Json full_rule(std::string id) {
    return Json{{"id", id},          {"name", "Rule " + id}, {"enabled", true},   {"matchType", "all"},
                {"conditions", Json::array({{{"field", "subject"}, {"op", "contains"}, {"value", "urgent"}}})},
                {"actions", Json::array({{{"action", "flag"}, {"value", ""}}})},
                {"incoming", true},  {"outgoing", false},       {"manual", true}};
}

TEST_F(FilterCommands, RulesAreStoredAsGivenWithTheirDefaults) {
    EXPECT_EQ(ok("get_filters"), Json::array());
    // The first rule leaves most fields out and has one that rules do not know; the other two
    // share an id, and both must be kept.
    Json given = Json::array({Json{{"id", "a"}, {"name", "Only names"}, {"priority", 3}}, full_rule("b"),
                              full_rule("b")});
    EXPECT_EQ(ok("save_filters", {{"filters", given}}), nullptr);
    Json listed = ok("get_filters");
    ASSERT_EQ(listed.size(), 3u);
    // Keys are gathered by walking the object and compared as a list, so their order is checked
    // too, not just their presence.
    std::vector<std::string> keys;
    for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "matchType", "conditions", "actions",
                                              "incoming", "outgoing", "manual"}));
    EXPECT_EQ(listed[0], (Json{{"id", "a"}, {"name", "Only names"}, {"enabled", true}, {"matchType", "all"},
                               {"conditions", Json::array()}, {"actions", Json::array()}, {"incoming", true},
                               {"outgoing", false}, {"manual", true}}));
    EXPECT_EQ(listed[1], full_rule("b"));
    EXPECT_EQ(listed[2], full_rule("b"));
    EXPECT_THAT(config_text(), HasSubstr("id = \"a\""));
    EXPECT_THAT(config_text(), ::testing::Not(HasSubstr("priority")));

    // One bad rule among good ones: nothing changes.
    const struct {
        Json rule;
        const char* says;
    } bad[] = {
        {Json{{"id", "c"}}, "missing field `name`"},
        {Json{{"id", "c"}, {"name", "n"}, {"enabled", "true"}}, "enabled"},
        {Json{{"id", "c"}, {"name", "n"}, {"enabled", nullptr}}, "enabled"},
        {Json{{"id", "c"}, {"name", "n"}, {"conditions", Json::array({{{"field", "from"}, {"op", "equals"}}})}},
         "missing field `value`"},
        // The array form, cut short before a required value.
        {Json::array({"c"}), "invalid length 1, expected struct Filter with 9 elements"},
        {Json::array({"c", "n", true, "all", Json::array({Json::array({"from", "equals"})})}),
         "invalid length 2, expected struct FilterCondition with 3 elements"},
        {Json::array({"c", "n", true, "all", Json::array(), Json::array({Json::array()})}),
         "invalid length 0, expected struct FilterAction with 2 elements"},
    };
    for (const auto& c : bad) {
        // The bad rule comes second, after a valid one. If rules were stored as they were read,
        // "x" would turn up in the comparison after the loop.
        std::string error = refused("save_filters", {{"filters", Json::array({full_rule("x"), c.rule})}});
        EXPECT_THAT(error, HasSubstr(c.says)) << c.rule;
        // The error has to name the argument as well as the field inside it.
        EXPECT_THAT(error, HasSubstr("filters")) << c.rule;
    }
    EXPECT_EQ(ok("get_filters"), listed);

    // Saving an empty list is a real change: it clears the rules, and the file then holds an
    // explicit empty array.
    EXPECT_EQ(ok("save_filters", {{"filters", Json::array()}}), nullptr);
    EXPECT_EQ(ok("get_filters"), Json::array());
    EXPECT_THAT(config_text(), HasSubstr("filters = []"));
}

TEST_F(FilterCommands, EvaluateUsesTheStoredRulesForTheTarget) {
    Json out_rule = full_rule("out");
    out_rule["incoming"] = false;
    out_rule["outgoing"] = true;
    out_rule["actions"] = Json::array({{{"action", "setPriority"}, {"value", "1"}}});
    Json stop = full_rule("stop");
    // The label is given and then the walk ends. The skipRest action has no value, which is
    // allowed here, and it does not appear in the answer itself.
    stop["actions"] = Json::array({{{"action", "label"}, {"value", "label-2"}}, {{"action", "skipRest"}}});
    Json later = full_rule("later");
    Json empty_value = full_rule("empty");
    // Each text contains the empty text, so this rule holds even for a message without a subject.
    empty_value["conditions"] = Json::array({{{"field", "subject"}, {"op", "contains"}, {"value", ""}}});
    empty_value["actions"] = Json::array({{{"action", "markRead"}}});
    ok("save_filters", {{"filters", Json::array({out_rule, stop, later})}});

    Json urgent{{"subject", "Re: URGENT"}};
    // The first rule is not for incoming mail and is passed over, the second matches "URGENT" in
    // spite of the case and gives its label, and its skipRest keeps the third from adding a flag.
    EXPECT_EQ(ok("evaluate_filters", {{"fields", urgent}}),
              Json::array({{{"action", "label"}, {"value", "label-2"}}}));
    // A missing target and a null one both mean incoming.
    EXPECT_EQ(ok("evaluate_filters", {{"fields", urgent}, {"target", nullptr}}),
              ok("evaluate_filters", {{"fields", urgent}, {"target", "incoming"}}));
    // Only the first rule has outgoing set, so the skipRest of the second plays no part.
    EXPECT_EQ(ok("evaluate_filters", {{"fields", urgent}, {"target", "outgoing"}}),
              Json::array({{{"action", "setPriority"}, {"value", "1"}}}));
    EXPECT_EQ(ok("evaluate_filters", {{"fields", Json::object()}}), Json::array());

    ok("save_filters", {{"filters", Json::array({empty_value})}});
    // An action stored without a value is answered with an empty one, so the front end always gets
    // both keys.
    EXPECT_EQ(ok("evaluate_filters", {{"fields", Json::object()}, {"target", "manual"}}),
              Json::array({{{"action", "markRead"}, {"value", ""}}}));

    EXPECT_THAT(refused("evaluate_filters", {{"fields", urgent}, {"target", "sideways"}}), HasSubstr("target"));
    EXPECT_THAT(refused("evaluate_filters", {{"target", "manual"}}), HasSubstr("fields"));
}

Json label(std::string id, std::string name = "Mine") {
    return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"color", "#000000"}};
}

// Takes the ids in the order of the list, because the label tests care about position as well as
// presence.
std::vector<std::string> ids(const Json& labels) {
    std::vector<std::string> out;
    for (const Json& l : labels) out.push_back(l["id"]);
    return out;
}

TEST_F(FilterCommands, LabelsArePaddedToTheFifteenSlots) {
    Json defaults = ok("get_labels");
    ASSERT_EQ(defaults.size(), 15u);
    EXPECT_EQ(defaults[0], (Json{{"id", "label-1"}, {"name", "Red"}, {"color", "#dc2626"}}));
    EXPECT_EQ(defaults[14], (Json{{"id", "label-15"}, {"name", "Crimson"}, {"color", "#9f1239"}}));
    // Asking for the labels fills in the defaults for the answer without writing them to the file.
    EXPECT_THAT(config_text(), ::testing::Not(HasSubstr("[[labels]]")));

    auto slots = [](std::initializer_list<int> numbers) {
        std::vector<std::string> out;
        for (int n : numbers) out.push_back("label-" + std::to_string(n));
        return out;
    };
    auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<Json> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(label("x" + std::to_string(i)));
    // Padding starts at the slot after the last given label: three labels are followed by the
    // defaults from label-4 on. A default whose id is already given is left out, so with label-9
    // among three the result is 3 + 11 = 14 labels. A list longer than fifteen is not cut.
    const struct {
        const char* name;
        Json given;
        std::vector<std::string> stored;
    } cases[] = {
        {"empty", Json::array(), slots({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
        {"three new ids", Json::array({label("a"), label("b"), label("c")}),
         with({"a", "b", "c"}, slots({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}))},
        {"a default id among them", Json::array({label("a"), label("b"), label("label-9")}),
         with({"a", "b", "label-9"}, slots({4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}))},
        {"twenty", Json(twenty), ids(Json(twenty))},
    };
    // The cases share one store, so each save must replace the whole list and not add to the one
    // before.
    for (const auto& c : cases) {
        EXPECT_EQ(ok("save_labels", {{"labels", c.given}}), nullptr) << c.name;
        EXPECT_EQ(ids(ok("get_labels")), c.stored) << c.name;
    }
    // The ids stay the same and only the names change, so this shows that saved labels win over
    // the defaults with the same id.
    Json renamed = defaults;
    for (Json& l : renamed) l["name"] = "Renamed";
    ok("save_labels", {{"labels", renamed}});
    EXPECT_EQ(ok("get_labels"), renamed);
    EXPECT_THAT(refused("save_labels", {{"labels", Json::array({{{"id", "a"}, {"name", "b"}}})}}),
                HasSubstr("missing field `color`"));
}

TEST_F(FilterCommands, MessageLabelsPersonalitiesAndTheInterval) {
    // The two rows give the store messages it can find as "acc:INBOX:1" and "acc:INBOX:2": the
    // folder's id, a colon and the number.
    const storage::MessageRecord rows[] = {row_for("acc:INBOX", 1, "Subject: one\r\n\r\n"),
                                           row_for("acc:INBOX", 2, "Subject: two\r\n\r\n")};
    store_rows(twin.state->storage, "acc", rows);
    // A label goes only on a message the store holds.
    for (const char* id : {"acc:INBOX:77", "acc:Elsewhere:1"})
        EXPECT_EQ(refused("set_message_label", {{"messageId", id}, {"labelId", "label-3"}}),
                  fmt::format("No stored message has the id \"{}\"", id));
    // The refused calls above must not have left an entry behind.
    EXPECT_EQ(ok("get_all_message_labels"), Json::object());
    ok("set_message_label", {{"messageId", "acc:INBOX:1"}, {"labelId", "label-3"}});
    // A message shows one label, so the second call replaces label-3 with label-5.
    ok("set_message_label", {{"messageId", "acc:INBOX:1"}, {"labelId", "label-5"}});
    // The spaces around the id are kept as given; only an id made of nothing but spaces counts as
    // none.
    ok("set_message_label", {{"messageId", "acc:INBOX:2"}, {"labelId", " label-2 "}});
    EXPECT_EQ(ok("get_all_message_labels"), (Json{{"acc:INBOX:1", "label-5"}, {"acc:INBOX:2", " label-2 "}}));
    // Null, a missing key, empty text and spaces all clear the label. Each case is taken by value
    // so that the message id can be added to it.
    for (Json clear : {Json{{"labelId", nullptr}}, Json::object(), Json{{"labelId", ""}}, Json{{"labelId", "   "}}}) {
        // A label is set again each time, so that every clearing has something to remove.
        ok("set_message_label", {{"messageId", "acc:INBOX:2"}, {"labelId", "label-1"}});
        clear["messageId"] = "acc:INBOX:2";
        ok("set_message_label", clear);
        EXPECT_EQ(ok("get_all_message_labels"), (Json{{"acc:INBOX:1", "label-5"}})) << clear;
    }
    // Clearing a message without a label still writes the file.
    std::filesystem::remove(twin.folders.config / "config.toml");
    // Message 9 is not in the store, yet clearing is accepted where setting a label would be
    // refused. The file was just removed, so finding message 1 in it shows that it was written
    // again from memory.
    ok("set_message_label", {{"messageId", "acc:INBOX:9"}});
    EXPECT_THAT(config_text(), HasSubstr("acc:INBOX:1"));
    EXPECT_THAT(refused("set_message_label", {{"messageId", "acc:INBOX:1"}, {"labelId", 3}}), HasSubstr("labelId"));

    {
        // The entries are put straight into the configuration, because the command only ever gives
        // a message one label. The block ends before the next command is invoked, so the guard is
        // gone by then.
        auto config = twin.state->storage.config.lock();
        ASSERT_TRUE(config.ok());
        config->get().config.message_labels["acc:INBOX:3"] = {"label-7", "label-8"};
        config->get().config.message_labels["acc:INBOX:4"] = {};
        config->get().config.message_personalities["acc:INBOX:3"] = "work";
    }
    Json labels = ok("get_all_message_labels");
    // Of several stored labels the first is answered, and a message with an empty list is left out
    // altogether.
    EXPECT_EQ(labels["acc:INBOX:3"], "label-7");
    EXPECT_FALSE(labels.contains("acc:INBOX:4"));
    EXPECT_EQ(ok("get_all_message_personalities"), (Json{{"acc:INBOX:3", "work"}}));

    EXPECT_EQ(ok("get_auto_reply_interval"), 1);
    // Zero and 400 days are both stored as they are, with no limit applied at either end.
    for (uint32_t days : {0u, 400u}) {
        EXPECT_EQ(ok("set_auto_reply_interval", {{"days", days}}), nullptr);
        EXPECT_EQ(ok("get_auto_reply_interval"), days);
    }
    EXPECT_THAT(config_text(), HasSubstr("auto_reply_interval_days = 400"));
    // A negative number, a fraction and a number in quotes are refused, and the interval must
    // still be 400 afterwards.
    for (Json bad : {Json(-1), Json(1.5), Json("2")})
        EXPECT_THAT(refused("set_auto_reply_interval", {{"days", bad}}), HasSubstr("days")) << bad;
    EXPECT_EQ(ok("get_auto_reply_interval"), 400);
}

}  // namespace
}  // namespace lw::test
