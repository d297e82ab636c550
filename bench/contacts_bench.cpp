// The address book at 5,000 contacts: a search per keystroke, adding a
// contact (the whole file rewritten) and expanding nested groups, each
// beside a plain pass over the same data in the same run; and the first
// keystroke of a recipient field at 10,000 contacts, beside a plain scan.
#include "app_twin.hpp"
#include "contacts/book.hpp"
#include "contacts/expand.hpp"
#include "contacts/search.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using lw::contacts::Contact;
using lw::contacts::ContactBook;
using lw::contacts::ContactGroup;

constexpr int kContacts = 5000;
const char* const kFirst[] = {"John", "Mary", "Ann", "Peter", "Sofia", "Lars", "Émile", "Yuki", "Omar", "Lena"};
const char* const kLast[] = {"Smith", "Stone", "Lee", "Berg", "Rossi", "Novak", "Tanaka", "Haddad", "Weber", "Dubois"};

ContactBook large_book(int contacts = kContacts) {
    ContactBook book;
    for (int i = 0; i < contacts; ++i) {
        std::string first = kFirst[i % 10];
        std::string last = std::string(kLast[(i / 10) % 10]) + std::to_string(i);
        Contact c{"id-" + std::to_string(i), first + " " + last, {}, {}, {}, {}, {}, i % 7 == 0, "2026-01-01T00:00:00+00:00",
                  "2026-01-01T00:00:00+00:00"};
        c.emails.push_back({"work", first + "." + last + "@example.org", true});
        if (i % 3 == 0) c.emails.push_back({"home", last + "@home.example", false});
        if (i % 2 == 0) c.organization = "Company " + std::to_string(i % 50);
        c.nicknames.push_back("nick" + std::to_string(i));
        if (i % 5 == 0) c.fields.push_back({"Spouse Name", "Partner " + std::to_string(i)});
        book.contacts.push_back(std::move(c));
    }
    // 50 chains of 4 nested groups, each group with 10 nicknames and 5 addresses.
    for (int chain = 0; chain < 50; ++chain) {
        for (int level = 0; level < 4; ++level) {
            ContactGroup g{"g-" + std::to_string(chain) + "-" + std::to_string(level),
                           "Team " + std::to_string(chain) + "." + std::to_string(level), {}, {}, "", ""};
            for (int k = 0; k < 10; ++k) g.members.push_back("nick" + std::to_string((chain * 97 + level * 13 + k * 7) % kContacts));
            for (int k = 0; k < 5; ++k) g.members.push_back("member" + std::to_string(k) + "@team" + std::to_string(chain) + ".example");
            if (level < 3) g.members.push_back("team " + std::to_string(chain) + "." + std::to_string(level + 1));
            book.groups.push_back(std::move(g));
        }
    }
    return book;
}

const std::vector<std::string> kKeystrokes = {"j", "jo", "joh", "john", "john ", "john s", "john st", "john sto"};

// The first 1,000 contacts of the book as the desktop's, at addresses of their own.
std::vector<Contact> desktop_copies(const ContactBook& book) {
    std::vector<Contact> desktop(book.contacts.begin(), book.contacts.begin() + 1000);
    for (Contact& c : desktop) c.emails[0].address = "desk." + c.emails[0].address;
    return desktop;
}

// The program in process with a book of `contacts` and the desktop's copies cached.
struct SearchTwin {
    explicit SearchTwin(int contacts) {
        ContactBook book = large_book(contacts);
        twin.state->contacts.lock()->get().book = book;
        twin.state->system_contacts->store(desktop_copies(book));
    }
    lw::test::TempDir home;
    lw::test::AppTwin twin{home};
};

// search_contacts through the command table, as the compose window calls it
// per keystroke, with 1,000 desktop contacts in the cache.
void BM_SearchContactsPerKeystroke(benchmark::State& state) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/larkwhistle-bench-bus", 1);
    SearchTwin program(kContacts);
    size_t i = 0;
    for (auto _ : state) {
        auto found = program.twin.invoke("search_contacts", {{"query", kKeystrokes[i++ % kKeystrokes.size()]}});
        if (!found.ok()) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SearchContactsPerKeystroke)->Unit(benchmark::kMillisecond);

using lw::Json;

// The first keystroke of a recipient field at 10,000 contacts with 1,000
// desktop contacts cached, through the command table with the suggestion
// list's limit of 8: "a", a letter that starts words all over the book, and
// "ar", which starts none (Mary, Lars): every contact is looked at, and the
// 2,000 that hold it are ranked behind the starts of words that are not there.
void BM_SearchFirstKeystroke(benchmark::State& state, const char* query, std::optional<int> limit) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/larkwhistle-bench-bus", 1);
    SearchTwin program(10000);
    size_t answered = 0;
    for (auto _ : state) {
        Json args = {{"query", query}};
        if (limit) args["limit"] = *limit;
        auto found = program.twin.invoke("search_contacts", args);
        if (!found.ok()) state.SkipWithError("search failed");
        answered = found.ok() ? found->size() : 0;
        benchmark::DoNotOptimize(found);
    }
    state.counters["contacts"] = double(answered);
}
BENCHMARK_CAPTURE(BM_SearchFirstKeystroke, common_letter, "a", 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchFirstKeystroke, starts_no_word, "ar", 8)->Unit(benchmark::kMillisecond);
// The whole-book answer a caller without a limit still gets: every match.
BENCHMARK_CAPTURE(BM_SearchFirstKeystroke, common_letter_no_limit, "a", std::nullopt)->Unit(benchmark::kMillisecond);

// The same search without the command around it: the scan and ranking alone.
void BM_SearchFunctionLimited(benchmark::State& state, const char* query) {
    ContactBook book = large_book(10000);
    std::vector<Contact> desktop = desktop_copies(book);
    for (auto _ : state) {
        auto found = lw::contacts::search(book.contacts, &desktop, query, 8);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK_CAPTURE(BM_SearchFunctionLimited, common_letter, "a")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchFunctionLimited, starts_no_word, "ar")->Unit(benchmark::kMillisecond);

// Reference: a plain case-sensitive scan of the 10,000 names and addresses
// for the same letter, counting what holds it.
void BM_PlainScanOf10000(benchmark::State& state) {
    ContactBook book = large_book(10000);
    for (auto _ : state) {
        size_t hits = 0;
        for (const Contact& c : book.contacts) {
            bool hit = c.displayName.find('a') != std::string::npos;
            for (const auto& e : c.emails) hit = hit || e.address.find('a') != std::string::npos;
            hits += hit;
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_PlainScanOf10000)->Unit(benchmark::kMillisecond);

// Reference: a plain case-sensitive scan of the same names and addresses.
void BM_PlainScanOfTheBook(benchmark::State& state) {
    ContactBook book = large_book();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& query = kKeystrokes[i++ % kKeystrokes.size()];
        size_t hits = 0;
        for (const Contact& c : book.contacts) {
            bool hit = c.displayName.find(query) != std::string::npos;
            for (const auto& e : c.emails) hit = hit || e.address.find(query) != std::string::npos;
            hits += hit;
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_PlainScanOfTheBook)->Unit(benchmark::kMillisecond);

// add_contact on a 5,000-contact book: the text of the whole book, written
// to a temporary file, synced and renamed over contacts.toml.
void BM_AddContact(benchmark::State& state) {
    lw::test::TempDir dir;
    auto provider = lw::contacts::AppContactProvider::load(dir / "contacts.toml");
    if (!provider.ok()) std::abort();
    provider->book = large_book();
    for (auto _ : state) {
        state.PauseTiming();
        provider->book.contacts.resize(kContacts);
        state.ResumeTiming();
        auto added = provider->add(Contact{"", "New Person", {{"", "new@example.org", true}}, {}, {}, {}, {}, false, "", ""});
        if (!added.ok()) state.SkipWithError("add failed");
    }
}
BENCHMARK(BM_AddContact)->Unit(benchmark::kMillisecond);

// Reference: writing the same text as a plain atomic write.
void BM_WriteTheSameFile(benchmark::State& state) {
    lw::test::TempDir dir;
    auto text = lw::contacts::write_contact_book(large_book());
    if (!text.ok()) std::abort();
    for (auto _ : state) {
        if (!lw::files::write_atomic(dir / "contacts.toml", *text).ok()) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteTheSameFile)->Unit(benchmark::kMillisecond);

// Expanding one recipient list that names three group chains (12 groups,
// 120 nicknames, 60 addresses) and a few plain entries.
void BM_ExpandNestedGroups(benchmark::State& state) {
    ContactBook book = large_book();
    const std::vector<std::string> recipients = {"Team 1.0", "team 17.0", "TEAM 42.0", "nick123", "someone@example.org"};
    for (auto _ : state) {
        auto expanded = lw::contacts::expand_recipients(book, recipients);
        benchmark::DoNotOptimize(expanded);
    }
}
BENCHMARK(BM_ExpandNestedGroups)->Unit(benchmark::kMillisecond);

// Reference: one plain pass copying every nickname of the book.
void BM_PlainPassOverNicknames(benchmark::State& state) {
    ContactBook book = large_book();
    for (auto _ : state) {
        size_t total = 0;
        for (const Contact& c : book.contacts)
            for (const std::string& n : c.nicknames) total += std::string(n).size();
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_PlainPassOverNicknames)->Unit(benchmark::kMillisecond);

}  // namespace
