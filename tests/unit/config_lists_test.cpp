/*
 * Pins how the list settings (stationery, signatures, labels, filters, saved searches, link
 * history) and the spam model are read from TOML, written back as TOML and turned to and from
 * JSON. A test typically feeds a short text through parse_config_toml, compares the resulting
 * structs, then passes them through config_toml and reads that output again to show what survives
 * the trip. Error tests match part of the full message, key path included, so changed wording
 * breaks them. The tests share no state and do not depend on their order.
 */
#include "storage/config/app_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::storage::config {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// A parse error is recorded as a test failure together with its message, and defaults are returned
// so that the calling test still has a config to compare. Use it only for text that is expected to
// parse; the refusal tests call parse_config_toml themselves.
AppConfig read_lists(const std::string& text) {
    auto config = parse_config_toml(text);
    EXPECT_TRUE(config.ok()) << config.error().full();
    return config.ok() ? *config : AppConfig{};
}

// The lines written for one record: the text between `header` and the next blank line.
std::string written_section(const AppConfig& config, const std::string& header) {
    std::string text = *config_toml(config);
    size_t begin = text.find(header);
    // The header goes into the returned text, so a missing section shows up in the failed
    // comparison by name and not as an empty string.
    if (begin == std::string::npos) return "(no " + header + ")";
    size_t end = text.find("\n\n", begin);
    // The `+ 1` keeps the first of the two newlines, so expected texts end in a single "\n". The
    // last section of the output has no blank line after it and runs to the end. Sub-tables of a
    // record follow a blank line and are therefore cut off.
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
}

// Each record in the input carries little more than its required keys. What the structs hold
// beyond them comes from defaults, and the written text shows which of those defaults are spelled
// out in the file.
TEST(SettingsLists, MissingKeysTakeTheirDefaultsAndAreWrittenBack) {
    AppConfig config = read_lists(
        "[[stationery]]\nid = \"s\"\nname = \"Plain\"\n"
        "[[signatures.acc]]\nid = \"g\"\nname = \"Work\"\ncontent = \"--\"\n"
        "[[filters]]\nid = \"f\"\nname = \"Rule\"\n"
        "[[filters.actions]]\naction = \"markRead\"\n"
        "[[link_history]]\nurl = \"https://example.org/\"\nopenedAt = \"2026-01-02T03:04:05+00:00\"\n"
        "[spam_model]\nspamMessages = 4\n");

    ASSERT_EQ(config.stationery.size(), 1u);
    // The empty strings are defaults that get written, while the absent priority at the end stays
    // nullopt and has no line in the text below, because TOML has no null to stand for it.
    EXPECT_EQ(config.stationery[0], (Stationery{"s", "Plain", "", "", "", "", "", "", std::nullopt}));
    EXPECT_EQ(written_section(config, "[[stationery]]"),
              "[[stationery]]\nid = \"s\"\nname = \"Plain\"\nsubject = \"\"\nbody = \"\"\nbodyType = \"\"\n"
              "to = \"\"\ncc = \"\"\nbcc = \"\"\n");

    // Signatures are grouped by account, here under "acc". The two values the input leaves out
    // become `false` and Plaintext.
    EXPECT_EQ(config.signatures.at("acc"), (std::vector<Signature>{{"g", "Work", "--", false, SignatureFormat::Plaintext}}));

    ASSERT_EQ(config.filters.size(), 1u);
    const Filter& filter = config.filters[0];
    EXPECT_TRUE(filter.enabled);
    EXPECT_EQ(filter.match_type, "all");
    EXPECT_TRUE(filter.conditions.empty());
    // An action needs only its name; the missing value reads as an empty string.
    EXPECT_EQ(filter.actions, (std::vector<FilterAction>{{"markRead", ""}}));
    EXPECT_TRUE(filter.incoming);
    EXPECT_FALSE(filter.outgoing);
    EXPECT_TRUE(filter.manual);

    // Only the two keys that were given come back. The optional fields of a visit are left out
    // when absent, unlike the empty strings of stationery above.
    EXPECT_EQ(written_section(config, "[[link_history]]"),
              "[[link_history]]\nurl = \"https://example.org/\"\nopenedAt = \"2026-01-02T03:04:05+00:00\"\n");

    // Keys missing inside the table default one by one: spamMessages is 4, the other counter 0 and
    // both maps empty. A bare `[spam_model]` header equals a default model.
    EXPECT_EQ(config.spam_model, (SpamModel{{}, {}, 4, 0}));
    EXPECT_EQ(read_lists("[spam_model]\n").spam_model, SpamModel{});
    // Writing out the filled-in defaults and reading them again must give an equal config, so
    // defaults on the reading side and on the writing side have to agree.
    EXPECT_EQ(read_lists(*config_toml(config)), config);
}

TEST(SettingsLists, FiltersAreWrittenWithEveryKeyInOrder) {
    // Defaults and unknown keys: every key written, the unknown one dropped.
    AppConfig bare = read_lists("[[filters]]\nid = \"f\"\nname = \"n\"\npriority = 3\n");
    // Empty lists are written inline, at their own place between matchType and incoming. Once they
    // hold entries they move behind the plain values, as the second half of this test shows.
    EXPECT_EQ(written_section(bare, "[[filters]]"),
              "[[filters]]\nid = \"f\"\nname = \"n\"\nenabled = true\nmatchType = \"all\"\nconditions = []\n"
              "actions = []\nincoming = true\noutgoing = false\nmanual = true\n");
    // With conditions and actions, which TOML writes as tables after the
    // rule's own values, each with all its keys in order.
    AppConfig full = read_lists(
        "[[filters]]\nmanual = false\nid = \"f\"\nname = \"n\"\n"
        "[[filters.actions]]\naction = \"flag\"\n"
        "[[filters.conditions]]\nvalue = \"x\"\nop = \"contains\"\nfield = \"from\"\n");
    // written_section would stop at the blank line before the first sub-table, so this goes on
    // from header to header while they belong to the rule. The 11 is the length of "\n[[filters.",
    // counting the newline as one character. The first other header, or the end of the text,
    // closes the rule.
    auto rule_text = [](const AppConfig& config) {
        const std::string text = *config_toml(config);
        const size_t begin = text.find("[[filters]]");
        size_t end = begin;
        while ((end = text.find("\n[", end + 1)) != std::string::npos && text.compare(end, 11, "\n[[filters.") == 0) {
        }
        return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    };
    // The input has manual first, actions before conditions, and the condition's keys reversed.
    // The output follows the fixed order of the records instead, and the action gains its default
    // empty value.
    EXPECT_EQ(rule_text(full),
              "[[filters]]\nid = \"f\"\nname = \"n\"\nenabled = true\nmatchType = \"all\"\nincoming = true\n"
              "outgoing = false\nmanual = false\n\n[[filters.conditions]]\nfield = \"from\"\nop = \"contains\"\n"
              "value = \"x\"\n\n[[filters.actions]]\naction = \"flag\"\nvalue = \"\"\n");
    EXPECT_EQ(read_lists(*config_toml(full)), full);
    // The newline in front of `filters` makes sure the match starts a line and is not the tail of
    // a longer key. An empty list is written out, not omitted.
    EXPECT_THAT(*config_toml(AppConfig{}), HasSubstr("\nfilters = []\n"));
    EXPECT_TRUE(read_lists("").filters.empty());
}

// One wrong value refuses the whole text; no entry is skipped or repaired. The cases cover missing
// required keys, wrong types, numbers out of range, unknown variants and a repeated key.
TEST(SettingsLists, RefusesBrokenEntries) {
    struct Case {
        std::string text;
        // A part of the full message, not all of it. The repeated hamMessages case asks only for
        // the key's name and leaves the rest of the wording open.
        std::string error;
    };
    // An u8 ends at 255, so 256 is the first value refused above and -1 the first below. Variant
    // names are case-sensitive: `html` is listed as allowed, yet `HTML` is unknown. Paths count
    // entries from zero, as in `filters[0].conditions[0]`.
    const Case cases[] = {
        {"[[stationery]]\nid = \"s\"\n", "missing field `name` for key `stationery[0]`"},
        {"[[stationery]]\nid = \"s\"\nname = \"n\"\npriority = 256\n", "invalid value: integer `256`, expected u8"},
        {"[[stationery]]\nid = \"s\"\nname = \"n\"\npriority = -1\n", "expected u8"},
        {"[[signatures.acc]]\nid = \"g\"\nname = \"n\"\n", "missing field `content` for key `signatures.acc[0]`"},
        {"[[signatures.acc]]\nid = \"g\"\nname = \"n\"\ncontent = \"\"\nformat = \"rtf\"\n",
         "unknown variant `rtf`, expected one of `plaintext`, `markdown`, `html` for key `signatures.acc[0].format`"},
        {"[[signatures.acc]]\nid = \"g\"\nname = \"n\"\ncontent = \"\"\nformat = \"HTML\"\n", "unknown variant `HTML`"},
        {"signatures = { acc = \"g\" }\n", "invalid type: string \"g\", expected a sequence for key `signatures.acc`"},
        {"[[labels]]\nid = \"l\"\nname = \"n\"\n", "missing field `color`"},
        {"[[labels]]\nid = \"l\"\nname = 5\ncolor = \"#fff\"\n", "invalid type: integer `5`, expected a string"},
        {"[[filters]]\nid = \"f\"\nname = \"n\"\nenabled = \"yes\"\n", "expected a boolean for key `filters[0].enabled`"},
        {"[[filters]]\nid = \"f\"\nname = \"n\"\n[[filters.conditions]]\nfield = \"from\"\nop = \"contains\"\n",
         "missing field `value` for key `filters[0].conditions[0]`"},
        {"[[link_history]]\nurl = \"u\"\n", "missing field `openedAt`"},
        {"link_history = [\"https://example.org\"]\n", "invalid type: string \"https://example.org\", expected struct LinkVisit"},
        {"link_history = [1979-05-27T07:32:00Z]\n", "invalid type: datetime `1979-05-27T07:32:00Z`"},
        {"[[saved_searches]]\nname = \"n\"\n", "missing field `id`"},
        {"[spam_model.spamCounts]\nfree = -1\n", "expected u32 for key `spam_model.spamCounts.free`"},
        {"[spam_model]\nhamMessages = 1\nhamMessages = 2\n", "hamMessages"},
        {"stationery = {}\n", "invalid type: a map, expected a sequence for key `stationery`"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_toml(c.text);
        // ASSERT and not EXPECT, since error() is read on the next line and needs a failed result.
        // The text is printed to tell which case was accepted.
        ASSERT_FALSE(config.ok()) << c.text;
        EXPECT_THAT(config.error().full(), HasSubstr(c.error)) << c.text;
    }
}

// A record may also be given as an array, its values matched to fields by position. Surplus
// elements are ignored, and trailing fields that have defaults may be left off.
TEST(SettingsLists, PositionalEntriesFillFieldsInOrder) {
    AppConfig config = read_lists(
        "labels = [[\"label-1\", \"Red\", \"#dc2626\", \"ignored\"]]\n"
        "stationery = [[\"s\", \"n\", \"Hello\", \"\", \"markdown\", \"a@b.c\", \"\", \"\", 3]]\n"
        "filters = [[\"f\", \"n\", false, \"any\", [[\"from\", \"is\", \"x\"]], [[\"move\"]]]]\n");
    EXPECT_EQ(config.labels, (std::vector<Label>{{"label-1", "Red", "#dc2626"}}));
    EXPECT_EQ(config.stationery[0].priority, 3);
    EXPECT_EQ(config.stationery[0].to, "a@b.c");
    const Filter& filter = config.filters[0];
    EXPECT_FALSE(filter.enabled);
    EXPECT_EQ(filter.match_type, "any");
    EXPECT_EQ(filter.conditions, (std::vector<FilterCondition>{{"from", "is", "x"}}));
    // The inner arrays are positional as well: `["move"]` supplies the action and leaves the value
    // at its default.
    EXPECT_EQ(filter.actions, (std::vector<FilterAction>{{"move", ""}}));
    // The filter array stops after six of nine values, so the last three flags fall back to their
    // defaults.
    EXPECT_TRUE(filter.incoming);

    // An array that ends before a required value names the record's length.
    struct Short {
        const char* text;
        const char* error;
    };
    // The first number is how many elements were given, the second the record's full field count,
    // optional ones included. `["f"]` therefore reports 1 against 9 although only the name is
    // still required. The path leads to the innermost record that is too short, not to the filter
    // around it.
    const Short cut_short[] = {
        {"labels = [[\"label-1\", \"Red\"]]\n",
         "invalid length 2, expected struct Label with 3 elements for key `labels[0]`"},
        {"filters = [[\"f\"]]\n", "invalid length 1, expected struct Filter with 9 elements for key `filters[0]`"},
        {"filters = [[]]\n", "invalid length 0, expected struct Filter with 9 elements for key `filters[0]`"},
        {"filters = [[\"f\", \"n\", true, \"all\", [[\"from\", \"is\"]]]]\n",
         "invalid length 2, expected struct FilterCondition with 3 elements for key `filters[0].conditions[0]`"},
        {"filters = [[\"f\", \"n\", true, \"all\", [], [[]]]]\n",
         "invalid length 0, expected struct FilterAction with 2 elements for key `filters[0].actions[0]`"},
        // a table still names the key it lacks
        {"[[filters]]\nid = \"f\"\nname = \"n\"\nactions = [{ value = \"x\" }]\n",
         "missing field `action` for key `filters[0].actions[0]`"},
    };
    for (const Short& c : cut_short) {
        auto config = parse_config_toml(c.text);
        ASSERT_FALSE(config.ok()) << c.text;
        EXPECT_THAT(config.error().full(), HasSubstr(c.error)) << c.text;
    }
}

// The search filters are free-form JSON, which may hold nulls, and TOML cannot. Null members are
// dropped on writing, so what is read back equals the original without `body` and `mailboxIds`.
TEST(SettingsLists, SavedSearchFiltersAreKeptWithoutTheirNulls) {
    AppConfig config;
    config.saved_searches.push_back({"id-1", "From Bob", "invoice", json::parse(R"({
        "accountIds": ["a1", "a2"], "body": null, "from": "bob", "hasAttachment": true, "mailboxIds": null
    })")});
    // Here the filters as a whole are null, which must come back as null and not as an empty
    // object.
    config.saved_searches.push_back({"id-2", "No filters", "", nullptr});

    std::string text = *config_toml(config);
    EXPECT_THAT(text, HasSubstr("[saved_searches.filters]\naccountIds = [\n    \"a1\",\n    \"a2\",\n]\n"
                                "from = \"bob\"\nhasAttachment = true\n"));
    AppConfig back = read_lists(text);
    ASSERT_EQ(back.saved_searches.size(), 2u);
    // ordered_json compares members in sequence, so this also checks that the remaining keys kept
    // their order.
    EXPECT_EQ(back.saved_searches[0].filters,
              json::parse(R"({"accountIds": ["a1", "a2"], "from": "bob", "hasAttachment": true})"));
    EXPECT_TRUE(back.saved_searches[1].filters.is_null());
    EXPECT_EQ(back.saved_searches[1].query, "");
}

TEST(SettingsLists, ListsAreKeptAsStored) {
    AppConfig config = read_lists(
        "[[labels]]\nid = \"a\"\nname = \"A\"\ncolor = \"#000\"\n"
        "[[labels]]\nid = \"a\"\nname = \"Again\"\ncolor = \"#111\"\n"
        "[[labels]]\nid = \"label-3\"\nname = \"C\"\ncolor = \"#222\"\n");
    // Neither filled up to fifteen nor checked for repeated ids.
    ASSERT_EQ(config.labels.size(), 3u);
    // Both entries with id "a" survive with their own names; a later one neither replaces nor
    // merges with an earlier one.
    EXPECT_EQ(config.labels[1].name, "Again");
    EXPECT_EQ(read_lists(*config_toml(config)).labels, config.labels);
}

TEST(SettingsLists, JsonFormsUseTheStoredKeys) {
    Filter filter{"f", "Rule", true, "any", {{"from", "contains", "x"}}, {{"label", "label-1"}}, true, false, true};
    // Comparing the dumped text fixes the key names, such as matchType for match_type, and also
    // their order, which a comparison of parsed values would show less plainly.
    EXPECT_EQ(json(filter).dump(),
              R"({"id":"f","name":"Rule","enabled":true,"matchType":"any",)"
              R"("conditions":[{"field":"from","op":"contains","value":"x"}],)"
              R"("actions":[{"action":"label","value":"label-1"}],"incoming":true,"outgoing":false,"manual":true})");
    EXPECT_EQ(json(Signature{"g", "n", "c", true, SignatureFormat::Markdown}).dump(),
              R"({"id":"g","name":"n","content":"c","isDefault":true,"format":"markdown"})");
    // The absent third field leaves no key behind, not even a null.
    EXPECT_EQ(json(LinkVisit{"u", "m", std::nullopt, "t"}).dump(), R"({"url":"u","messageId":"m","openedAt":"t"})");

    auto filters = filters_from_json(json::array({json(filter)}));
    ASSERT_TRUE(filters.ok()) << filters.error().full();
    EXPECT_EQ(*filters, std::vector<Filter>{filter});

    auto visit = link_visit_from_json(json::parse(R"({"url":"u","messageId":null,"openedAt":"t","x":1})"));
    ASSERT_TRUE(visit.ok());
    // A null messageId reads the same as a missing one, and the unknown key `x` is ignored.
    EXPECT_EQ(*visit, (LinkVisit{"u", std::nullopt, std::nullopt, "t"}));

    auto stationery = stationery_from_json(json::parse(R"([{"id":"s","name":"n","priority":255}])"));
    ASSERT_TRUE(stationery.ok());
    // 255 is the largest priority that fits, the counterpart of the 256 refused from TOML.
    EXPECT_EQ((*stationery)[0].priority, 255);

    // Generic because each reader returns a result of its own type. "(read)" stands in for an
    // error when a bad value was accepted, so the match below fails with a readable text.
    auto error_of = [](const auto& result) { return result.ok() ? std::string("(read)") : result.error().full(); };
    struct Case {
        std::string error;
        std::string expected;
    };
    // These readers get a bare list, so paths start at the index, `[0].name`, with no key in
    // front. The largest unsigned 64-bit number must be reported with its own digits and not
    // wrapped to a negative one.
    const Case cases[] = {
        {error_of(labels_from_json(json::object())), "expected a sequence"},
        {error_of(labels_from_json(json::parse(R"([{"id":"l","name":null,"color":"#fff"}])"))),
         "invalid type: null, expected a string for key `[0].name`"},
        {error_of(signatures_from_json(json::parse(R"([{"id":"g","name":"n","content":"","format":"rtf"}])"))),
         "unknown variant `rtf`"},
        {error_of(stationery_from_json(json::parse(R"([{"id":"s","name":"n","priority":1.5}])"))),
         "invalid type: floating point `1.5`, expected u8"},
        {error_of(stationery_from_json(json::parse(R"([{"id":"s","name":"n","priority":18446744073709551615}])"))),
         "invalid value: integer `18446744073709551615`, expected u8"},
        {error_of(saved_search_from_json(json::parse(R"({"id":"s"})"))), "missing field `name`"},
    };
    for (const auto& c : cases) EXPECT_THAT(c.error, HasSubstr(c.expected));
}

}  // namespace
}  // namespace lw::storage::config
