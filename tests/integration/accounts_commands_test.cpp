// The account commands through the command table, on a real application
// state in temporary folders, with gnome-keyring on a private session bus
// (checked with secret-tool) and Dovecot for the password a login uses.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/imap/pool.hpp"
#include "email/session.hpp"
#include "keyring_peer.hpp"
#include "peers.hpp"
#include "storage/config/manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace lw {
namespace {

namespace fs = std::filesystem;

// The result is one server block of an account. Its sign-in method is fixed to "password", so a
// test that wants another one overwrites the "auth" key afterwards.
Json server(const std::string& host, uint16_t port, const std::string& security = "tls") {
    return {{"host", host}, {"port", port}, {"security", security}, {"auth", "password"}};
}

// Without a password the key is absent, not null or empty. The tests below tell these cases apart:
// an absent password stores nothing, while an empty one is stored as empty.
Json request(const std::string& name, std::optional<std::string> password = std::nullopt) {
    Json r = {{"name", name},
              {"email", "me@example.org"},
              {"protocol", "imap"},
              {"incoming", server("127.0.0.1", 1)},  // nothing listens: the first sync fails at once
              {"outgoing", server("smtp.invalid", 465)},
              {"enabled", true}};
    if (password) r["password"] = *password;
    return r;
}

// Googletest builds a new fixture object for each test, so the folders and the application state
// start fresh, while the keyring peer is shared. Entries a test leaves in the keyring can
// therefore be seen by a later one.
class AccountCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { keyring_ = &test::KeyringPeer::shared(); }

    // What secret-tool finds under `key`, or "<none>".
    std::string in_keyring(const std::string& key) {
        // The key stands between single quotes in a shell command, so it must not contain one
        // itself. The exit status is what separates an entry holding an empty password (status 0,
        // no output) from no entry.
        auto run = keyring_->run("secret-tool lookup service larkwhistle username '" + key + "'");
        return run.status == 0 ? run.out : "<none>";
    }

    // A failure is recorded but does not end the test, and the caller then gets a null value. The
    // error text after << is evaluated only when the expectation fails, so error() is not asked of
    // a good result.
    Json add(const Json& account) {
        auto added = twin_.invoke("add_account", {{"account", account}});
        EXPECT_TRUE(added.ok()) << added.error().full();
        return added.ok() ? *added : Json();
    }

    Json accounts() {
        auto listed = twin_.invoke("get_accounts");
        EXPECT_TRUE(listed.ok()) << listed.error().full();
        return listed.ok() ? *listed : Json();
    }

    // An account of the peer's user in accounts/<folder>, written as
    // add_account writes it, without the first sync it starts; its id.
    std::string save_dovecot_account(const test::DovecotPeer& dovecot, const std::string& folder) {
        // The id is fixed and shares nothing with the folder name, so a test can tell which of the
        // two a command went by. A second call in the same test would reuse the id.
        const std::string id = "5d0c3b4e-8f7a-4c61-9a2e-0b1c2d3e4f50";
        storage::config::AccountConfig record;
        record.id = id;
        record.name = "Dovecot";
        record.email = test::DovecotPeer::user();
        record.protocol = "imap";
        record.incoming = {"localhost", dovecot.imaps_port(), "tls", "password", test::DovecotPeer::user()};
        // The folder has to be mapped to the id, because the folder name cannot be derived from
        // it. Saving the file alone would not tell the storage which folder this id means.
        twin_.state->storage.insert_folder(id, folder);
        // The configuration manager is reached through this guard, which stays locked until the
        // function returns.
        auto config = twin_.state->storage.config.lock();
        EXPECT_TRUE(config->get().save_account(accounts_folder() / folder, record).ok());
        // The record has no password field filled in, so the password is handed over separately,
        // under the same id the login will look for.
        auth::remember(id, test::DovecotPeer::password());
        return id;
    }

    fs::path accounts_folder() const { return twin_.folders.data / "accounts"; }

    test::KeyringPeer* keyring_ = nullptr;
    // The order of these two members matters: twin_ is built from home_, and members are destroyed
    // in reverse, so the folder outlives the application state that uses it.
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

// The three names differ only in case and lead to the same folder name "work". The first gets it
// plain, the second gets "work-2", and the third skips 3, which exists on disk, and gets "work-4".
TEST_F(AccountCommandsTest, AddingNumbersFoldersStoresThePasswordAndListsTheAccount) {
    // A folder left on disk by an account that is gone is not reused.
    fs::create_directories(accounts_folder() / "work-3");

    // The blanks and the tab around the password are there to be trimmed; the blank inside it has
    // to survive.
    const Json first = add(request("Work", "  s3cret pass \t"));
    const Json second = add(request("work"));
    const Json third = add(request("WORK", ""));
    ASSERT_FALSE(first.is_null());
    std::vector<std::string> folders;
    // The answer gives the full path of the folder, and only its last component is compared, since
    // the part before it depends on the temporary folder.
    for (const Json& a : {first, second, third}) folders.push_back(fs::path(a["storagePath"].get<std::string>()).filename());
    EXPECT_EQ(folders, (std::vector<std::string>{"work", "work-2", "work-4"}));

    for (const Json& a : {first, second, third}) {
        const fs::path dir = a["storagePath"].get<std::string>();
        EXPECT_TRUE(fs::is_directory(dir / "mailboxes")) << dir;
        EXPECT_TRUE(fs::is_directory(dir / "attachments")) << dir;
        // The record is read back from disk, so this checks what was written and not just what the
        // command answered.
        auto stored = storage::config::ConfigManager::load_account(dir);
        ASSERT_TRUE(stored.ok()) << stored.error().full();
        EXPECT_EQ(stored->id, a["id"]);
        // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(std::string(a["id"]).size(), 36u);
    }
    EXPECT_EQ(in_keyring(first["id"]), "s3cret pass") << "trimmed as the connection test trims it";
    EXPECT_EQ(in_keyring(second["id"]), "<none>") << "no password given, none stored";
    EXPECT_EQ(in_keyring(third["id"]), "") << "an empty password is stored empty";

    // The request's "enabled" is required but a new account is always enabled.
    Json home = request("Home");
    // The false value is sent on purpose, so that the true value in the answer cannot have come
    // from the request.
    home["enabled"] = false;
    const Json disabled = add(home);
    EXPECT_EQ(disabled["enabled"], true);
    EXPECT_EQ(disabled["watchForNewMail"], true);
    EXPECT_TRUE(disabled["lastSync"].is_null());
    EXPECT_EQ(disabled["identities"], Json::array());

    const Json listed = accounts();
    ASSERT_EQ(listed.size(), 4u);
    // Whole objects are compared, so the answer of add_account and the entry in the list must
    // agree in every field. The indexes also pin the list to the order of adding.
    EXPECT_EQ(listed[0], first);
    EXPECT_EQ(listed[1], second);
    EXPECT_EQ(listed[2], third);

    // An account whose folder was deleted by hand drops out of the list; the others keep their order.
    fs::remove_all(second["storagePath"].get<std::string>());
    const Json after = accounts();
    // Four accounts less the deleted one leave three. The third account moves up from index 2 to
    // index 1.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0]["id"], first["id"]);
    EXPECT_EQ(after[1]["id"], third["id"]);
}

// Both requests fail while the arguments are read, before the command does any work. The full
// error text is compared because it names the argument, the command and the offending field.
TEST_F(AccountCommandsTest, ArgumentsThatCannotBeReadRunNothing) {
    Json no_enabled = request("Work");
    no_enabled.erase("enabled");
    auto refused = twin_.invoke("add_account", {{"account", no_enabled}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "invalid args `account` for command `add_account`: missing field `enabled`");
    Json big_port = request("Work");
    // The number is set directly in the JSON, since server() takes a uint16_t and could not carry
    // it. 70000 is above 65535, the largest value that fits.
    big_port["incoming"]["port"] = 70000;
    refused = twin_.invoke("add_account", {{"account", big_port}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "invalid args `account` for command `add_account`: invalid value: integer "
                                      "`70000`, expected u16 for key `incoming.port`");
    // Neither the list nor the disk may show a trace of the refused requests; "work" is the folder
    // the name would have led to.
    EXPECT_EQ(accounts(), Json::array());
    EXPECT_FALSE(fs::exists(accounts_folder() / "work"));
}

// The record on disk is first given values that an update request does not carry, then updated.
// Reading it again shows which fields came from the request, which were kept and which were
// cleared.
TEST_F(AccountCommandsTest, UpdatingAppliesTheEditedFieldsAndKeepsTheRest) {
    const Json added = add(request("Work", "pw"));
    const std::string id = added["id"];
    const fs::path dir = added["storagePath"].get<std::string>();
    {
        // What only other commands write: sync results, the provider, special folders, the learned limit.
        auto stored = storage::config::ConfigManager::load_account(dir);
        ASSERT_TRUE(stored.ok());
        stored->special_folders = {{"sent", "Sent Items"}};
        stored->oauth2_provider = "gmail";
        stored->learned_messages_per_connection = 77;
        stored->last_sync = "2026-01-02T03:04:05Z";
        // An identity is stored so that the empty list after the update shows it was cleared and
        // not merely absent from the start.
        stored->identities = {{"i1", "Main", "me@example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
        // The guard ends with this block, so the configuration is not locked by the test while
        // update_account runs.
        auto config = twin_.state->storage.config.lock();
        ASSERT_TRUE(config->get().save_account(dir, *stored).ok());
    }
    auto watcher = std::make_shared<sync::StopSignal>();
    // No real watcher runs behind this signal. The test puts it in the map under the account's id
    // and later reads from it what the command did. The lock on the map ends with the statement.
    twin_.state->watchers.signals.lock()->get()[id] = watcher;

    Json updates = request("Private");
    updates.erase("password");
    // This value, like the "id" and "lastSync" set below, is one the command must not take over:
    // the account stays enabled and keeps its id and its last sync time.
    updates["enabled"] = false;
    updates["displayName"] = "Me Myself";
    updates["outgoing"]["username"] = "me2";
    updates["messagesPerConnection"] = 25;
    updates["pop"] = {{"leaveOnServer", false}, {"deleteAfterDays", 3}};
    updates["id"] = "someone-else";
    updates["lastSync"] = "never";
    auto updated = twin_.invoke("update_account", {{"id", id}, {"updates", updates}});
    ASSERT_TRUE(updated.ok()) << updated.error().full();
    EXPECT_EQ((*updated)["name"], "Private");
    EXPECT_EQ((*updated)["displayName"], "Me Myself");
    EXPECT_EQ((*updated)["id"], id);
    EXPECT_EQ((*updated)["enabled"], true);
    EXPECT_EQ((*updated)["lastSync"], "2026-01-02T03:04:05Z");
    EXPECT_EQ((*updated)["identities"], Json::array()) << "a record without identities clears them";
    EXPECT_EQ((*updated)["storagePath"], dir.string());
    // take_wake() consumes the wake it reports, so the second call gives false when the update
    // woke the watcher a single time. The signal must also not be stopped, which would end the
    // watcher instead of letting it see the new settings.
    EXPECT_TRUE(watcher->take_wake()) << "the running watcher is woken";
    EXPECT_FALSE(watcher->take_wake()) << "once";
    EXPECT_FALSE(watcher->stopped());

    auto stored = storage::config::ConfigManager::load_account(dir);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->outgoing.username, "me2");
    EXPECT_EQ(stored->messages_per_connection, 25u);
    // The request gives the first two values, and the third, the size in KB above which messages
    // are skipped, was left out and becomes 0.
    EXPECT_EQ(stored->pop, (storage::config::PopOptions{false, 3, 0}));
    EXPECT_EQ(stored->special_folders, (std::map<std::string, std::string>{{"sent", "Sent Items"}}));
    EXPECT_EQ(stored->oauth2_provider, "gmail");
    EXPECT_EQ(stored->learned_messages_per_connection, 77u);
    // The list must show the same object the update returned, so both reflect the saved record.
    EXPECT_EQ(accounts()[0], *updated);

    // A second update that leaves the optional values out clears them.
    auto cleared = twin_.invoke("update_account", {{"id", id}, {"updates", request("Private")}});
    ASSERT_TRUE(cleared.ok());
    EXPECT_TRUE((*cleared)["displayName"].is_null());
    EXPECT_TRUE((*cleared)["messagesPerConnection"].is_null());
    EXPECT_EQ((*cleared)["pop"], (Json{{"leaveOnServer", true}, {"deleteAfterDays", 0}, {"skipOverKb", 0}}));

    // An account without a watcher gets none (one that signs in with
    // OAuth2 starts no first sync and no watcher when added).
    Json oauth = request("Other");
    oauth["incoming"]["auth"] = "oauth2";
    const Json other = add(oauth);
    ASSERT_TRUE(twin_.invoke("update_account", {{"id", other["id"]}, {"updates", request("Other 2")}}).ok());
    // The entry is looked up with count(), because operator[] on the map would itself create the
    // entry the test says must not be there.
    EXPECT_EQ(twin_.state->watchers.signals.lock()->get().count(other["id"]), 0u);

    // A missing folder fails to load and writes nothing.
    fs::remove_all(other["storagePath"].get<std::string>());
    auto missing = twin_.invoke("update_account", {{"id", other["id"]}, {"updates", request("Other 3")}});
    ASSERT_FALSE(missing.ok());
    // Finding the prefix at position 0 means the text starts with it. What follows is the reason
    // the load failed, which is not pinned here.
    EXPECT_EQ(missing.error().full().rfind("Failed to load account: ", 0), 0u) << missing.error().full();
    // Saving could have created the folder again, so its absence shows that the command stopped
    // after the failed load.
    EXPECT_FALSE(fs::exists(other["storagePath"].get<std::string>()));
}

// The second account, "Keep", is the control: its list entry, its line in the configuration and
// its password must be there after "Gone" is removed.
TEST_F(AccountCommandsTest, RemovingTakesEverythingOfTheAccountAndNothingElse) {
    const Json keep = add(request("Keep", "keep-pw"));
    const Json gone = add(request("Gone", "gone-pw"));
    const std::string id = gone["id"];
    // An account can have two keyring entries, the password under its id and the refresh token
    // under the id with a suffix. Storing both makes the checks below cover both.
    ASSERT_TRUE(auth::store_refresh_token(id, "refresh-token").ok());
    ASSERT_EQ(in_keyring(id + "_oauth2_refresh"), "refresh-token");
    auto watcher = std::make_shared<sync::StopSignal>();
    twin_.state->watchers.signals.lock()->get()[id] = watcher;
    const fs::path gone_dir = gone["storagePath"].get<std::string>();
    // A file inside a subfolder makes sure that the removal has to go through the tree and not
    // just delete empty folders.
    test::write_file(gone_dir / "mailboxes" / "INBOX.mbox", "From x\n");

    auto removed = twin_.invoke("remove_account", {{"id", id}});
    ASSERT_TRUE(removed.ok()) << removed.error().full();
    EXPECT_TRUE(removed->is_null());
    EXPECT_FALSE(fs::exists(gone_dir));
    EXPECT_EQ(in_keyring(id), "<none>");
    EXPECT_EQ(in_keyring(id + "_oauth2_refresh"), "<none>");
    // The map entry is gone by now, but the test's own shared pointer keeps the signal alive, so
    // its state can still be read. Removal stops the watcher, where an update only wakes it.
    EXPECT_TRUE(watcher->stopped());
    EXPECT_EQ(twin_.state->watchers.signals.lock()->get().count(id), 0u);
    EXPECT_FALSE(twin_.state->storage.mapped_folder(id).has_value());
    const Json listed = accounts();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], keep["id"]);
    // Opening the configuration again from its folder shows that the shortened account list was
    // saved and not only changed in memory.
    auto reopened = storage::config::ConfigManager::open(twin_.folders.config);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->config.accounts, (std::vector<std::string>{keep["id"]}));
    EXPECT_EQ(in_keyring(keep["id"]), "keep-pw");

    // The freed folder name goes to the next account of that name.
    const Json again = add(request("Gone"));
    EXPECT_EQ(again["storagePath"], gone_dir.string());
}

// The folder mapping is changed by hand to point at places that do not belong to the account being
// removed. The command still succeeds each time, but the place pointed at must stay untouched.
TEST_F(AccountCommandsTest, RemovingNeverDeletesAFolderThatIsNotTheAccountsOwn) {
    const Json keep = add(request("Keep", "keep-pw"));
    const Json gone = add(request("Gone"));
    const fs::path keep_dir = keep["storagePath"].get<std::string>();
    const fs::path gone_dir = gone["storagePath"].get<std::string>();

    // The removed account's folder name points at another account's folder.
    twin_.state->storage.insert_folder(gone["id"], keep_dir.filename());
    ASSERT_TRUE(twin_.invoke("remove_account", {{"id", gone["id"]}}).ok());
    EXPECT_TRUE(fs::exists(keep_dir / "account.toml"));
    EXPECT_EQ(in_keyring(keep["id"]), "keep-pw");

    // ... or outside the accounts folder.
    const Json third = add(request("Third"));
    const fs::path outside = home_ / "precious";
    test::write_file(outside / "file", "x");
    // The steps upwards are counted from the accounts folder and have to end in home_, where
    // "precious" lies. If the depth of the twin's folders changes, this path has to change with
    // it.
    twin_.state->storage.insert_folder(third["id"], "../../../precious");
    ASSERT_TRUE(twin_.invoke("remove_account", {{"id", third["id"]}}).ok());
    EXPECT_TRUE(fs::exists(outside / "file"));

    // A folder already deleted by hand: still a success, and the rest is cleaned.
    const Json fourth = add(request("Fourth", "pw4"));
    fs::remove_all(fourth["storagePath"].get<std::string>());
    ASSERT_TRUE(twin_.invoke("remove_account", {{"id", fourth["id"]}}).ok());
    EXPECT_EQ(in_keyring(fourth["id"]), "<none>");
    // Of the four accounts added so far three were removed, so only "Keep" is left.
    EXPECT_EQ(accounts().size(), 1u);

    // An id that names no account is refused and touches no keyring entry of that name.
    ASSERT_TRUE(auth::write_secret("pgp_ABCD_passphrase", "phrase").ok());
    auto unknown = twin_.invoke("remove_account", {{"id", "pgp_ABCD_passphrase"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().full(), "Unknown account: pgp_ABCD_passphrase");
    EXPECT_EQ(in_keyring("pgp_ABCD_passphrase"), "phrase");
    EXPECT_EQ(accounts().size(), 1u);
    // The shared keyring outlives this test, and another test expects no entry under this same
    // name, so it is taken out again.
    ASSERT_TRUE(auth::remove_secret("pgp_ABCD_passphrase").ok());
    (void)gone_dir;
}

// Work of the account that is still ending keeps writing files into its
// folder while the account is removed: the removal still succeeds and takes
// the whole folder, and nothing is left beside the other account folders.
TEST_F(AccountCommandsTest, RemovingTakesTheFolderWhileLateWorkStillWritesInIt) {
    // Whether a write lands in the middle of the removal is a matter of timing, so ten rounds
    // raise the chance of it. Each round can use the same name because the one before removed the
    // folder.
    for (int round = 0; round < 10; ++round) {
        const Json gone = add(request("Busy"));
        const fs::path dir = gone["storagePath"].get<std::string>();
        // The writer creates no folders, so both must exist before it starts. Creating one that is
        // already there is no error.
        for (const char* sub : {"mail", "attachments"}) fs::create_directories(dir / sub);
        // The flag is atomic because this thread sets it while the writer reads it.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            // As an mbox append or an attachment save does: files opened by
            // path in folders that already exist; nothing makes folders.
            for (int n = 0; !stop; ++n) {
                // Odd numbers go to "mail" and even ones to "attachments". The stream is a
                // temporary and closes at the end of the statement. Once the folder is gone the
                // open fails quietly, and the loop simply goes on.
                std::ofstream(dir / (n % 2 ? "mail" : "attachments") / ("late-" + std::to_string(n))) << "x";
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the folder fills
        auto removed = twin_.invoke("remove_account", {{"id", gone["id"]}});
        // The writer is stopped and joined before the first ASSERT. A failed ASSERT returns at
        // once, and destroying a thread that is still joinable would end the whole program.
        stop = true;
        writer.join();
        ASSERT_TRUE(removed.ok()) << removed.error().full();
        EXPECT_FALSE(fs::exists(dir));
    }
    std::vector<std::string> left;
    // Listing the parent folder also finds leftovers under some other name, which checking the old
    // path alone would miss.
    for (const auto& entry : fs::directory_iterator(accounts_folder())) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(AccountCommandsTest, AStoredPasswordIsTheOneTheNextLoginUses) {
    test::UseTestCa ca;
    test::DovecotPeer dovecot;
    Json account = request("Dovecot", "wrong-password");
    // The incoming server block names no user, so the address has to be the Dovecot user for the
    // login to use the right name.
    account["email"] = test::DovecotPeer::user();
    account["incoming"] = server("localhost", dovecot.imaps_port());
    const Json added = add(account);
    const std::string id = added["id"];
    // Each call loads the record from disk and opens a new connection, so the second login cannot
    // profit from the first. The record goes in as it was saved, and the password is found through
    // the account.
    auto login = [&]() -> Result<void> {
        auto stored = storage::config::ConfigManager::load_account(added["storagePath"].get<std::string>());
        if (!stored.ok()) return std::move(stored).error();
        // The coroutine takes the record as a parameter by value, which puts a copy in its own
        // frame, and the lambda captures nothing. A reference could dangle while the coroutine is
        // suspended.
        return runtime::block_on([](storage::config::AccountConfig a) -> runtime::Task<Result<void>> {
            LW_CO_TRY(auto session, co_await email::session::connect_imap(a));
            co_return co_await email::imap::ImapSession::logout(std::move(session));
        }(*stored));
    };
    EXPECT_FALSE(login().ok()) << "the wrong password is refused";

    // The trailing line break has to be trimmed before storing; the keyring check below compares
    // with the bare password.
    auto stored = twin_.invoke("store_account_password", {{"accountId", id}, {"password", test::DovecotPeer::password() + "\n"}});
    ASSERT_TRUE(stored.ok()) << stored.error().full();
    EXPECT_TRUE(stored->is_null());
    EXPECT_EQ(in_keyring(id), test::DovecotPeer::password());
    auto second = login();
    EXPECT_TRUE(second.ok()) << second.error().full();

    auto unknown = twin_.invoke("store_account_password", {{"accountId", "pgp_ABCD_passphrase"}, {"password", "x"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().full(), "Failed to store password: Unknown account: pgp_ABCD_passphrase");
    // The refused id must not have created an entry either, since any text could otherwise be
    // written to the keyring as an account.
    EXPECT_EQ(in_keyring("pgp_ABCD_passphrase"), "<none>");
}

TEST_F(AccountCommandsTest, AnAccountsFolderNameIsNotItsId) {
    test::UseTestCa ca;
    test::DovecotPeer dovecot;
    dovecot.deliver(test::DovecotPeer::user(), "Subject: one\r\nMessage-ID: <one@example.org>\r\n\r\nbody\r\n");
    const std::string folder = "dovecot";
    const std::string id = save_dovecot_account(dovecot, folder);
    auto synced = twin_.invoke("sync_account", {{"accountId", id}});
    ASSERT_TRUE(synced.ok()) << synced.error().full();
    // The count comes from the database opened by the account's id. A failure gives 0, which
    // differs from the expected 1 and so cannot pass for a good answer.
    auto rows = [&] {
        auto db = twin_.state->storage.open_database(id);
        EXPECT_TRUE(db.ok());
        auto all = db.ok() ? db->get_all_messages() : Result<std::vector<storage::MessageRecord>>(Error("no database"));
        return all.ok() ? all->size() : size_t(0);
    };
    ASSERT_EQ(rows(), 1u);

    // The folder "dovecot" exists on disk with a valid record in it, so only a strict lookup by id
    // can refuse this call.
    auto sync_by_folder = twin_.invoke("sync_account", {{"accountId", folder}});
    ASSERT_FALSE(sync_by_folder.ok());
    EXPECT_EQ(sync_by_folder.error().full(), "Failed to load account: Unknown account: dovecot");
    EXPECT_EQ(rows(), 1u) << "no second copy under the folder's name";

    auto update_by_folder = twin_.invoke("update_account", {{"id", folder}, {"updates", request("Renamed")}});
    ASSERT_FALSE(update_by_folder.ok());
    EXPECT_EQ(update_by_folder.error().full(), "Failed to load account: Unknown account: dovecot");
    // The refused update carried the name "Renamed"; the old name shows that nothing of it was
    // saved.
    EXPECT_EQ(accounts()[0]["name"], "Dovecot");
}

TEST_F(AccountCommandsTest, EverythingAddingAndSyncingCreateIsOwnerOnlyWhateverTheUmask) {
    // Under this umask, folders made with default permissions get 0755 and files get 0644, so the
    // modes expected below must have been asked for explicitly. The umask belongs to the whole
    // process, so it is put back before the first ASSERT can leave the test.
    const mode_t old_umask = ::umask(022);
    const Json added = add(request("Added"));
    test::UseTestCa ca;
    test::DovecotPeer dovecot;
    dovecot.deliver(test::DovecotPeer::user(), "Subject: one\r\nMessage-ID: <one@example.org>\r\n\r\nbody\r\n");
    // This account comes in without add_account, so its mail folders are the work of the sync.
    // Together the two accounts cover both ways in which folders come into being.
    const std::string id = save_dovecot_account(dovecot, "synced");
    auto synced = twin_.invoke("sync_account", {{"accountId", id}});
    ::umask(old_umask);
    ASSERT_TRUE(synced.ok()) << synced.error().full();

    const fs::path added_dir = added["storagePath"].get<std::string>();
    const fs::path synced_dir = accounts_folder() / "synced";
    struct Case {
        fs::path path;
        mode_t mode;
    };
    const Case cases[] = {
        {added_dir / "mailboxes", 0700},          {added_dir / "attachments", 0700},
        {synced_dir / "mailboxes", 0700},         {synced_dir / "attachments", 0700},
        {synced_dir / "attachments" / "Sent", 0700}, {synced_dir / "mailboxes" / "Sent.mbox", 0600},
        {synced_dir / "mailboxes" / "INBOX.mbox", 0600},
    };
    for (const Case& c : cases) {
        struct stat info {};
        ASSERT_EQ(::stat(c.path.c_str(), &info), 0) << c.path;
        // The mask keeps the nine permission bits and drops the file type, which stat returns in
        // the same field.
        EXPECT_EQ(info.st_mode & 0777, c.mode) << c.path;
    }
}

}  // namespace
}  // namespace lw
