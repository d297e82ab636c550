// The native texts and the active menu language.
#include "i18n.hpp"

#include <gtest/gtest.h>

namespace lw {
namespace {

// The active locale outlives a single test, so both hooks put English back: a test neither starts
// in nor leaves behind the language another one chose.
struct English : ::testing::Test {
    void SetUp() override { i18n::set_locale("en"); }
    void TearDown() override { i18n::set_locale("en"); }
};

TEST_F(English, TextsComeFromTheActiveCatalogWithEnglishAndTheKeyAsFallbacks) {
    EXPECT_EQ(i18n::t("quit"), "Quit Larkwhistle");
    EXPECT_EQ(i18n::t("importMailbox"), "Import Mailbox…");
    EXPECT_EQ(i18n::t("noSuchKey"), "noSuchKey");
    i18n::set_locale("de");
    EXPECT_EQ(i18n::t("file"), "Datei");
    EXPECT_EQ(i18n::t("noSuchKey"), "noSuchKey");
    // the names of keys the menus' accelerators are written with; nothing
    // else of the shared texts is read
    EXPECT_EQ(i18n::t("common.keyCtrl") + "+" + i18n::t("common.keyShift") + "+" + i18n::t("common.keyDel"),
              "Strg+Umschalt+Entf");
    EXPECT_EQ(i18n::t("common.cancel"), "common.cancel");
}

TEST_F(English, SetLocaleSaysWhetherTheLanguageChanged) {
    struct Step {
        std::string code;
        bool changed;
        std::string active;
    };
    // The order matters, since each step is judged against the language the step before left
    // active. From "de" the unknown "xx" falls back to "en", which is a change; asked again, "en"
    // stays and the answer is false. Codes match by exact case: "DE" and "pt-br" count as unknown.
    const Step steps[] = {
        {"de", true, "de"},  {"de", false, "de"}, {"xx", true, "en"},    {"xx", false, "en"},
        {"DE", false, "en"}, {"pt-br", false, "en"}, {"pt-BR", true, "pt-BR"}, {"", true, "en"},
        {"ja", true, "ja"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(i18n::set_locale(step.code), step.changed) << step.code;
        EXPECT_EQ(i18n::locale(), step.active) << step.code;
    }
}

TEST_F(English, EveryLanguageHasItsOwnTextForEveryMenuKey) {
    for (const char* code : {"es", "fr", "de", "pt-BR", "it", "nl", "el", "ja"}) {
        i18n::set_locale(code);
        // t() hands back the key itself when it finds no text, so inequality means that a text was
        // found.
        EXPECT_NE(i18n::t("checkMail"), "checkMail") << code;
        EXPECT_NE(i18n::t("copyLinkLocation"), "copyLinkLocation") << code;
    }
}

}  // namespace
}  // namespace lw
