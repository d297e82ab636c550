// The one open-file dialog of the imports: what the chooser's answer turns
// into, the filters it is given, and a chooser that fails.
#include "desktop/file_dialog.hpp"
#include "headless_app.hpp"
#include "import/mailbox_import.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lw::test {
namespace {

// A chooser that records what it was asked and answers as told, or throws.
class RecordingApp : public HeadlessApp {
public:
    // The request is recorded before the throw, so the check that the chooser was asked exactly
    // once holds for the failing case as well. The answer comes from open_answer, which each case
    // sets before the call.
    std::optional<std::vector<std::filesystem::path>> open_dialog(const OpenDialogOptions& options) override {
        asked.push_back(options);
        if (fail) throw std::runtime_error("the chooser went away");
        return open_answer;
    }
    std::vector<OpenDialogOptions> asked;
    bool fail = false;
};

TEST(PickOpenFile, TheChoosersAnswerBecomesOnePathOrNone) {
    using Paths = std::vector<std::filesystem::path>;
    struct Case {
        const char* what;
        std::optional<Paths> answer;
        bool fail;
        std::optional<std::filesystem::path> picked;
    };
    // No answer at all and an answer with an empty list must both end as no path. With /a/one.vcf
    // and /a/two.vcf chosen, only the first is kept.
    const Case cases[] = {
        {"cancelled", std::nullopt, false, std::nullopt},
        {"nothing local chosen", Paths{}, false, std::nullopt},
        {"one file", Paths{"/home/u/Mail/old box.mbox"}, false, std::filesystem::path("/home/u/Mail/old box.mbox")},
        {"the first of several", Paths{"/a/one.vcf", "/a/two.vcf"}, false, std::filesystem::path("/a/one.vcf")},
        {"a chooser that fails", Paths{"/a/one.vcf"}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new app for each case keeps asked at one entry; a shared one would still hold the
        // requests of earlier cases.
        RecordingApp app;
        app.open_answer = c.answer;
        app.fail = c.fail;
        OpenDialogOptions options;
        options.title = "Import contacts from vCard";
        // Both flags are set to the values the dialog must not use, so finding them false
        // afterwards shows that pick_open_file overrides them rather than passing them on.
        options.multiple = true;
        options.directory = true;
        options.filters = {desktop::extension_filter("vCard", {"vcf", "vcard"})};
        // In the failing case the answer still holds a path, so an empty result can only come from
        // the exception being caught on the way.
        EXPECT_EQ(runtime::block_on(desktop::pick_open_file(app, options)), c.picked) << c.what;
        // This one is an assertion because the lines below index asked[0].
        ASSERT_EQ(app.asked.size(), 1u) << c.what;
        // Always one existing file, whatever the caller set.
        EXPECT_FALSE(app.asked[0].multiple) << c.what;
        EXPECT_FALSE(app.asked[0].directory) << c.what;
        EXPECT_EQ(app.asked[0].title, "Import contacts from vCard") << c.what;
    }
}

TEST(PickOpenFile, ExtensionsMatchInAnyLetterCase) {
    // Each letter turns into a class with the lower-case form first, whatever case the extension
    // was given in. Digits and inner dots stand as they are, so "7z" gives "*.7[zZ]".
    const std::pair<const char*, const char*> cases[] = {
        {"mbox", "*.[mM][bB][oO][xX]"},
        {"PST", "*.[pP][sS][tT]"},
        {"7z", "*.7[zZ]"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
    };
    for (const auto& [extension, pattern] : cases)
        EXPECT_EQ(desktop::extension_filter("x", {extension}).patterns, std::vector<std::string>{pattern}) << extension;
}

TEST(PickOpenFile, TheMailboxImportOffersItsFourFiltersInOrder) {
    OpenDialogOptions options = mailbox_import::import_dialog(std::string("main"));
    EXPECT_EQ(options.title, "Choose a mailbox file to import");
    std::vector<std::pair<std::string, size_t>> filters;
    for (const FileFilter& filter : options.filters) filters.emplace_back(filter.name, filter.patterns.size());
    // Only the name and the number of patterns are compared, in order, so adding an extension to a
    // filter means changing its count here.
    EXPECT_EQ(filters, (std::vector<std::pair<std::string, size_t>>{
                           {"Mail archives", 5}, {"Unix mbox", 1}, {"MBX mailbox", 1}, {"Outlook archive", 2}}));
    EXPECT_EQ(options.filters[0].patterns[4], "*.[eE][mM][lL]");
}

}  // namespace
}  // namespace lw::test
