/*
 * Checks account settings in both directions: TOML text is parsed into an AccountConfig and
 * compared field by field, and an AccountConfig is written back as text and compared character by
 * character. Texts that should parse go through one helper, while refused texts call the parser
 * directly so that the error wording can be inspected. The last tests leave TOML aside and cover
 * the protocol check, the choice of login name, and the JSON readers for identities and POP
 * options.
 */
#include "storage/config/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::storage::config {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// Ends inside the [outgoing] table, so a key appended to this text would belong to that table and
// not to the root. Root keys have to be put in front, as kMinimal does.
const std::string kServers =
    "[incoming]\nhost = \"imap.example.org\"\nport = 993\nsecurity = \"tls\"\nauth = \"password\"\n"
    "[outgoing]\nhost = \"smtp.example.org\"\nport = 465\nsecurity = \"tls\"\nauth = \"password\"\n";
const std::string kMinimal =
    "id = \"acc-1\"\nname = \"Work\"\nemail = \"me@example.org\"\nprotocol = \"imap\"\n" + kServers;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A text that fails
// to parse is reported here with its full error, and the default AccountConfig returned instead
// lets the test run on, so later mismatches may only be consequences of that first failure.
AccountConfig read(const std::string& text) {
    auto account = parse_account_toml(text);
    EXPECT_TRUE(account.ok()) << account.error().full();
    return account.ok() ? *account : AccountConfig{};
}

TEST(AccountSettings, MinimalFileTakesTheDefaults) {
    AccountConfig account = read(kMinimal);
    EXPECT_EQ(account.id, "acc-1");
    EXPECT_TRUE(account.enabled);
    EXPECT_TRUE(account.watch_for_new_mail);
    EXPECT_FALSE(account.download_full_messages);
    EXPECT_TRUE(account.identities.empty());
    EXPECT_TRUE(account.special_folders.empty());
    // Without a [pop] table, leaveOnServer is true and the two numbers are 0, the same values the
    // JSON reader gives for an empty object.
    EXPECT_EQ(account.pop, (PopOptions{true, 0, 0}));
    // Both counts must be unset and not 0, so that a file which never mentions them can be told
    // from one that sets a number.
    EXPECT_FALSE(account.messages_per_connection.has_value());
    EXPECT_FALSE(account.learned_messages_per_connection.has_value());
    EXPECT_FALSE(account.display_name.has_value());
    EXPECT_EQ(account.incoming, (ServerConfig{"imap.example.org", 993, "tls", "password", std::nullopt}));
}

TEST(AccountSettings, RefusesMissingKeysWrongTypesAndRanges) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The pieces are joined in a fixed order: extra root keys go between head and the first table
    // header, since after a header they would count as keys of that table.
    const std::string head = "id = \"a\"\nname = \"n\"\nemail = \"e\"\nprotocol = \"imap\"\n";
    const std::string incoming = "[incoming]\nhost = \"h\"\nport = 993\nsecurity = \"tls\"\nauth = \"password\"\n";
    const std::string outgoing = "[outgoing]\nhost = \"h\"\nport = 465\nsecurity = \"tls\"\nauth = \"password\"\n";
    const Case cases[] = {
        {head + incoming, "missing field `outgoing`"},
        {"id = \"a\"\nprotocol = \"imap\"\n" + incoming + outgoing, "missing field `name`"},
        {head + incoming + "[outgoing]\nhost = \"h\"\nport = 465\nsecurity = \"tls\"\n",
         "missing field `auth` for key `outgoing`"},
        {head + incoming + outgoing + "[[identities]]\nid = \"i\"\nname = \"n\"\n",
         "missing field `email` for key `identities[0]`"},
        {head + "[incoming]\nhost = \"h\"\nport = 70000\nsecurity = \"tls\"\nauth = \"password\"\n" + outgoing,
         "invalid value: integer `70000`, expected u16 for key `incoming.port`"},
        {head + "[incoming]\nhost = \"h\"\nport = -1\nsecurity = \"tls\"\nauth = \"password\"\n" + outgoing,
         "expected u16"},
        {head + "enabled = \"yes\"\n" + incoming + outgoing, "invalid type: string \"yes\", expected a boolean"},
        {head + "messages_per_connection = 4294967296\n" + incoming + outgoing, "expected u32"},
        {head + incoming + outgoing + "[pop]\nleaveOnServer = 1\n", "expected a boolean for key `pop.leaveOnServer`"},
        {head + incoming + outgoing + "[special_folders]\nsent = 1\n", "for key `special_folders.sent`"},
        {head + "id = \"b\"\n" + incoming + outgoing, "line 5"},
        {"id = \"a\"\nname = \"n\"\nemail = \"e\"\nprotocol = \"imap\"\nincoming = \"h\"\n" + outgoing,
         "expected struct ServerConfig"},
    };
    for (const auto& c : cases) {
        auto account = parse_account_toml(c.text);
        // Stops the whole test at the first text that is wrongly accepted, because the next check
        // reads an error that only a refused text has.
        ASSERT_FALSE(account.ok()) << c.text;
        EXPECT_THAT(account.error().full(), HasSubstr(c.error)) << c.text;
    }
    // 65535 is the largest port a u16 holds and is accepted. The security and auth texts come back
    // exactly as written, so parsing neither changes their case nor holds them to a list of known
    // words.
    EXPECT_EQ(read(head + "[incoming]\nhost = \"h\"\nport = 65535\nsecurity = \"TLS\"\nauth = \"x\"\n" + outgoing)
                  .incoming,
              (ServerConfig{"h", 65535, "TLS", "x", std::nullopt}));
}

TEST(AccountSettings, WrittenInTheFileOrderWithoutUnknownKeys) {
    // Keys out of order, inline tables, unknown keys and comments: written back in field order.
    AccountConfig account = read(
        "# hand edited\n"
        "watch_for_new_mail = false\n"
        "pop = { skipOverKb = 512, colour = \"red\" }\n"
        "learned_messages_per_connection = 40\n"
        "outgoing = { auth = \"oauth2\", security = \"starttls\", port = 587, host = \"smtp.example.org\" }\n"
        "protocol = \"IMAP\"\n"
        "stationery_id = \"st\"\n"
        "email = \"me@example.org\"\n"
        "special_folders = { sent = \"Sent Items\" }\n"
        "oauth2_provider = \"Google\"\n"
        "display_name = \"Me\"\n"
        "name = \"Work\"\n"
        "future_key = [1, 2]\n"
        "id = \"acc-1\"\n"
        "[[identities]]\nstationeryId = \"st\"\nemail = \"alias@example.org\"\nname = \"Alias\"\nid = \"i1\"\n"
        "[[identities]]\nid = \"i2\"\nname = \"Other\"\nemail = \"o@example.org\"\nreplyTo = \"r@example.org\"\n"
        "[incoming]\nusername = \" me \"\nauth = \"password\"\nsecurity = \"tls\"\nport = 993\nhost = \"imap.example.org\"\n"
        "extra = true\n");
    // A partly filled table keeps the defaults for the rest: only skipOverKb was given, and the
    // unknown colour is ignored.
    EXPECT_EQ(account.pop, (PopOptions{true, 0, 512}));
    // Values that have a default are written even when the input left them out, such as `enabled =
    // true`, while unset optionals get no line. The spaces in the username " me " survive both
    // reading and writing; only login_name trims them.
    std::string written = *account_toml(account);
    EXPECT_EQ(written,
              "id = \"acc-1\"\n"
              "name = \"Work\"\n"
              "display_name = \"Me\"\n"
              "email = \"me@example.org\"\n"
              "protocol = \"IMAP\"\n"
              "enabled = true\n"
              "oauth2_provider = \"Google\"\n"
              "stationery_id = \"st\"\n"
              "download_full_messages = false\n"
              "watch_for_new_mail = false\n"
              "learned_messages_per_connection = 40\n"
              "\n[special_folders]\n"
              "sent = \"Sent Items\"\n"
              "\n[incoming]\n"
              "host = \"imap.example.org\"\nport = 993\nsecurity = \"tls\"\nauth = \"password\"\nusername = \" me \"\n"
              "\n[outgoing]\n"
              "host = \"smtp.example.org\"\nport = 587\nsecurity = \"starttls\"\nauth = \"oauth2\"\n"
              "\n[[identities]]\n"
              "id = \"i1\"\nname = \"Alias\"\nemail = \"alias@example.org\"\nstationeryId = \"st\"\n"
              "\n[[identities]]\n"
              "id = \"i2\"\nname = \"Other\"\nemail = \"o@example.org\"\nreplyTo = \"r@example.org\"\n"
              "\n[pop]\n"
              "leaveOnServer = true\ndeleteAfterDays = 0\nskipOverKb = 512\n");
    // Reading the written text must give an equal account. The unknown keys don't disturb this, as
    // they were already gone after the first read.
    EXPECT_EQ(read(written), account);

    AccountConfig plain = read(kMinimal);
    std::string minimal = *account_toml(plain);
    // An empty identity list is written as a plain root key, so it has to stand before the first
    // table header. A filled list becomes [[identities]] tables after [outgoing] instead.
    EXPECT_THAT(minimal, HasSubstr("enabled = true\nidentities = []\ndownload_full_messages = false\n"));
    // An empty special_folders map still gets its header.
    EXPECT_THAT(minimal, HasSubstr("\n[special_folders]\n\n[incoming]\n"));
    EXPECT_EQ(read(minimal), plain);
}

// The whole word is compared without regard to case, so "pop" alone does not count. Since the
// parser keeps the protocol as typed, is_pop3 has to cope with the case itself.
TEST(AccountSettings, ProtocolIsPop3InAnyCase) {
    struct Case {
        std::string protocol;
        bool pop3;
    };
    const Case cases[] = {{"pop3", true}, {"POP3", true}, {"Pop3", true}, {"imap", false}, {"pop", false}, {"", false}};
    for (const auto& c : cases) {
        AccountConfig account;
        account.protocol = c.protocol;
        EXPECT_EQ(account.is_pop3(), c.pop3) << c.protocol;
    }
}

TEST(AccountSettings, LoginNameFallsBackToTheAddress) {
    struct Case {
        std::optional<std::string> username;
        std::string expected;
    };
    // The leading space and the capitals show that the fallback address is handed back untouched;
    // trimming applies to the username alone.
    const std::string address = " Me@Example.org";
    // A username is trimmed first, and the address is used if nothing remains. Trimming covers
    // Unicode spaces too: U+3000 with U+00A0 counts as blank, and U+2003 is cut from the front of
    // "user name" while the space inside stays.
    const Case cases[] = {
        {std::nullopt, address},
        {"", address},
        {"   ", address},
        {"\t\u3000\u00a0", address},
        {"  user  ", "user"},
        {"\u2003user name\n", "user name"},
        {"User", "User"},
    };
    for (const auto& c : cases) {
        ServerConfig server{"h", 1, "tls", "password", c.username};
        EXPECT_EQ(server.login_name(address), c.expected) << c.username.value_or("(none)");
    }
}

// An identity may be an object or a list read by position: id, name, email, displayName, replyTo.
// In the third entry null holds the displayName place, so "r@x" lands in replyTo; a shorter list
// leaves the remaining optionals unset.
TEST(AccountSettings, JsonIdentitiesAndPopOptions) {
    auto identities = identities_from_json(json::parse(R"([
        {"id": "i1", "name": "A", "email": "a@x", "replyTo": null, "displayName": "Ann", "other": 1},
        ["i2", "B", "b@x"],
        ["i3", "C", "c@x", null, "r@x"]
    ])"));
    ASSERT_TRUE(identities.ok()) << identities.error().full();
    EXPECT_EQ(*identities, (std::vector<Identity>{
                               {"i1", "A", "a@x", "Ann", std::nullopt, std::nullopt, std::nullopt},
                               {"i2", "B", "b@x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                               {"i3", "C", "c@x", std::nullopt, "r@x", std::nullopt, std::nullopt},
                           }));
    // Unset optionals are left out and not written as null. Comparing the exact text works because
    // ordered_json keeps keys in the order they were inserted.
    EXPECT_EQ(json((*identities)[0]).dump(), R"({"id":"i1","name":"A","email":"a@x","displayName":"Ann"})");

    struct PopCase {
        std::string json_text;
        std::optional<PopOptions> expected;  // nothing: refused
    };
    // Missing keys and missing list places take the defaults, but an explicit null is refused
    // here, unlike in the optional fields of an identity. 4294967295 is the largest u32 and
    // passes; one more is refused.
    const PopCase pop_cases[] = {
        {R"({})", PopOptions{true, 0, 0}},
        {R"({"skipOverKb": 100, "unknown": "x"})", PopOptions{true, 0, 100}},
        {R"({"leaveOnServer": false, "deleteAfterDays": 7, "skipOverKb": 4294967295})", PopOptions{false, 7, 4294967295u}},
        {R"([false])", PopOptions{false, 0, 0}},
        {R"([true, 3, 4])", PopOptions{true, 3, 4}},
        {R"({"leaveOnServer": null})", std::nullopt},
        {R"({"deleteAfterDays": -1})", std::nullopt},
        {R"({"skipOverKb": 4294967296})", std::nullopt},
        {R"({"deleteAfterDays": "7"})", std::nullopt},
        {R"("pop")", std::nullopt},
    };
    for (const auto& c : pop_cases) {
        auto pop = pop_options_from_json(json::parse(c.json_text));
        if (c.expected) {
            ASSERT_TRUE(pop.ok()) << c.json_text << ": " << pop.error().full();
            EXPECT_EQ(*pop, *c.expected) << c.json_text;
        } else {
            EXPECT_FALSE(pop.ok()) << c.json_text;
        }
    }

    // In turn: an object outside a list, a missing email, a list too short to reach the email,
    // null for a required field, and a number where an optional text belongs.
    const char* bad_identities[] = {
        R"({"id": "i1"})",
        R"([{"id": "i1", "name": "A"}])",
        R"([["i1", "A"]])",
        R"([{"id": "i1", "name": "A", "email": null}])",
        R"([{"id": "i1", "name": "A", "email": "a@x", "replyTo": 5}])",
    };
    for (const char* text : bad_identities) EXPECT_FALSE(identities_from_json(json::parse(text)).ok()) << text;
    EXPECT_THAT(identities_from_json(json::parse(R"([{"id": "i1", "name": "A"}])")).error().full(),
                HasSubstr("missing field `email`"));
}

}  // namespace
}  // namespace lw::storage::config
