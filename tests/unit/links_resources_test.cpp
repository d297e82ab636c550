// Web links handed to the browser, and the texts installed with the program.
#include "headless_app.hpp"
#include "desktop/links.hpp"
#include "commands/messages.hpp"
#include "resources.hpp"
#include "storage/config/record_form.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace lw {
namespace {

TEST(Links, OnlyWebPagesAreOpened) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/", true}, {"  https://example.org  ", true}, {"HTTP://ab", true},
        {"http://a", false},            {"https://", false},               {"https://a b", false},
        {"ftp://example.org", false},   {"mailto:a@b", false},             {"https://a\u00a0b", false}};
    for (const auto& [url, expected] : cases) EXPECT_EQ(desktop::links::link_may_be_opened(url), expected) << url;
}

TEST(Links, RefusalsNameWhatTheLinkWas) {
    test::HeadlessApp app;
    auto ftp = desktop::links::open_link(app, "ftp://example.org");
    ASSERT_FALSE(ftp.ok());
    EXPECT_EQ(ftp.error().full(), "Links in a message are opened only if they point at a web page. This one is ftp.");
    EXPECT_EQ(desktop::links::open_link(app, "nothing").error().full(),
              "Links in a message are opened only if they point at a web page. This one is not a link.");
    ASSERT_TRUE(desktop::links::open_link(app, " https://example.org ").ok());
    // The address is handed on with its blanks, which the check ignores but does not cut off. The
    // single entry also shows that the two refusals opened nothing.
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{" https://example.org "});
}

TEST(Resources, LicenceTexts) {
    test::TempDir folder;
    // The stream is a temporary, closed at the end of the statement, so the empty file is on disk
    // before the texts are read.
    std::ofstream(folder / "NOTICE.txt") << "";
    auto missing = resources::license_texts(folder.path());
    ASSERT_FALSE(missing.ok());
    // Position 0 means the message starts this way; what follows the last colon is left
    // uncompared.
    EXPECT_EQ(missing.error().full().rfind("Could not read LICENSE (" + (folder / "LICENSE").string() + "): ", 0), 0u)
        << missing.error().full();

    std::ofstream(folder / "LICENSE", std::ios::binary) << "\xff\xfe";
    EXPECT_FALSE(resources::license_texts(folder.path()).ok());

    // Opening for output empties the file first, so the two bytes that are not UTF-8 are gone.
    std::ofstream(folder / "LICENSE") << "GNU GENERAL PUBLIC LICENSE";
    auto texts = resources::license_texts(folder.path());
    ASSERT_TRUE(texts.ok());
    // An empty NOTICE.txt is no error and gives an empty text.
    EXPECT_EQ(storage::config::json_with_nulls(*texts).dump(), R"({"notice":"","license":"GNU GENERAL PUBLIC LICENSE"})");
}

TEST(Resources, MissingNoticesFileIsNotHandedToTheDesktop) {
    test::HeadlessApp app;
    test::TempDir folder;
    // The folder is empty, so the call has to fail before it hands anything to the desktop.
    auto opened = resources::open_third_party_notices(app, folder.path());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().full(),
              "The notices file is missing from this build (" + (folder / "THIRD-PARTY-NOTICES.txt").string() + ").");
    EXPECT_TRUE(app.opened_urls().empty());
}

}  // namespace
}  // namespace lw
