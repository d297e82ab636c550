// A vCard import of 10,000 cards with photos through the real command, with
// the preferences and a contact search asked for again and again while it
// runs. That the reads never wait for the import's lock is shown without a
// clock by ContactCommands.ReadersAnswerWhileAChangeHoldsTheBook; here the
// times they take beside a real import are printed, and held to a bound
// fifty times the 20 ms they are meant to stay under, so that a loaded
// machine never fails it while an import that holds them up does.
#include "app_twin.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

namespace lw::test {
namespace {

using Clock = std::chrono::steady_clock;

// 10,000 cards as a phone exports them: a folded photo in each.
std::string ten_thousand_cards() {
    std::string photo;
    for (int i = 0; i < 16; ++i) photo += " " + std::string(74, char('A' + i % 26)) + "\r\n";
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        std::string n = std::to_string(i);
        text += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Person" + n + ";Alex;;;\r\nFN:Alex Person" + n +
                "\r\nEMAIL;TYPE=INTERNET,HOME:alex" + n + "@example.org\r\nTEL;TYPE=CELL:+1 555 01" + n +
                "\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ\r\n" + photo + "END:VCARD\r\n";
    }
    return text;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(VCardImportReaders, PreferencesAndSearchAnswerDuringATenThousandCardImport) {
    // A search's background read of the desktop's books fails at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/larkwhistle-test-bus", 1);
    TempDir home;
    AppTwin twin{home};
    ASSERT_TRUE(twin.invoke("add_contact", {{"contact", {{"id", ""}, {"displayName", "Ann Lee"}}}}).ok());
    write_file(home / "phone.vcf", ten_thousand_cards());
    twin.app.open_answer = std::vector<std::filesystem::path>{home / "phone.vcf"};

    // One round of the two reads: their times, or none when the import
    // ended before the round did.
    std::atomic<bool> finished{false};
    std::vector<double> preferences, searches;
    auto round = [&] {
        Clock::time_point start = Clock::now();
        auto read = twin.invoke("get_ui_preferences");
        Clock::time_point between = Clock::now();
        auto found = twin.invoke("search_contacts", {{"query", "a"}, {"limit", 8}});
        Clock::time_point end = Clock::now();
        EXPECT_TRUE(read.ok()) << read.error().full();
        EXPECT_TRUE(found.ok() && !found->empty());
        if (finished) return;
        preferences.push_back(milliseconds(between - start));
        searches.push_back(milliseconds(end - between));
    };
    auto worst = [](const std::vector<double>& times) { return *std::max_element(times.begin(), times.end()); };
    // The same reads without an import first, to print beside those during one.
    for (int i = 0; i < 200; ++i) round();
    std::printf("200 reads before the import: preferences at most %.2f ms, searches at most %.2f ms\n",
                worst(preferences), worst(searches));
    preferences.clear();
    searches.clear();

    Clock::duration took{};
    auto import = std::async(std::launch::async, [&] {
        Clock::time_point start = Clock::now();
        auto answer = twin.invoke("import_contacts_vcard");
        took = Clock::now() - start;
        finished = true;
        return answer;
    });
    while (!finished) round();
    auto answer = import.get();
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ((*answer)["added"], 10000);
    EXPECT_EQ((*answer)["leftOut"], Json({{{"property", "PHOTO"}, {"count", 10000}}})) << "the phones are kept";
    auto listed = twin.invoke("get_contacts");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 10001u);

    ASSERT_FALSE(preferences.empty()) << "the import ended before a read did";
    std::printf("%zu reads during the import (%.0f ms): preferences at most %.2f ms, searches at most %.2f ms\n",
                preferences.size(), milliseconds(took), worst(preferences), worst(searches));
    EXPECT_LT(worst(preferences), 1000.0);
    EXPECT_LT(worst(searches), 1000.0);
}

}  // namespace
}  // namespace lw::test
