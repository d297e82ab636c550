// Commands declared with records of their arguments and answers: the
// arguments are read as the hand-written readers read them (the same
// refusals, word for word), the answer is the record's JSON by its table, and
// the front end's TypeScript is printed from the same tables.
#include "headless_app.hpp"
#include "ipc/command_table.hpp"
#include "storage/config/record_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lw::ipc_probe {

enum class Colour { Red, DeepBlue };

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};

struct Drawing {
    std::string title;
    std::optional<std::string> note;
    std::vector<Point> points;
    Colour colour = Colour::Red;
    std::optional<uint32_t> width;
    std::vector<std::string> warnings;
};

struct DrawArgs {
    std::string account_id;
    std::optional<uint32_t> limit;
    bool all = false;
    std::vector<std::string> tags;
};

}  // namespace lw::ipc_probe

namespace lw::storage::config {

template <>
inline constexpr EnumNames<ipc_probe::Colour, 2> names_of<ipc_probe::Colour>{
    "Colour", {{{ipc_probe::Colour::Red, "red"}, {ipc_probe::Colour::DeepBlue, "deepBlue"}}}};
template <>
inline constexpr auto fields_of<ipc_probe::Point> =
    record("Point", required("x", &ipc_probe::Point::x), required("y", &ipc_probe::Point::y));
template <>
inline constexpr auto fields_of<ipc_probe::Drawing> = record("Drawing",
    required("title", &ipc_probe::Drawing::title),
    optional("note", &ipc_probe::Drawing::note),
    defaulted("points", &ipc_probe::Drawing::points),
    defaulted("colour", &ipc_probe::Drawing::colour),
    optional("width", &ipc_probe::Drawing::width).omitted_when_empty(),
    defaulted("warnings", &ipc_probe::Drawing::warnings).omitted_when_empty());
template <>
inline constexpr auto fields_of<ipc_probe::DrawArgs> = record("DrawArgs",
    required("accountId", &ipc_probe::DrawArgs::account_id),
    optional("limit", &ipc_probe::DrawArgs::limit),
    defaulted("all", &ipc_probe::DrawArgs::all),
    defaulted("tags", &ipc_probe::DrawArgs::tags));

}  // namespace lw::storage::config

namespace lw::ipc_probe {
namespace {

runtime::Task<Result<Drawing>> typed_draw(const ipc::Call&, DrawArgs args) {
    Drawing out;
    out.title = args.account_id;
    if (args.limit) out.width = *args.limit;
    out.colour = args.all ? Colour::DeepBlue : Colour::Red;
    out.warnings = args.tags;
    co_return out;
}

// The same command as a body reading its arguments by hand.
runtime::Task<Result<Json>> untyped_draw(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(std::optional<uint32_t> limit, call.optional_arg<uint32_t>("limit"));
    LW_CO_TRY(std::optional<bool> all, call.optional_arg<bool>("all"));
    LW_CO_TRY(std::optional<std::vector<std::string>> tags, call.optional_arg<std::vector<std::string>>("tags"));
    co_return Json{{"title", account_id}, {"limit", limit.value_or(0)}, {"all", all.value_or(false)},
                   {"tags", tags ? tags->size() : 0}};
}

TEST(TypedCommands, ArgumentsAreRefusedInTheWordsOfTheHandWrittenReaders) {
    test::HeadlessApp app;
    ipc::CommandTable table;
    table.add("draw", typed_draw);
    table.add("draw_by_hand", untyped_draw);
    const char* const calls[] = {
        R"({})",
        R"({"limit": 3})",
        R"({"accountId": 7})",
        R"({"accountId": "a", "limit": -1})",
        R"({"accountId": "a", "limit": "3"})",
        R"({"accountId": "a", "limit": 4294967296})",
        R"({"accountId": "a", "all": 1})",
        R"({"accountId": "a", "tags": "x"})",
        R"({"accountId": "a", "tags": ["x", 2]})",
    };
    for (const char* args : calls) {
        SCOPED_TRACE(args);
        auto typed = table.call(app, "draw", Json::parse(args));
        auto by_hand = table.call(app, "draw_by_hand", Json::parse(args));
        ASSERT_FALSE(typed.ok());
        ASSERT_FALSE(by_hand.ok());
        std::string expected = by_hand.error().full();
        const std::string hand_name = "draw_by_hand";
        for (size_t at; (at = expected.find(hand_name)) != std::string::npos;) expected.replace(at, hand_name.size(), "draw");
        EXPECT_EQ(typed.error().full(), expected);
    }
    // Absent and null optional arguments are no value; a defaulted one keeps its default.
    for (const char* args : {R"({"accountId": "a"})", R"({"accountId": "a", "limit": null, "all": null})"}) {
        auto answer = table.call(app, "draw", Json::parse(args));
        ASSERT_TRUE(answer.ok()) << answer.error().full();
        EXPECT_EQ(answer->dump(), R"({"title":"a","note":null,"points":[],"colour":"red"})") << args;
    }
}

TEST(TypedCommands, AnAnswerIsItsRecordsJsonAndTheFrontEndReadsTheSameShape) {
    test::HeadlessApp app;
    ipc::CommandTable table;
    table.add("draw", typed_draw);
    auto answer = table.call(app, "draw", Json::parse(R"({"accountId": "a", "limit": 9, "all": true, "tags": ["t"]})"));
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ(answer->dump(), R"({"title":"a","note":null,"points":[],"colour":"deepBlue","width":9,"warnings":["t"]})");

    ipc::Contract contract;
    const auto signatures = table.signatures(contract);
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(signatures.at("draw").args,
              "{ accountId: string; limit?: number | null; all?: boolean; tags?: string[] }");
    EXPECT_EQ(signatures.at("draw").result, "Drawing");
    EXPECT_EQ(contract.declarations().at("Drawing"),
              "export interface Drawing {\n"
              "  title: string;\n"
              "  note: string | null;\n"
              "  points: Point[];\n"
              "  colour: Colour;\n"
              "  width?: number;\n"
              "  warnings?: string[];\n"
              "}\n");
    EXPECT_EQ(contract.declarations().at("Colour"), "export type Colour = 'red' | 'deepBlue';\n");
    EXPECT_EQ(contract.declarations().at("Point"), "export interface Point {\n  x: number;\n  y: number;\n}\n");
    EXPECT_TRUE(contract.clashes().empty());
    EXPECT_TRUE(table.untyped().empty());
}

// An answer is given up on its way to the page: its texts (a message's
// bodies) move into the JSON instead of being copied, and the JSON is the
// same as that of a record only looked at.
TEST(TypedCommands, ARecordGivenUpMovesItsTextsIntoTheSameJson) {
    const std::string body(64 * 1024, 'b');
    const Drawing kept{"title", body, {{1, 2}}, Colour::DeepBlue, 3u, {"warned"}};
    Drawing given = kept;
    const Json looked_at = storage::config::json_with_nulls(kept);
    const Json taken = storage::config::json_with_nulls(std::move(given));
    EXPECT_EQ(taken.dump(), looked_at.dump());
    EXPECT_EQ(kept.note, body);
    EXPECT_TRUE(given.note && given.note->empty()) << "the text was copied, not moved";
}

// A record the body reads itself, described as its reader takes it.
struct RedrawArgs {
    ipc::JsonOf<std::vector<ipc::InputOf<Drawing>>> drawings;
};

}  // namespace
}  // namespace lw::ipc_probe

namespace lw::storage::config {
template <>
inline constexpr auto fields_of<ipc_probe::RedrawArgs> =
    record("RedrawArgs", required("drawings", &ipc_probe::RedrawArgs::drawings));
}  // namespace lw::storage::config

namespace lw::ipc_probe {
namespace {

runtime::Task<Result<std::vector<Drawing>>> typed_redraw(const ipc::Call&, RedrawArgs args) {
    co_return std::vector<Drawing>(args.drawings.value.size());
}

TEST(TypedCommands, ARecordTheBodyReadsItselfIsDeclaredAsItsReaderTakesIt) {
    test::HeadlessApp app;
    ipc::CommandTable table;
    table.add("redraw", typed_redraw);
    // The JSON reaches the body as it was sent.
    auto answer = table.call(app, "redraw", Json::parse(R"({"drawings": [{"title": "t"}]})"));
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ(answer->size(), 1u);

    ipc::Contract contract;
    const auto signatures = table.signatures(contract);
    EXPECT_EQ(signatures.at("redraw").args, "{ drawings: DrawingInput[] }");
    EXPECT_EQ(signatures.at("redraw").result, "Drawing[]");
    // Required fields stay required, defaulted ones may be left out, optional
    // ones left out or null, records inside in their input form too; the
    // answer form beside it is unchanged.
    EXPECT_EQ(contract.declarations().at("DrawingInput"),
              "export interface DrawingInput {\n"
              "  title: string;\n"
              "  note?: string | null;\n"
              "  points?: PointInput[];\n"
              "  colour?: Colour;\n"
              "  width?: number | null;\n"
              "  warnings?: string[];\n"
              "}\n");
    EXPECT_EQ(contract.declarations().at("PointInput"), "export interface PointInput {\n  x: number;\n  y: number;\n}\n");
    EXPECT_TRUE(contract.declarations().at("Drawing").starts_with("export interface Drawing {\n  title: string;\n  note: string | null;\n"));
    EXPECT_TRUE(contract.clashes().empty());
}

}  // namespace
}  // namespace lw::ipc_probe
