// The check for a newer version against a real HTTPS server on loopback (the
// test CA), and the parts it is made of.
#include "desktop/update_check.hpp"
#include "peers.hpp"
#include "storage/config/record_form.hpp"
#include "temp_dir.hpp"
#include "token_endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace lw::desktop::update {
namespace {

using namespace std::chrono_literals;

// Each part between dots yields the number it starts with, so "1-beta" gives 1. A part without
// leading digits, such as "x", gives 0, and so does one too large for 64 bits. Blanks and any run
// of v or V in front are dropped.
TEST(UpdateCheck, VersionsCompareByTheirNumbers) {
    EXPECT_EQ(version_parts("v1.2.3"), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(version_parts(" 1.0.1-beta "), (std::vector<std::uint64_t>{1, 0, 1}));
    EXPECT_EQ(version_parts("2.x"), (std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(version_parts("Vv3"), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(version_parts("99999999999999999999999.1"), (std::vector<std::uint64_t>{0, 1}));
    const std::pair<const char*, bool> newer_than_ours[] = {
        {"1.0.2", true},   {"v1.1", true},       {"1.0.1.0", true},    {"2", true},    {"1.0.1", false},
        {"v1.0.1", false}, {"1.0.0.9", false},   {"1.0.1-rc2", false}, {"abc", false}, {"1.0", false},
    };
    for (const auto& [latest, newer] : newer_than_ours) EXPECT_EQ(is_newer(latest, kCurrentVersion), newer) << latest;
}

TEST(UpdateCheck, PackageSourcesThatNameTheMaker) {
    test::TempDir root;
    test::write_file(root / "sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    // A folder whose name ends like a sources file must be passed over, not read.
    std::filesystem::create_directories(root / "sources.list.d" / "a-folder.list");
    // The bytes 0xff 0xfe cannot occur in UTF-8. Such a file must neither stop the scan nor count
    // as a match, although the name stands in it.
    test::write_file(root / "sources.list.d" / "broken.list", "\xff\xfe quorvanta");
    // The list mixes a file, a folder and two paths that do not exist yet; absent ones are no
    // error. The same list is used for both checks, so only the file written between them can turn
    // the answer to true.
    const std::vector<std::filesystem::path> without = {root / "sources.list", root / "sources.list.d",
                                                        root / "missing", root / "yum.repos.d"};
    EXPECT_FALSE(sources_name_maker(without));
    test::write_file(root / "yum.repos.d" / "larkwhistle.repo", "[larkwhistle]\nbaseurl=https://rpm.QuorVanta.com/\n");
    EXPECT_TRUE(sources_name_maker(without));
}

// The answer as the page gets it, by its field table.
Result<Json> update_answer_json(Result<UpdateAnswer> answer) {
    // The error is passed on whole, so that the tests can still look at its code and values.
    if (!answer.ok()) return std::move(answer).error();
    return Json(storage::config::json_with_nulls(*answer));
}

// gtest builds a new fixture for each test, so the server's request count starts at zero every
// time. Members are built in the order they are declared: the test CA is in place before the
// server starts and goes away after it.
class UpdateServerTest : public ::testing::Test {
protected:
    // With FLATPAK_ID set the check answers without fetching, and the server would never be asked.
    UpdateServerTest() { ::unsetenv("FLATPAK_ID"); }

    Result<Json> check(std::chrono::milliseconds limit = 10s) {
        // The empty package_sources keeps via_repo independent of the machine the test runs on.
        return update_answer_json(runtime::block_on(check_for_updates(
            Source{.manifest_url = server_.url("/larkwhistle/latest.json"), .limit = limit, .package_sources = {}})));
    }
    // The nested braces make the object {"routes": {path: answer}}. A later call replaces the
    // answer, which lets one test go through several.
    void serve(nlohmann::json answer) { server_.answer({{"routes", {{"/larkwhistle/latest.json", answer}}}}); }

    test::UseTestCa ca_;
    test::TokenEndpoint server_;
};

TEST_F(UpdateServerTest, ANewerVersionIsOfferedAsALink) {
    // 1.1 beats 1.0.1 at the second part. The unknown key is ignored, and empty notes stay an
    // empty string, unlike notes of a wrong type, which become null.
    serve({{"body", R"({"version": "v1.1", "url": "https://example.test/get", "notes": "", "extra": 1})"},
           {"content_type", "application/json"}});
    auto answer = check();
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    // Comparing the dumped text pins the names and the order of the fields as well as their
    // values.
    EXPECT_EQ(answer->dump(), R"({"current_version":"1.0.1","latest_version":"v1.1","update_available":true,)"
                              R"("download_url":"https://example.test/get","notes":"","managed_externally":false,)"
                              R"("is_linux":true,"via_repo":false})");
    ASSERT_EQ(server_.requests().size(), 1u);

    // No web page, no notes: the product page is offered, notes are null.
    serve({{"body", R"({"version": "1.0.1", "url": "file:///tmp/installer.sh", "notes": 7})"}});
    answer = check();
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ((*answer)["update_available"], false);
    EXPECT_EQ((*answer)["download_url"], std::string(kProductPage));
    EXPECT_EQ((*answer)["notes"], Json());
}

TEST_F(UpdateServerTest, FailuresAreNamed) {
    // [the server's answer, the text, its stable name (the page words it in its language)]
    struct Case {
        nlohmann::json answer;
        // Only the beginning of the full text, so a case can leave out the parser's own words
        // after the colon.
        std::string error;
        std::string code;
    };
    // The status is judged before the body: the 404 has a body one byte over the limit and still
    // counts as refused, not as unreadable. In the large manifest the 1048576 x's alone fill the
    // limit, and the JSON around them exceeds it.
    const Case cases[] = {
        {{{"status", 503}, {"reason", "Service Unavailable"}, {"body", ""}},
         "The update server answered 503 Service Unavailable.", "updateRefused"},
        {{{"body", R"({"notes": "no version"})"}}, "The update manifest names no version.", "updateNoVersion"},
        {{{"body", R"({"version": 2})"}}, "The update manifest names no version.", "updateNoVersion"},
        {{{"body", R"(["1.2"])"}}, "The update manifest names no version.", "updateNoVersion"},
        {{{"body", "{not json"}}, "The update manifest could not be read: ", "updateUnreadable"},
        // Answered, but more than a manifest can be: the answer could not be read.
        {{{"body", R"({"version": "1.2", "notes": ")" + std::string(1 << 20, 'x') + "\"}"}},
         "Could not read the update response: the response is larger than 1048576 bytes", "updateResponseUnreadable"},
        {{{"status", 404}, {"reason", "Not Found"}, {"body", std::string((1 << 20) + 1, 'x')}},
         "The update server answered 404.", "updateRefused"},
    };
    for (const auto& c : cases) {
        serve(c.answer);
        auto answer = check();
        ASSERT_FALSE(answer.ok()) << c.answer.dump();
        EXPECT_TRUE(answer.error().full().starts_with(c.error)) << answer.error().full();
        // code() is a pointer that may be null, so the test has to stop here before the next line
        // follows it.
        ASSERT_NE(answer.error().code(), nullptr) << answer.error().full();
        EXPECT_EQ(answer.error().code()->name, c.code);
    }
    serve({{"status", 500}, {"reason", "Broken"}, {"body", ""}});
    auto refused = check();
    ASSERT_FALSE(refused.ok());
    ASSERT_NE(refused.error().code(), nullptr);
    // The status travels beside the code as a named value, so a page wording the message itself
    // can fill it in.
    EXPECT_EQ(refused.error().code()->values,
              (std::vector<std::pair<std::string, std::string>>{{"status", "500 Broken"}}));
}

TEST_F(UpdateServerTest, ASilentServerIsGivenUpOnInTime) {
    serve({{"body", R"({"version": "9"})"}, {"delay", 5}});
    auto started = std::chrono::steady_clock::now();
    auto answer = check(1500ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().full().starts_with("Could not reach the update server: ")) << answer.error().full();
    ASSERT_NE(answer.error().code(), nullptr);
    EXPECT_EQ(answer.error().code()->name, "updateUnreachable");
    // The bound is well above the 1.5 s limit, so a slow machine passes while a check that ignores
    // its limit for long does not.
    EXPECT_LT(took, 4s);
}

// A test driving the program never reaches the maker's host: without a
// manifest address of its own no check runs at all.
TEST_F(UpdateServerTest, UnderAutomationOnlyTheTestsManifestIsAsked) {
    serve({{"body", R"({"version": "1.2.0"})"}});
    ::unsetenv(std::string(kAutomationManifest).c_str());
    // The switch stays on after this call, so the test turns it off again further down.
    set_automation(true);
    Source source = default_source();
    EXPECT_EQ(source.manifest_url, "");
    // An empty address is reported like an unreachable server, not as a case of its own.
    auto answer = update_answer_json(runtime::block_on(check_for_updates(source)));
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().full().starts_with("Could not reach the update server: ")) << answer.error().full();

    const std::string url = server_.url("/larkwhistle/latest.json");
    ::setenv(std::string(kAutomationManifest).c_str(), url.c_str(), 1);
    source = default_source();
    EXPECT_EQ(source.manifest_url, url);
    // Emptied so that the package sources of the machine are not read.
    source.package_sources = {};
    answer = update_answer_json(runtime::block_on(check_for_updates(source)));
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ((*answer)["latest_version"], "1.2.0");
    // One request after two checks: the first, without an address, never came to this server.
    EXPECT_EQ(server_.requests().size(), 1u);

    // Without automation the variable means nothing.
    set_automation(false);
    // The variable is still set at this point, which shows that it is ignored once automation is
    // off.
    EXPECT_EQ(default_source().manifest_url, std::string(kManifestUrl));
    ::unsetenv(std::string(kAutomationManifest).c_str());
}

// Uses no fixture, since UpdateServerTest would clear the variable and start a server that is not
// needed.
TEST(UpdateCheckUnderFlatpak, NothingIsFetched) {
    ::setenv("FLATPAK_ID", "org.larkwhistle.larkwhistle", 1);
    // Nothing is expected to listen on port 1, so an attempt to fetch would end in an error; a
    // good answer means none was made.
    auto answer = update_answer_json(
        runtime::block_on(check_for_updates(Source{.manifest_url = "https://127.0.0.1:1/latest.json", .package_sources = {}})));
    ::unsetenv("FLATPAK_ID");
    // The variable is already unset here, because a failing ASSERT leaves the test at once and
    // would skip the cleanup.
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->dump(), R"({"current_version":"1.0.1","latest_version":"1.0.1","update_available":false,)"
                              R"("download_url":"","notes":null,"managed_externally":true,"is_linux":true,)"
                              R"("via_repo":false})");
}

}  // namespace
}  // namespace lw::desktop::update
