// Stationery, signatures and the link history through their commands, with
// config.toml read back after each change.
#include "app_twin.hpp"
#include "base/time.hpp"
#include "storage/config/manager.hpp"
#include "stored_messages.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace lw::test {
namespace {

using ::testing::HasSubstr;

// Each test works on a home folder of its own. home is declared before twin because twin is built
// from it and has to be destroyed first.
class SavedListsTest : public ::testing::Test {
protected:
    // Two accounts, for their signatures.
    SavedListsTest() {
        for (const char* id : {"acc", "other"}) add_account(twin.state->storage, offline_account(id));
    }

    Result<Json> invoke(std::string name, Json args = Json::object()) {
        return twin.invoke(std::move(name), std::move(args));
    }
    // config.toml as another process reading the file sees it.
    storage::config::AppConfig stored() {
        // Opens the file anew instead of asking twin, so a change that was made only in memory
        // does not show here.
        auto read = storage::config::ConfigManager::open(twin.folders.config);
        EXPECT_TRUE(read.ok()) << read.error().full();
        // After a failed read the caller gets default settings, so its own checks go on and fail
        // normally instead of using a missing value.
        return read.ok() ? read->config : storage::config::AppConfig{};
    }

    // The events told to every window, by name and payload.
    std::vector<std::pair<std::string, Json>> told() {
        std::vector<std::pair<std::string, Json>> out;
        // An event with a target goes to one window and is left out; only those without a target
        // count as told to all.
        for (const auto& event : twin.app.events())
            if (!event.target) out.emplace_back(event.name, event.payload);
        return out;
    }

    TempDir home;
    AppTwin twin{home};
};

// Saving a list sends no event of the back end's: the window that saved it
// tells the others itself.
TEST_F(SavedListsTest, SavingAListSendsNoEvent) {
    // Covers both filling a list and saving an empty one.
    const char* const saves[][2] = {
        {"save_stationery", R"({"stationery": [{"id": "s1", "name": "Letter"}]})"},
        {"save_signatures", R"({"accountId": "other", "signatures": [{"id": "1", "name": "Plain", "content": "Ann"}]})"},
        {"save_signatures", R"({"accountId": "acc", "signatures": []})"},
    };
    for (const auto& [command, args] : saves) {
        auto answer = invoke(command, Json::parse(args));
        EXPECT_TRUE(answer.ok()) << args << ": " << answer.error().full();
    }
    // Comparing with an empty list, instead of testing empty(), prints the unexpected events when
    // it fails.
    EXPECT_EQ(told(), (std::vector<std::pair<std::string, Json>>{}));
}

TEST_F(SavedListsTest, StationeryIsKeptWholeAndABadListChangesNothing) {
    ASSERT_EQ(*invoke("get_stationery"), Json::array());
    // The first entry gives only id and name, with a key nobody knows; the second fills every
    // field. Together they show the defaults and the full form.
    ASSERT_EQ(*invoke("save_stationery", {{"stationery", Json::parse(R"([
        {"id": "s1", "name": "Letter", "unknown": true},
        {"id": "s2", "name": "Full", "subject": "Hi", "body": "<p>x</p>", "bodyType": "html", "to": "a@x.test",
         "cc": "b@x.test", "bcc": "c@x.test", "priority": 1}])")}}),
              Json());
    auto list = invoke("get_stationery");
    ASSERT_TRUE(list.ok());
    // Comparing the dumped text also fixes the order of the keys and that each field is present: a
    // priority not given is written as null, not left out, and the unknown key is gone.
    EXPECT_EQ(list->dump(),
              R"([{"id":"s1","name":"Letter","subject":"","body":"","bodyType":"","to":"","cc":"","bcc":"","priority":null},)"
              R"({"id":"s2","name":"Full","subject":"Hi","body":"<p>x</p>","bodyType":"html","to":"a@x.test",)"
              R"("cc":"b@x.test","bcc":"c@x.test","priority":1}])");
    auto saved = stored();
    ASSERT_EQ(saved.stationery.size(), 2u);
    EXPECT_EQ(saved.stationery[1].subject, "Hi");
    EXPECT_EQ(saved.stationery[1].priority, std::optional<std::uint8_t>(1));

    struct Case {
        const char* list;
        const char* error;
    };
    // The first entry lacks its name, the second has a priority above 255, the most an 8-bit
    // number holds, and the third is one object where a list is expected.
    const Case refused[] = {
        {R"([{"id": "s3"}])", "name"},
        {R"([{"id": "s3", "name": "x", "priority": 300}])", "priority"},
        {R"({"id": "s3", "name": "x"})", ""},
    };
    for (const auto& c : refused) {
        // The arguments after the text mean no callback, exceptions on bad JSON, and no comments
        // allowed, so a typing error in a case throws here and does not reach the command.
        auto answer = invoke("save_stationery", {{"stationery", Json::parse(c.list, nullptr, true, false)}});
        ASSERT_FALSE(answer.ok()) << c.list;
        EXPECT_THAT(answer.error().full(), HasSubstr("invalid args `stationery` for command `save_stationery`"));
        EXPECT_THAT(answer.error().full(), HasSubstr(c.error)) << answer.error().full();
    }
    // A refused list must leave both sides as they were: the settings in memory, read through the
    // command, and the file.
    EXPECT_EQ(*invoke("get_stationery"), *list);
    EXPECT_EQ(stored().stationery.size(), 2u);

    // A save replaces the whole list, so saving an empty one is how all stationery is removed.
    ASSERT_EQ(*invoke("save_stationery", {{"stationery", Json::array()}}), Json());
    EXPECT_EQ(*invoke("get_stationery"), Json::array());
    EXPECT_TRUE(stored().stationery.empty());
}

TEST_F(SavedListsTest, SignaturesPerAccountWithMarkdownRendered) {
    EXPECT_EQ(*invoke("get_signatures", {{"accountId", "acc"}}), Json::array());
    // Two of the three are marked as default, and both marks come back below: the command keeps
    // them as sent and does not reduce them to one.
    ASSERT_EQ(*invoke("save_signatures", {{"accountId", "acc"}, {"signatures", Json::parse(R"([
        {"id": "1", "name": "Plain", "content": "Ann"},
        {"id": "2", "name": "Rich", "content": "**Ann**", "format": "markdown", "isDefault": true},
        {"id": "3", "name": "Page", "content": "<b>Ann</b>", "format": "html", "isDefault": true}])")}}),
              Json());
    auto views = invoke("get_signatures", {{"accountId", "acc"}});
    ASSERT_TRUE(views.ok());
    ASSERT_EQ(views->size(), 3u);
    // An entry saved without a format is reported as plaintext, and it has no renderedHtml key at
    // all.
    EXPECT_EQ((*views)[0].dump(), R"({"id":"1","name":"Plain","content":"Ann","isDefault":false,"format":"plaintext"})");
    // Only the markdown entry gets renderedHtml. The html entry is shown from its content as it
    // stands, so the key is absent there too.
    EXPECT_THAT((*views)[1]["renderedHtml"].get<std::string>(), HasSubstr("<strong>Ann</strong>"));
    EXPECT_TRUE((*views)[1]["isDefault"].get<bool>());
    EXPECT_FALSE((*views)[2].contains("renderedHtml"));
    EXPECT_TRUE((*views)[2]["isDefault"].get<bool>());
    // Saving for one account must not show up under another.
    EXPECT_EQ(*invoke("get_signatures", {{"accountId", "other"}}), Json::array());
    EXPECT_EQ(stored().signatures.at("acc").size(), 3u);

    // The first entry lacks its content, the second names a format that does not exist. Either one
    // refuses the whole list, so the three saved signatures stay.
    for (const char* bad : {R"([{"id": "4", "name": "x"}])", R"([{"id": "4", "name": "x", "content": "", "format": "rtf"}])"}) {
        auto answer = invoke("save_signatures", {{"accountId", "acc"}, {"signatures", Json::parse(bad)}});
        ASSERT_FALSE(answer.ok()) << bad;
        EXPECT_THAT(answer.error().full(), HasSubstr("invalid args `signatures`"));
    }
    EXPECT_EQ(invoke("get_signatures", {{"accountId", "acc"}})->size(), 3u);

    ASSERT_EQ(*invoke("save_signatures", {{"accountId", "acc"}, {"signatures", Json::array()}}), Json());
    EXPECT_EQ(*invoke("get_signatures", {{"accountId", "acc"}}), Json::array());
    // An empty list removes the account's entry from the file instead of leaving an empty one
    // behind.
    EXPECT_FALSE(stored().signatures.contains("acc"));
}

TEST_F(SavedListsTest, TheLinkHistoryKeepsEachAddressOnceAndTheNewest500) {
    ASSERT_EQ(*invoke("record_link_visit", {{"url", "https://a.test/"}}), Json());
    ASSERT_EQ(*invoke("record_link_visit", {{"url", "https://b.test/"}, {"messageId", "acc:INBOX:1"}, {"subject", "B"}}),
              Json());
    ASSERT_EQ(*invoke("record_link_visit", {{"url", "https://a.test/"}, {"messageId", "acc:INBOX:2"}, {"subject", "A"}}),
              Json());
    auto history = invoke("get_link_history");
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0]["url"], "https://a.test/");
    EXPECT_EQ((*history)[0]["messageId"], "acc:INBOX:2");
    EXPECT_EQ((*history)[1]["url"], "https://b.test/");
    const std::string opened = (*history)[0]["openedAt"].get<std::string>();
    // The time is written in UTC with a numeric offset, not with a trailing Z.
    EXPECT_TRUE(opened.ends_with("+00:00")) << opened;
    EXPECT_TRUE(time::parse_rfc3339(opened).ok()) << opened;
    EXPECT_EQ(stored().link_history.size(), 2u);

    ASSERT_EQ(*invoke("clear_link_history"), Json());
    EXPECT_EQ(*invoke("get_link_history"), Json::array());
    ASSERT_EQ(*invoke("record_link_visit", {{"url", "https://only.test/"}}), Json());
    // A visit without a message gives null for messageId.
    EXPECT_EQ((*invoke("get_link_history"))[0]["messageId"], Json());

    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(invoke("record_link_visit", {{"url", "https://x.test/" + std::to_string(i)}}).ok());
    history = invoke("get_link_history");
    ASSERT_EQ(history->size(), 500u);
    EXPECT_EQ(history->back()["url"], "https://x.test/0");
    // One of the 500 again drops nothing.
    ASSERT_TRUE(invoke("record_link_visit", {{"url", "https://x.test/7"}}).ok());
    // x.test/7 stood at index 492 and moves to index 0. The old entry has to go before the list is
    // cut to 500; otherwise there would be 501 for a moment and x.test/0 would be lost.
    history = invoke("get_link_history");
    EXPECT_EQ(history->size(), 500u);
    EXPECT_EQ(history->front()["url"], "https://x.test/7");
    EXPECT_EQ(history->back()["url"], "https://x.test/0");
    EXPECT_EQ(stored().link_history.size(), 500u);

    auto missing = invoke("record_link_visit", {{"messageId", "acc:INBOX:1"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().full(), HasSubstr("missing required key url"));
}

TEST_F(SavedListsTest, ArgumentsAsThePageWritesThemAreReadWholeOrNotAtAll) {
    // Each list gets one entry first, so a refused command that emptied or replaced a list would
    // be noticed below.
    ASSERT_TRUE(invoke("save_stationery", {{"stationery", Json::parse(R"([{"id": "s1", "name": "Letter"}])")}}).ok());
    ASSERT_TRUE(invoke("save_signatures", {{"accountId", "acc"}, {"signatures", Json::parse(R"([{"id": "1", "name": "Plain", "content": "Ann"}])")}}).ok());
    ASSERT_TRUE(invoke("record_link_visit", {{"url", "https://first.test/"}}).ok());

    using storage::config::AppConfig;
    // The arguments are kept as text because some repeat a key, and a parsed Json object holds
    // each key only once, so the repetition would be lost before the command sees it.
    struct Case {
        const char* command;
        const char* args;
        const char* refusal;  // empty: taken, and `saved` holds for config.toml
        std::function<void(const AppConfig&)> saved;
    };
    // A repeated key is refused at the top level and inside an entry alike, while an unknown key
    // is ignored at both levels. The cases run in order on the same settings, so each one that is
    // taken changes what the next starts from.
    const Case cases[] = {
        {"save_stationery", R"({"stationery": [{"id": "s2"}]})",
         "invalid args `stationery` for command `save_stationery`: missing field `name`", nullptr},
        {"save_stationery", R"({"stationery": [{"id": "s2", "name": "A", "name": "B"}]})",
         "invalid args `stationery` for command `save_stationery`: duplicate field `name`", nullptr},
        {"save_stationery", R"({"stationery": [], "stationery": []})",
         "invalid args `stationery` for command `save_stationery`: duplicate field `stationery`", nullptr},
        {"save_stationery", R"({})", "invalid args `stationery` for command `save_stationery`", nullptr},
        {"save_stationery", R"({"stationery": [{"id": "s2", "name": "A", "colour": "red", "priority": null}], "extra": 1})",
         "",
         [](const AppConfig& c) {
             // One entry, s2, shows that the save replaced s1 instead of adding to it. An ASSERT
             // here leaves only this function, not the whole test.
             ASSERT_EQ(c.stationery.size(), 1u);
             EXPECT_EQ(c.stationery[0].id, "s2");
             EXPECT_EQ(c.stationery[0].body_type, "");
             // A priority of null counts the same as one that is not given.
             EXPECT_EQ(c.stationery[0].priority, std::nullopt);
         }},
        {"save_signatures", R"({"accountId": "acc", "signatures": [{"id": "2", "name": "x"}]})",
         "invalid args `signatures` for command `save_signatures`: missing field `content`", nullptr},
        {"save_signatures", R"({"accountId": "acc", "signatures": [{"id": "2", "name": "x", "content": "a", "content": "b"}]})",
         "invalid args `signatures` for command `save_signatures`: duplicate field `content`", nullptr},
        {"save_signatures", R"({"accountId": "acc", "accountId": "other", "signatures": []})",
         "invalid args `accountId` for command `save_signatures`: duplicate field `accountId`", nullptr},
        {"save_signatures", R"({"signatures": []})", "invalid args `accountId` for command `save_signatures`", nullptr},
        {"save_signatures", R"({"accountId": "acc", "signatures": [{"id": "2", "name": "x", "content": "c", "format": "Markdown"}]})",
         "invalid args `signatures` for command `save_signatures`", nullptr},
        {"save_signatures", R"({"accountId": "acc", "signatures": [{"id": "2", "name": "x", "content": "c", "html": true, "isDefault": true}]})",
         "",
         [](const AppConfig& c) {
             ASSERT_EQ(c.signatures.at("acc").size(), 1u);
             const auto& s = c.signatures.at("acc")[0];
             EXPECT_EQ(s.id, "2");
             EXPECT_TRUE(s.is_default);
             // The unknown key "html" has no effect on the format, which stays at its default.
             EXPECT_EQ(s.format, storage::config::SignatureFormat::Plaintext);
         }},
        {"record_link_visit", R"({"messageId": "acc:INBOX:1"})",
         "invalid args `url` for command `record_link_visit`: command record_link_visit missing required key url", nullptr},
        {"record_link_visit", R"({"url": "https://a.test/", "url": "https://b.test/"})",
         "invalid args `url` for command `record_link_visit`: duplicate field `url`", nullptr},
        {"record_link_visit", R"({"url": 5})", "invalid args `url` for command `record_link_visit`", nullptr},
        {"record_link_visit", R"({"url": "https://c.test/", "subject": null, "tracking": 1})", "",
         [](const AppConfig& c) {
             // The entry from the start of the test and this one. The file lists the oldest visit
             // first, so the new one is at the back, while get_link_history answers with the
             // newest in front.
             ASSERT_EQ(c.link_history.size(), 2u);
             EXPECT_EQ(c.link_history.back().url, "https://c.test/");
             EXPECT_EQ(c.link_history.back().subject, std::nullopt);
             EXPECT_EQ(c.link_history.back().message_id, std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        // Taken anew for each case, since the cases that succeed change the file.
        const AppConfig before = stored();
        // Hands over the raw text, so the command's own reading of it is tested, repeated keys
        // included.
        auto answer = twin.invoke_text(c.command, c.args);
        const std::string what = std::string(c.command) + " " + c.args;
        if (*c.refusal != '\0') {
            ASSERT_FALSE(answer.ok()) << what;
            EXPECT_THAT(answer.error().full(), HasSubstr(c.refusal)) << what;
            EXPECT_TRUE(stored() == before) << what << ": config.toml changed";
            // The file alone would not show a change made in memory and never saved; the next
            // successful save would then write it.
            EXPECT_TRUE(twin.state->storage.config.lock()->get().config == before) << what << ": the settings changed";
        } else {
            ASSERT_TRUE(answer.ok()) << what << ": " << answer.error().full();
            EXPECT_EQ(*answer, Json()) << what;
            c.saved(stored());
        }
    }
}

TEST_F(SavedListsTest, AFailedSaveIsReportedAndTheChangeKeptForTheNextSave) {
    ASSERT_TRUE(invoke("record_link_visit", {{"url", "https://kept.test/"}}).ok());
    // A folder where the lock file beside config.toml belongs: no save can take it.
    const auto lock = twin.folders.config / ".config.toml.lock";
    // The save before may have left a lock file here, and a folder cannot be created while a file
    // has its name. Removing a path that does not exist is no error.
    std::filesystem::remove(lock);
    std::filesystem::create_directory(lock);
    struct Case {
        const char* command;
        Json args;
    };
    // The order matters for the end of the test: new.test is recorded first and then cleared
    // together with kept.test, all in memory.
    const Case cases[] = {
        {"save_stationery", {{"stationery", Json::parse(R"([{"id": "s1", "name": "Letter"}])")}}},
        {"save_signatures", {{"accountId", "acc"}, {"signatures", Json::parse(R"([{"id": "1", "name": "P", "content": "A"}])")}}},
        {"record_link_visit", {{"url", "https://new.test/"}}},
        {"clear_link_history", Json::object()},
    };
    for (const Case& c : cases) {
        auto answer = invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command;
        EXPECT_THAT(answer.error().full(), HasSubstr("config.toml")) << c.command;
    }
    // The file still holds only what was saved before the lock was blocked, the visit to
    // kept.test.
    EXPECT_EQ(stored().link_history.size(), 1u);
    EXPECT_TRUE(stored().stationery.empty());
    // In memory all four changes have been made although each command reported an error: the
    // history is empty, and the stationery and the signature are there.
    EXPECT_EQ(*invoke("get_link_history"), Json::array());
    EXPECT_EQ(invoke("get_stationery")->size(), 1u);
    EXPECT_EQ(invoke("get_signatures", {{"accountId", "acc"}})->size(), 1u);

    // The folder is empty, so a plain remove takes it away and the next save can create its lock
    // file.
    std::filesystem::remove(lock);
    // Saving any one change writes the whole settings, and so brings the earlier failed changes to
    // the file as well.
    ASSERT_TRUE(invoke("record_link_visit", {{"url", "https://after.test/"}}).ok());
    auto saved = stored();
    EXPECT_EQ(saved.stationery.size(), 1u);
    EXPECT_EQ(saved.signatures.at("acc").size(), 1u);
    // Only this visit is left: kept.test was in the file until now, and its disappearance shows
    // that the clearing was saved too.
    ASSERT_EQ(saved.link_history.size(), 1u);
    EXPECT_EQ(saved.link_history[0].url, "https://after.test/");
}

TEST_F(SavedListsTest, APoisonedConfigurationLockIsReported) {
    // The exception leaves the block while the guard is still held, and the guard's destruction
    // during unwinding marks the lock as poisoned. Catching it here lets the test go on with the
    // lock in that state.
    try {
        auto config = twin.state->storage.config.lock();
        throw std::runtime_error("a task failed inside");
    } catch (const std::runtime_error&) {
    }
    // Commands that only read are refused as well, since a task that failed halfway may have left
    // the settings half changed.
    for (const char* command : {"get_stationery", "get_link_history", "clear_link_history"}) {
        auto answer = invoke(command);
        ASSERT_FALSE(answer.ok()) << command;
        EXPECT_EQ(answer.error().full(), "poisoned lock: another task failed inside") << command;
    }
    auto answer = invoke("save_signatures", {{"accountId", "acc"}, {"signatures", Json::array()}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().full(), "poisoned lock: another task failed inside");
    // These three need arguments to get as far as the lock: without them they would be refused for
    // the missing argument, with another text.
    const std::pair<const char*, Json> with_arguments[] = {
        {"save_stationery", {{"stationery", Json::array()}}},
        {"get_signatures", {{"accountId", "acc"}}},
        {"record_link_visit", {{"url", "https://a.test/"}}},
    };
    for (const auto& [command, args] : with_arguments) {
        auto refused = invoke(command, args);
        ASSERT_FALSE(refused.ok()) << command;
        // The lock stays poisoned through every call: no command clears the mark by having met it.
        EXPECT_EQ(refused.error().full(), "poisoned lock: another task failed inside") << command;
    }
}

}  // namespace
}  // namespace lw::test
