/*
 * Checks which windows may ask for which operations, how pages and their security policy are
 * served, the language catalogs, and how named commands reach their replies. Several tests run a
 * table of inputs against an object they build themselves. The asset tests first go through a
 * server over an in-memory source, then look at the files embedded in the program. The command
 * tests send an invocation through the table to a reply, whose promise brings the answer back to
 * the waiting test.
 */
#include "context/app_context.hpp"
#include "context/asset_server.hpp"
#include "headless_app.hpp"
#include "ipc/command_table.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>

namespace lw {
namespace {

TEST(WindowPatterns, MatchWholeLabels) {
    const context::Capability capability = context::default_capability();
    // A star also matches nothing, so `message-` is covered, but `message` lacks the dash and is
    // not. `mainx` and `xmain` show that a pattern must fit from the first character to the last,
    // and `search-2` that a label without a star has no numbered variants.
    const std::pair<const char*, bool> cases[] = {
        {"main", true},          {"compose", true},       {"compose-2", true},        {"compose-17", true},
        {"settings", true},      {"search", true},        {"message-acct1_INBOX_Sub_42", true},
        {"source-x", true},      {"message-", true},      {"mainx", false},           {"composer", false},
        {"xmain", false},        {"message", false},      {"search-2", false},        {"", false},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(capability.covers_window(label), expected) << label;
    // With several stars the pieces are found in order: a, then xx, b, yy and the closing c. The
    // second text has no c at its end, so the last piece finds no place.
    EXPECT_TRUE(context::label_matches("a*b*c", "axxbyyc"));
    EXPECT_FALSE(context::label_matches("a*b*c", "axxbyy"));
}

TEST(DefaultCapability, GrantsTheFrontEndsOperationsAndNothingElse) {
    const context::AppContext app = context::build_context();
    // The number is pinned so that granting or dropping an operation fails here until this line is
    // changed as well.
    EXPECT_EQ(context::default_capability().operations.size(), 99u);
    // A request needs both a covered window and a granted operation: `window close` is allowed for
    // compose-3 but refused for mainx, whose label fits no pattern.
    const std::tuple<const char*, const char*, const char*, bool> cases[] = {
        {"compose-3", "window", "close", true},      {"compose-3", "window", "destroy", true},
        {"compose-3", "window", "set_title", true},  {"main", "event", "listen", true},
        {"main", "dialog", "open", true},            {"settings", "app", "version", true},
        {"main", "window", "set_focus", false},      {"main", "window", "show", false},
        {"main", "webview", "create_webview_window", false},
        {"main", "notification", "notify", false},   {"main", "opener", "open_url", false},
        {"main", "window-state", "save_window_state", false},
        {"mainx", "window", "close", false},
    };
    for (const auto& [label, family, operation, expected] : cases)
        EXPECT_EQ(app.allows(label, family, operation), expected) << label << " " << family << "|" << operation;
}

TEST(Context, DescribesTheProgramAndItsMainWindow) {
    const context::AppContext app = context::build_context();
    EXPECT_EQ(app.identity.product_name, "Larkwhistle");
    EXPECT_EQ(app.identity.version, "1.0.1");
    // Just the ending is compared, so the part before it may change without touching this test.
    EXPECT_TRUE(app.identity.identifier.ends_with(".larkwhistle"));
    // Stops the test here if the count is wrong, since the next line reads the first element
    // without a bounds check.
    ASSERT_EQ(app.windows.size(), 1u);
    const context::WindowConfig& main = app.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "Larkwhistle");
    EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1200, 800));
    EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(std::optional(800), std::optional(600)));
    // A pinned length makes an edit to the policy show up even where no test looks for the changed
    // words.
    EXPECT_EQ(app.content_security_policy.size(), 228u);
    // A filter's sound reaches the page as a data: URL; no other media source is admitted.
    EXPECT_NE(app.content_security_policy.find("; media-src data:;"), std::string::npos);
}

// Stands in for the embedded files with a map the test fills, so the server's choice of file can
// be checked against known contents.
class MapSource : public context::AssetSource {
public:
    // The transparent comparison lets `find` take a string_view without building a string for the
    // lookup.
    std::map<std::string, std::string, std::less<>> files;
    std::optional<std::string> read(std::string_view key) const override {
        auto it = files.find(key);
        // No value means there is no such file, which stays distinct from a file that is empty.
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
};

TEST(AssetServer, AnswersEveryRouteWithTheEntryPageUnderThePolicy) {
    auto source = std::make_shared<MapSource>();
    source->files = {{"/index.html", "<!doctype html><title>L</title>"},
                     {"/settings/index.html", "<!doctype html><p>nested"},
                     {"/about.html", "<!doctype html><p>about"},
                     {"/assets/index-DB_vl-HD.css", "body{}"},
                     {"/assets/index-Cv8X6rlk.js", "export {}"},
                     {"/icon.png", "\x89PNG\r\n"}};
    // The last argument holds script hashes; they have to turn up at the end of script-src in the
    // policy served with the pages.
    context::AssetServer server(source, std::string(context::kContentSecurityPolicy), {"'sha256-AAA='"});
    const std::string policy =
        "default-src 'self' openlink: http://openlink.localhost; connect-src 'self' ipc: http://ipc.localhost; "
        "img-src 'self' data: imgproxy: http://imgproxy.localhost; media-src data:; style-src 'self' 'unsafe-inline'; "
        "script-src 'self' 'sha256-AAA='";
    struct Case {
        const char* path;
        const char* body_start;
        const char* mime;
        bool has_policy;
    };
    // Routes without a file of their own, such as /compose, get the entry page. The query is left
    // out of the lookup, %61 is decoded to a, /about finds about.html and /settings/ finds the
    // index inside that folder. HTML answers carry the policy; styles, scripts and images carry an
    // empty one.
    const Case cases[] = {
        {"/", "<!doctype html><title>", "text/html", true},
        {"", "<!doctype html><title>", "text/html", true},
        {"/compose?standalone=true", "<!doctype html><title>", "text/html", true},
        {"/message/view?standalone=true&id=a:b", "<!doctype html><title>", "text/html", true},
        {"/settings/", "<!doctype html><p>nested", "text/html", true},
        {"/about", "<!doctype html><p>about", "text/html", true},
        {"/%61bout", "<!doctype html><p>about", "text/html", true},
        {"/assets/index-DB_vl-HD.css", "body{}", "text/css", false},
        {"/assets/index-Cv8X6rlk.js?v=1", "export", "text/javascript", false},
        {"/icon.png", "\x89PNG", "image/png", false},
    };
    for (const Case& c : cases) {
        context::ServedAsset served = server.serve(c.path);
        EXPECT_EQ(served.status, 200) << c.path;
        EXPECT_TRUE(served.body.starts_with(c.body_start)) << c.path;
        EXPECT_EQ(served.mime_type, c.mime) << c.path;
        EXPECT_EQ(served.content_security_policy, c.has_policy ? policy : "") << c.path;
    }
}

TEST(AssetServer, HashesThePagesOwnInlineScriptsIntoScriptSrcOnly) {
    // Four elements, two of which count: the script with a src has no text of its own to hash and
    // the style is not a script. The upper-case SCRIPT must be found too, as HTML tag names ignore
    // case.
    const std::string html =
        "<html><head><script>one()</script><script type=\"module\" src=\"/a.js\"></script>"
        "<style>p{}</style><SCRIPT>two()</SCRIPT></head></html>";
    EXPECT_EQ(context::inline_script_hashes(html),
              (std::vector<std::string>{context::csp_hash("one()"), context::csp_hash("two()")}));
    // The hash of an empty text, as every browser computes it.
    EXPECT_EQ(context::csp_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // A policy without script-src gets one added at the end, starting with 'self', so that the
    // page's own script files still load beside the hashed ones.
    EXPECT_EQ(context::complete_policy("default-src 'self'; style-src 'unsafe-inline'", {"'sha256-x'"}),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'self' 'sha256-x'");
    // An existing script-src is extended where it stands, hashes in the order given, and the
    // uneven spacing around the separators is evened out.
    EXPECT_EQ(context::complete_policy(" script-src 'self' ;img-src data:", {"'sha256-x'", "'sha256-y'"}),
              "script-src 'self' 'sha256-x' 'sha256-y'; img-src data:");
}

TEST(EmbeddedAssets, HoldTheBuiltFrontEndCompressed) {
    auto table = context::embedded_assets();
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(table.empty());
    for (const context::EmbeddedAsset& asset : table) {
        // The stored plain size goes in with the compressed bytes, and the result has to come out
        // at exactly that length.
        auto plain = context::brotli_decompress(asset.data, asset.size, asset.plain_size);
        ASSERT_TRUE(plain) << asset.key;
        EXPECT_EQ(plain->size(), asset.plain_size) << asset.key;
        EXPECT_TRUE(asset.key.starts_with("/")) << asset.key;
    }
    context::EmbeddedAssets assets;
    auto index = assets.read("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<title>Larkwhistle</title>"), std::string::npos);
    EXPECT_NE(index->find("id=\"app\""), std::string::npos);
    // The built entry page has no inline scripts, so its policy needs no hashes.
    EXPECT_TRUE(context::inline_script_hashes(*index).empty());
    auto icon = assets.read("/icon.png");
    ASSERT_TRUE(icon);
    EXPECT_TRUE(icon->starts_with("\x89PNG"));
    // Seven bytes that are not a Brotli stream have to give no result rather than a partial or
    // garbled text.
    EXPECT_FALSE(context::brotli_decompress(reinterpret_cast<const unsigned char*>("rubbish"), 7, 7));
}

TEST(LocaleCatalogs, NineLanguagesWithTheSameMenuKeys) {
    auto catalogs = context::locale_catalogs();
    std::vector<std::string_view> codes;
    for (const auto& [code, text] : catalogs) codes.push_back(code);
    // The order of the languages is part of the check, not just the set.
    EXPECT_EQ(codes, (std::vector<std::string_view>{"en", "es", "fr", "de", "pt-BR", "it", "nl", "el", "ja"}));
    std::vector<std::string> english_keys;
    for (const auto& [code, text] : catalogs) {
        // Parsing throws on malformed JSON, which fails the test. The ordered type keeps the keys
        // as the file has them, so the comparison below also demands the same order in each
        // language.
        nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
        ASSERT_TRUE(document["menu"].is_object()) << code;
        std::vector<std::string> keys;
        for (const auto& [key, value] : document["menu"].items()) {
            keys.push_back(key);
            EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << code << " " << key;
        }
        EXPECT_EQ(keys.size(), 66u) << code;
        // English is first in the list checked above, so its keys are already stored when the
        // other languages are compared with them.
        if (code == "en") {
            english_keys = keys;
            EXPECT_EQ(document["menu"]["quit"], "Quit Larkwhistle");
            EXPECT_EQ(document["menu"]["importMailbox"], "Import Mailbox\u2026");
            EXPECT_EQ(document["menu"]["license"], "Licence");
        } else {
            EXPECT_EQ(keys, english_keys) << code;
        }
    }
}

// A reply that hands its one answer to a future.
class FutureReply : public Reply {
public:
    // The flag is true for a resolved call and false for a rejected one. A promise can be set
    // once; a second answer would throw std::future_error.
    std::promise<std::pair<bool, Json>> promise;
    void resolve(Json value) override { promise.set_value({true, std::move(value)}); }
    void reject(std::string text) override { promise.set_value({false, Json(std::move(text))}); }
};

TEST(CommandTable, RunsBodiesAndAnswersWithResultsOrErrorTexts) {
    test::HeadlessApp app;
    ipc::CommandTable table;
    table.add("sync_account", [](const ipc::Call& call) -> runtime::Task<Result<Json>> {
        LW_CO_TRY(std::string id, call.arg<std::string>("accountId"));
        // A missing limit and a null one both read as no value, and the answer then holds null.
        LW_CO_TRY(std::optional<int> limit, call.optional_arg<int>("limit"));
        co_return Json{{"id", id}, {"limit", limit ? Json(*limit) : Json()}};
    });
    table.add("broken", [](const ipc::Call&) -> runtime::Task<Result<Json>> {
        // The context goes in front of the cause, giving "Failed to create mailbox on server:
        // connection refused".
        co_return Error("connection refused").context("Failed to create mailbox on server");
    });
    table.add("throws", [](const ipc::Call&) -> runtime::Task<Result<Json>> {
        // The co_return below is not reached, but it makes this lambda a coroutine. Without it the
        // exception would leave the plain call instead of arising inside the task.
        throw std::runtime_error("bug");
        co_return Json();
    });
    // An immediate command returns its result directly, with no task around it, yet answers
    // through the same kind of reply.
    table.add_immediate("render_markdown", [](const ipc::Call& call) -> Result<Json> {
        auto text = call.arg<std::string>("markdown");
        if (!text.ok()) return std::move(text).error();
        return Json("<p>" + *text + "</p>");
    });
    struct Case {
        std::string command;
        Json args;
        bool ok;
        Json answer;
    };
    // Unknown arguments such as `extra` are ignored. For `throws` the caller gets a general text
    // with the command's name, and the exception's own message, "bug", stays out of it.
    const Case cases[] = {
        {"sync_account", {{"accountId", "a1"}, {"extra", 1}}, true, {{"id", "a1"}, {"limit", nullptr}}},
        {"sync_account", {{"accountId", "a1"}, {"limit", nullptr}}, true, {{"id", "a1"}, {"limit", nullptr}}},
        {"sync_account", {{"accountId", "a1"}, {"limit", 5}}, true, {{"id", "a1"}, {"limit", 5}}},
        {"sync_account", Json::object(), false,
         "invalid args `accountId` for command `sync_account`: command sync_account missing required key accountId"},
        {"broken", Json::object(), false, "Failed to create mailbox on server: connection refused"},
        {"throws", Json::object(), false, "Command throws failed with an internal error"},
        {"render_markdown", {{"markdown", "hi"}}, true, "<p>hi</p>"},
    };
    for (const Case& c : cases) {
        // Made anew in each round, because a promise that has been set cannot be used again.
        auto reply = std::make_shared<FutureReply>();
        auto answered = reply->promise.get_future();
        // The return value says that a command of this name was found; the outcome, even a
        // failure, comes through the reply.
        ASSERT_TRUE(table.dispatch(app, Invocation{c.command, c.args, "main", reply})) << c.command;
        // Blocks until the reply is used, so a command that gave no answer would hang the test
        // here rather than fail it.
        auto [ok, answer] = answered.get();
        EXPECT_EQ(ok, c.ok) << c.command;
        EXPECT_EQ(answer, c.answer) << c.command;
    }
    // A wrong type names the key; the reader's own words follow.
    auto reply = std::make_shared<FutureReply>();
    auto answered = reply->promise.get_future();
    ASSERT_TRUE(table.dispatch(app, Invocation{"render_markdown", {{"markdown", 5}}, "main", reply}));
    auto [ok, text] = answered.get();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(text.get<std::string>().starts_with("invalid args `markdown` for command `render_markdown`: "));
    // Names match exactly or not at all.
    for (const char* name : {"get_messages", "Sync_account", " sync_account", "sync_account "})
        EXPECT_FALSE(table.dispatch(app, Invocation{name, Json::object(), "main", std::make_shared<FutureReply>()}));
}

TEST(HeadlessApp, RunsPostedWorkOffTheCallersThreadAndKeepsWindowsByLabel) {
    test::HeadlessApp app;
    std::promise<bool> ran;
    // The posted function refers to locals of this test; the wait on the next line ensures it has
    // set the promise before the test goes on.
    ASSERT_TRUE(app.post([&] { ran.set_value(app.on_gui_thread()); }));
    EXPECT_TRUE(ran.get_future().get());
    EXPECT_FALSE(app.on_gui_thread());
    EXPECT_TRUE(app.open_window(WindowOptions{.label = "compose", .title = "New"}).ok());
    // The label identifies a window, so a second one under a label in use is refused.
    EXPECT_FALSE(app.open_window(WindowOptions{.label = "compose", .title = "New"}).ok());
    // `main` is there from the start and `compose` was opened later, yet it comes first: the
    // labels are in sorted order.
    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"compose", "main"}));
    EXPECT_EQ(app.focus_window("nope").error().full(), "No window nope");
    app.emit_to("main", "mailto-requested", "mailto:a@b");
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].target, "main");
    // Managed state is looked up by its type: the int is found again, and a double, which nobody
    // stored, gives a null pointer.
    app.manage(std::make_shared<int>(7));
    EXPECT_EQ(*app.state<int>(), 7);
    EXPECT_EQ(app.state<double>(), nullptr);
}

}  // namespace
}  // namespace lw
