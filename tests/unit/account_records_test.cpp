/*
 * Checks how account records cross between the front end's JSON and the program's own structures.
 * One test writes a stored account out and compares keys, order and nulls; the other reads many
 * JSON variants and compares a one-line summary or the exact error text. The reading cases are
 * built from complete base objects by two helpers that work on copies, so no case affects the
 * next.
 */
#include "accounts/records.hpp"

#include <gtest/gtest.h>

namespace lw::accounts {
namespace {

using Json = nlohmann::ordered_json;

// Has no username on purpose: the reader accepts a server without one, so this block serves as
// both incoming and outgoing in the reading cases.
const Json kServer = {{"host", "imap.example.org"}, {"port", 993}, {"security", "tls"}, {"auth", "password"}};

// The base is taken by value, so the shared constants stay as they are. Replacement is shallow:
// giving `pop` as {"skipOverKb": 7} sets the whole object, and the reader has to fill in the other
// two pop values itself.
Json with(Json base, const Json& changes) {
    for (const auto& [key, value] : changes.items()) base[key] = value;
    return base;
}

// Erasing a key that is not there does nothing, so a misspelt key would leave the base complete
// and the case would fail on its expected error.
Json without(Json base, const std::string& key) {
    base.erase(key);
    return base;
}

TEST(AccountRecords, AccountIsWrittenWithEveryKeyInOrderAndNullsForAbsentValues) {
    storage::config::AccountConfig stored;
    stored.id = "acc-1";
    stored.name = "Work";
    stored.email = "me@example.org";
    stored.protocol = "imap";
    // The missing username must come out as null rather than be left out; the outgoing server has
    // one, so both forms are covered.
    stored.incoming = {"imap.example.org", 993, "tls", "password", std::nullopt};
    stored.outgoing = {"smtp.example.org", 587, "starttls", "password", "me"};
    stored.identities = {{"i1", "Main", "me@example.org", std::nullopt, std::nullopt, std::nullopt, "st"}};
    // This and the next two settings are filled in so that the search for hidden names at the end
    // of the test has something to find if one is written out.
    stored.special_folders = {{"sent", "Sent Items"}};
    stored.oauth2_provider = "gmail";
    stored.learned_messages_per_connection = 50;

    Json written = to_json(account_from_config(stored, "/data/larkwhistle/accounts/work"));
    // An ordered_json keeps its keys in the order of insertion, so comparing this list checks the
    // order as well as the presence of the keys.
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "displayName", "email", "protocol", "incoming", "outgoing",
                                              "enabled", "lastSync", "syncError", "identities", "pop", "stationeryId",
                                              "downloadFullMessages", "watchForNewMail", "messagesPerConnection",
                                              "storagePath"}));
    // Reading a missing key with [] inserts a null, so this loop alone could not tell null from
    // absent; the key list above settles that. messagesPerConnection is null although a learned
    // value of 50 is stored, as the two are kept apart.
    for (const char* key : {"displayName", "lastSync", "syncError", "stationeryId", "messagesPerConnection"})
        EXPECT_TRUE(written[key].is_null()) << key;
    EXPECT_EQ(written["incoming"].dump(),
              R"({"host":"imap.example.org","port":993,"security":"tls","auth":"password","username":null})");
    EXPECT_EQ(written["outgoing"]["username"], "me");
    EXPECT_EQ(written["identities"].dump(),
              R"([{"id":"i1","name":"Main","email":"me@example.org","displayName":null,"replyTo":null,)"
              R"("signatureId":null,"stationeryId":"st"}])");
    // The stored account sets nothing for pop, so these are the defaults.
    EXPECT_EQ(written["pop"].dump(), R"({"leaveOnServer":true,"deleteAfterDays":0,"skipOverKb":0})");
    EXPECT_EQ(written["storagePath"], "/data/larkwhistle/accounts/work");
    // Not set above either: a stored account counts as enabled by default, while one read from
    // JSON without the key is disabled, as the next test shows.
    EXPECT_EQ(written["enabled"], true);
    // Searching the whole text finds a leaked name at any depth, not just among the top-level
    // keys.
    const std::string text = written.dump();
    for (const char* hidden : {"special", "oauth2", "learned", "Sent Items"})
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " must not reach the front end";
}

TEST(AccountRecords, ReadingTakesTheDefaultsAndNamesWhatIsWrong) {
    const Json account = {{"name", "Work"}, {"email", "me@example.org"}, {"protocol", "imap"},
                          {"incoming", kServer}, {"outgoing", kServer}};
    // The same as the account plus `enabled`, which an add request must have and an account may
    // lack.
    const Json add = {{"name", "Work"},          {"email", "me@example.org"}, {"protocol", "imap"},
                      {"incoming", kServer},     {"outgoing", kServer},       {"enabled", true}};
    const Json test = {{"incoming", kServer}, {"outgoing", kServer}};
    const Json discover = {{"email", "me@example.org"}, {"password", "pw"}};
    struct Case {
        std::string what;
        Result<std::string> read;  // a summary of the record, or the reader's error
        std::string expected;
    };
    // Brings the different record types to one result type so that a single table can hold them
    // all. An error passes through unchanged and `describe` runs on a successful read.
    auto summary = [](auto read, auto describe) -> Result<std::string> {
        if (!read.ok()) return std::move(read).error();
        return describe(*read);
    };
    // Absent optionals print as - or 0, so mpc=0 stands for no value given.
    auto account_summary = [](const Account& a) {
        return fmt::format("id='{}' enabled={} watch={} full={} pop={}/{}/{} ids={} display={} mpc={}", a.id, a.enabled,
                           a.watch_for_new_mail, a.download_full_messages, a.pop.leave_on_server,
                           a.pop.delete_after_days, a.pop.skip_over_kb, a.identities.size(),
                           a.display_name.value_or("-"), a.messages_per_connection.value_or(0));
    };
    // An absent password prints as - and an empty one as nothing, which keeps `password=-` and
    // `password=` apart.
    auto add_summary = [](const AddAccountRequest& r) {
        return fmt::format("full={} enabled={} password={} display={}", r.download_full_messages, r.enabled,
                           r.password.value_or("-"), r.display_name.value_or("-"));
    };
    auto test_summary = [](const ConnectionConfig& c) {
        return fmt::format("protocol={} email={} account={}", c.protocol, c.email.value_or("-"),
                           c.account_id.value_or("-"));
    };
    auto discover_summary = [](const DiscoverRequest& d) {
        return fmt::format("{} user={}", d.email, d.username.value_or("-"));
    };
    // Errors below the top level carry the path to the object or value at fault: an identity
    // without email is reported for `identities[0]`, and port 65536, one more than 16 bits can
    // hold, for `incoming.port`. A key missing at the top level has no path. Protocol falls back
    // to imap in a connection test but is required in an add request.
    const Case cases[] = {
        {"Account defaults", summary(account_from_json(account), account_summary),
         "id='' enabled=false watch=true full=false pop=true/0/0 ids=0 display=- mpc=0"},
        {"Account with values, storagePath ignored",
         summary(account_from_json(with(account, {{"id", "x"}, {"enabled", true}, {"displayName", "Me"},
                                                  {"messagesPerConnection", 40}, {"storagePath", "/elsewhere"},
                                                  {"pop", {{"skipOverKb", 7}}}})),
                 account_summary),
         "id='x' enabled=true watch=true full=false pop=true/0/7 ids=0 display=Me mpc=40"},
        {"Account null optionals", summary(account_from_json(with(account, {{"displayName", nullptr}})), account_summary),
         "id='' enabled=false watch=true full=false pop=true/0/0 ids=0 display=- mpc=0"},
        {"Account without outgoing", summary(account_from_json(without(account, "outgoing")), account_summary),
         "missing field `outgoing`"},
        {"Account identity without email",
         summary(account_from_json(with(account, {{"identities", Json::array({{{"id", "i"}, {"name", "n"}}})}})),
                 account_summary),
         "missing field `email` for key `identities[0]`"},
        {"Account port above 65535",
         summary(account_from_json(with(account, {{"incoming", with(kServer, {{"port", 65536}})}})), account_summary),
         "invalid value: integer `65536`, expected u16 for key `incoming.port`"},
        {"Account server without auth",
         summary(account_from_json(with(account, {{"incoming", without(kServer, "auth")}})), account_summary),
         "missing field `auth` for key `incoming`"},
        {"Account wrong type", summary(account_from_json(with(account, {{"name", 5}})), account_summary),
         "invalid type: integer `5`, expected a string for key `name`"},
        {"AddAccountRequest defaults", summary(add_request_from_json(add), add_summary),
         "full=false enabled=true password=- display=-"},
        {"AddAccountRequest empty password kept",
         summary(add_request_from_json(with(add, {{"password", ""}, {"enabled", false}})), add_summary),
         "full=false enabled=false password= display=-"},
        {"AddAccountRequest without enabled", summary(add_request_from_json(without(add, "enabled")), add_summary),
         "missing field `enabled`"},
        {"AddAccountRequest without protocol", summary(add_request_from_json(without(add, "protocol")), add_summary),
         "missing field `protocol`"},
        {"ConnectionConfig defaults", summary(connection_config_from_json(test), test_summary),
         "protocol=imap email=- account=-"},
        {"ConnectionConfig given",
         summary(connection_config_from_json(with(test, {{"protocol", "POP3"}, {"email", "a@b.c"}, {"accountId", "x"}})),
                 test_summary),
         "protocol=POP3 email=a@b.c account=x"},
        {"ConnectionConfig without incoming",
         summary(connection_config_from_json(without(test, "incoming")), test_summary), "missing field `incoming`"},
        {"DiscoverRequest", summary(discover_request_from_json(discover), discover_summary), "me@example.org user=-"},
        {"DiscoverRequest without password",
         summary(discover_request_from_json(without(discover, "password")), discover_summary),
         "missing field `password`"},
    };
    // Success and failure are both compared as text, so a case that expects an error also fails
    // when the read succeeds, and the other way round.
    for (const Case& c : cases) {
        const std::string got = c.read.ok() ? *c.read : c.read.error().full();
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace lw::accounts
