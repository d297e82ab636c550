// The desktop's address books, read from the real address-book service on a
// private session bus (its folders in a temporary folder), from a stand-in
// that never answers, and from a bus without the service. Each test runs in
// a process of its own, so each sees the bus it sets up first.
#include "address_books_peer.hpp"
#include "app_twin.hpp"
#include "keyring_peer.hpp"
#include "system_contacts/eds.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lw::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kCards = {
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nEMAIL;TYPE=WORK:ann@example.org\r\nNICKNAME:annie\r\nEND:VCARD",
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Stone\r\nNOTE:no address\r\nEND:VCARD",
};

// Counts the times a file of one folder is replaced (renamed over), as
// every write of contacts.toml does.
class ReplacementCounter {
public:
    explicit ReplacementCounter(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~ReplacementCounter() { ::close(fd_); }
    size_t count(const std::string& name) {
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len > 0 && name == event->name) ++count_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    size_t count_ = 0;
};

class DesktopContacts : public ::testing::Test {
protected:
    DesktopContacts() { bus_.use_in_this_process(); }

    Json ok(std::string name, Json args = Json::object()) {
        auto result = twin_.invoke(name, std::move(args));
        if (!result.ok()) ADD_FAILURE() << name << ": " << result.error().full();
        return result.ok() ? *result : Json();
    }
    static std::vector<std::string> names(const Json& list) {
        std::vector<std::string> out;
        for (const Json& c : list) out.push_back(c["displayName"]);
        return out;
    }

    KeyringPeer bus_{KeyringPeer::Kind::BusOnly};
    TempDir home_;
    AppTwin twin_{home_};
};

TEST_F(DesktopContacts, ContactsCreatedInTheServiceAreReadImportedOnceAndSearched) {
    AddressBooksPeer service(bus_, AddressBooksPeer::Kind::Real);
    service.create_contacts(kCards);

    auto started = Clock::now();
    Json read = ok("get_system_contacts");
    EXPECT_LT(Clock::now() - started, system_contacts::eds::kDeadline);
    ASSERT_EQ(read.size(), 2u) << read.dump();
    std::vector<std::string> got = names(read);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Ann Lee", "Bob Stone"}));
    for (const Json& c : read) {
        EXPECT_THAT(c["id"].get<std::string>(), StartsWith("pas-id-")) << "the card's own UID";
        EXPECT_EQ(c["createdAt"], "");
        if (c["displayName"] == "Ann Lee") {
            EXPECT_EQ(c["emails"], Json({{{"label", "work"}, {"address", "ann@example.org"}, {"primary", true}}}));
            EXPECT_EQ(c["nicknames"], Json({"annie"}));
        }
    }
    // Reading them filled the search cache.
    ASSERT_NE(twin_.state->system_contacts->snapshot(), nullptr);

    Json sources = ok("get_contact_sources");
    EXPECT_EQ(sources[1]["available"], true);
    EXPECT_EQ(sources[1]["read"], true);
    EXPECT_EQ(sources[1]["write"], false);

    ReplacementCounter writes(twin_.folders.data);
    EXPECT_EQ(ok("import_system_contacts"), 2);
    EXPECT_EQ(writes.count("contacts.toml"), 1u) << "the book is written once for the whole import";
    Json book = ok("get_contacts");
    ASSERT_EQ(book.size(), 2u);
    for (const Json& c : book) {
        EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
        EXPECT_NE(c["createdAt"], "");
    }
    // Twice: the contact with an address is known by it, the one without by its name.
    EXPECT_EQ(ok("import_system_contacts"), 0);
    EXPECT_EQ(ok("get_contacts").size(), 2u);

    // The book's contacts and the desktop's share their addresses: nothing twice.
    EXPECT_EQ(names(ok("search_contacts", {{"query", "ann"}})), std::vector<std::string>{"Ann Lee"});
}

TEST_F(DesktopContacts, TheFirstSearchStartsTheReadAndALaterOneAnswersFromIt) {
    AddressBooksPeer service(bus_, AddressBooksPeer::Kind::Real);
    service.create_contacts(kCards);
    ok("add_contact", {{"contact", {{"id", ""}, {"displayName", "Ann (mine)"}, {"emails", {{{"address", "ANN@example.org"}}}}}}});

    EXPECT_EQ(names(ok("search_contacts", {{"query", ""}})), std::vector<std::string>{"Ann (mine)"});
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!twin_.state->system_contacts->snapshot() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(twin_.state->system_contacts->snapshot(), nullptr);
    EXPECT_EQ(names(ok("search_contacts", {{"query", ""}})), (std::vector<std::string>{"Ann (mine)", "Bob Stone"}));
    EXPECT_EQ(names(ok("search_contacts", {{"query", "STONE"}})), std::vector<std::string>{"Bob Stone"});
}

TEST_F(DesktopContacts, AServiceThatNeverAnswersIsGivenUpAfterTheDeadline) {
    AddressBooksPeer silent(bus_, AddressBooksPeer::Kind::Silent);
    auto started = Clock::now();
    auto read = twin_.invoke("get_system_contacts");
    auto took = Clock::now() - started;
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full(), "Evolution Data Server did not answer");
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(7));
    EXPECT_EQ(twin_.state->system_contacts->snapshot(), nullptr);
}

TEST_F(DesktopContacts, ABusWithoutTheServiceIsNoSource) {
    Json sources = ok("get_contact_sources");
    EXPECT_EQ(sources[0]["available"], true);
    EXPECT_EQ(sources[1]["available"], false);
    EXPECT_EQ(sources[1]["read"], false);
    auto read = twin_.invoke("get_system_contacts");
    ASSERT_FALSE(read.ok());
    // The built-in book was tried under every factory name; the last one failed last.
    EXPECT_THAT(read.error().full(), StartsWith("could not open the address book system-address-book: "));
    EXPECT_THAT(read.error().full(), HasSubstr("AddressBook8"));
}

}  // namespace
}  // namespace lw::test
