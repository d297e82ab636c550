// Every settings file we write must be read by an independent TOML reader
// (python3's tomllib) as the same values our own reader sees.
#include "storage/config/manager.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace lw::storage::config {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;
using plain = nlohmann::json;

// Each file as tomllib reads it, as JSON, one line per file: the document,
// or a string holding tomllib's error. One python3 run for all files: it
// starts slowly on a busy machine.
std::vector<plain> tomllib_read(const std::vector<fs::path>& files) {
    // The script sits inside single quotes for the shell, so its own strings use double quotes.
    // json.dumps writes a newline within a value as an escape, so a document stays on one line. An
    // exception becomes a JSON string, which keeps the line count right and can't equal the object
    // the caller expects.
    std::string command =
        "python3 -c 'import json, sys, tomllib\n"
        "for name in sys.argv[1:]:\n"
        "    try:\n"
        "        print(json.dumps(tomllib.load(open(name, \"rb\"))))\n"
        "    except Exception as e:\n"
        "        print(json.dumps(repr(e)))\n'";
    for (const auto& file : files) command += " '" + file.string() + "'";
    // Python's error output joins the same pipe, so a failed start shows up in the text printed by
    // the count check below.
    command += " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    std::vector<plain> documents;
    size_t start = 0;
    // The last line counts because print ends it with a newline. With exceptions turned off, a
    // line that isn't JSON becomes a discarded value, which fails the caller's comparison instead
    // of ending the test with a throw.
    for (size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start))
        documents.push_back(plain::parse(out.substr(start, end - start), nullptr, false));
    EXPECT_EQ(documents.size(), files.size()) << out;
    return documents;
}

// What TOML can hold of a JSON form: members that are null are left out.
plain without_nulls(const ordered& value) {
    if (value.is_object()) {
        // The plain type sorts its keys, so the member order of the ordered input has no effect on
        // later comparisons.
        plain out = plain::object();
        for (const auto& [k, v] : value.items())
            if (!v.is_null()) out[k] = without_nulls(v);
        return out;
    }
    if (value.is_array()) {
        plain out = plain::array();
        // Null elements of an array stay, since dropping them would shift the others: [1, null]
        // remains [1, null], while {"a": null} becomes {}.
        for (const auto& v : value) out.push_back(without_nulls(v));
        return out;
    }
    // Scalars go through their text to change JSON type. Numbers then get the type the parser
    // picks, just as the numbers in Python's output do.
    return plain::parse(value.dump());
}

AppConfig rich_config() {
    AppConfig c;
    c.ui.layout_mode = "classic";
    c.ui.compose_window_mode = std::nullopt;
    // -2147483647 - 1 spells the lowest 32-bit int, because 2147483648 doesn't fit an int before
    // the minus is applied.
    c.ui.classic_window_positions["mailbox:acc-1:INBOX/Sub.folder"] = {-40, -2147483647 - 1, 4294967295u, 0};
    c.ui.classic_window_positions["messageView"] = {10, 20, 800, 600};
    c.ui.classic_window_expanded_heights = std::map<std::string, uint32_t>{{"mailbox:acc-1:INBOX", 400}};
    // An empty map beside the filled one above: without_nulls removes nulls but keeps empty
    // objects, so an empty table that got lost would show as a difference.
    c.ui.classic_window_expanded = std::map<std::string, bool>{};
    c.ui.classic_open_mailboxes = std::vector<ClassicMailboxWindow>{{"mailbox-1", "acc-1:INBOX", "Inbox", true},
                                                                    {"mailbox-2", "acc-1:Ärchiv", "Ärchiv", false}};
    // Doubles are compared exactly. 0.1 has no exact binary form and 1e300 needs a large exponent,
    // so a writer that rounds would fail here.
    c.ui.pane_sizes = {{"sidebar", 20.0}, {"messageList", 0.1}, {"messageView", 1e300}, {"searchPreview", -2.5}};
    c.ui.font_settings = FontSettings{"monospace", "small"};
    c.ui.locale = "pt-BR";
    c.accounts = {"acc-1", "acc \"2\"", ""};
    // A bare TOML key holds ASCII letters, digits, hyphens and underscores, so the keys with ü, a
    // space or no characters have to be quoted in the file.
    c.spam_model.spam_counts = {{"free", 10}, {"ünïcode", 1}, {"with space", 4294967295u}, {"", 2}};
    c.spam_model.ham_counts = {{"meeting", 3}};
    c.spam_model.spam_messages = 11;
    // TOML has no null, so the null members of the first form can't survive a save. The third form
    // has an array that mixes an array with a table, which TOML permits.
    c.saved_searches = {
        {"ss-1", "Everything", "", ordered::parse(R"({"accountIds": ["a", "b"], "body": null, "cc": null,
            "dateFrom": "2026-01-01", "dateTo": null, "fields": ["subject"], "from": "bob", "hasAttachment": true,
            "isEncrypted": false, "isSigned": null, "mailboxIds": [], "messageIds": null, "subject": null,
            "to": null})")},
        {"ss-2", "No form", "q", nullptr},
        {"ss-3", "Odd values", "", ordered::parse(R"({"nested": [[1, 2], {"a": [{"b": 1.5}]}], "n": -1})")},
    };
    c.stationery = {{"st-1", "Letter", "Re: \"quote\"", "Line 1\r\nLine 2\t\\", "markdown", "a@b", "", "", 255},
                    {"st-2", "Bare", "", "", "", "", "", "", std::nullopt}};
    c.signatures["acc-1"] = {{"s1", "Main", "-- \nMe", true, SignatureFormat::Html},
                             {"s2", "Short", "", false, SignatureFormat::Plaintext}};
    // Unquoted, the dots in this key would make nested tables. The empty list also has to keep its
    // key.
    c.signatures["acc.with.dots"] = {};
    c.labels = {{"label-1", "Red", "#dc2626"}, {"label-2", "日本", "#000000"}};
    c.filters = {{"f1", "Rule", false, "any", {{"from", "contains", "x"}, {"subject", "is", ""}},
                  {{"move", "Junk"}, {"markRead", ""}}, true, true, false},
                 {"f2", "Empty", true, "all", {}, {}, true, false, true}};
    for (int i = 0; i < 20; ++i) c.message_labels["acc-1:INBOX:" + std::to_string(i)] = {"label-1"};
    c.message_labels["plain"] = {"a", "b"};
    c.message_personalities["acc-1:INBOX:3"] = "friendly";
    c.auto_reply_history[ConfigManager::auto_reply_key("f1", " Bob@Example.org ")] = "2026-01-01T00:00:00+00:00";
    // TOML forbids these control characters raw in a string, 0x7f included, so the writer has to
    // escape them within a key.
    c.auto_reply_history[std::string("ctl\x01\x02\x7f\x1f")] = "x";
    c.link_history = {{"https://example.org/?a=1&b=\"2\"", "acc-1:INBOX:1", "Hello", "2026-01-01T00:00:00.5+00:00"},
                      {"https://x/", std::nullopt, std::nullopt, "2026-01-02T00:00:00+00:00"}};
    c.auto_reply_interval_days = 0;
    c.unsubscribed_lists["<list.example.org>"] = "2026-01-03T00:00:00+00:00";
    c.attachment_folder = " /home/me/Downloads ";
    return c;
}

AccountConfig rich_account() {
    AccountConfig a;
    a.id = "acc-1";
    a.name = "Wörk \"main\"";
    a.display_name = "";
    a.email = "me@example.org";
    a.protocol = "pop3";
    a.special_folders = {{"sent", "Sent Items"}, {"junk", "[Gmail]/Spam"}, {"other key", "x"}};
    a.incoming = {"pop.example.org", 995, "tls", "password", " me "};
    a.outgoing = {"smtp.example.org", 65535, "starttls", "oauth2", std::nullopt};
    a.enabled = false;
    a.last_sync = "2026-01-01T00:00:00+00:00";
    a.sync_error = "Line one\nline two";
    a.oauth2_provider = "office365";
    // The first identity sets each optional member and the second leaves them unset, so both
    // shapes go through the same array of tables.
    a.identities = {{"i1", "Alias", "alias@example.org", "Alias Name", "reply@example.org", "s1", "st-1"},
                    {"i2", "Bare", "bare@example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    a.stationery_id = "st-1";
    a.pop = {false, 30, 4294967295u};
    a.download_full_messages = true;
    a.watch_for_new_mail = false;
    a.messages_per_connection = 0;
    a.learned_messages_per_connection = 4294967295u;
    return a;
}

TEST(TomllibReadsOurFiles, ConfigAndAccountFiles) {
    if (std::system("python3 -c 'import tomllib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with tomllib is not installed";
    test::TempDir dir;
    std::vector<fs::path> files;
    // forms[i] is the expected content of files[i]; the two lists must be filled in step.
    std::vector<ordered> forms;

    struct Case {
        std::string name;
        AppConfig config;
    };
    const Case configs[] = {{"defaults", AppConfig{}}, {"empty-ui", *parse_config_toml("[ui]\n")}, {"rich", rich_config()}};
    for (const auto& c : configs) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so its file is still there when Python reads the whole
        // list at the end.
        auto manager = ConfigManager::open(dir / c.name);
        ASSERT_TRUE(manager.ok());
        manager->config = c.config;
        ASSERT_TRUE(manager->save().ok());
        files.push_back(manager->config_path());
        forms.push_back(ordered(c.config));
        auto reopened = ConfigManager::open(dir / c.name);
        ASSERT_TRUE(reopened.ok()) << reopened.error().full();
        // Our reader sees the same; only the nulls inside saved-search forms are gone.
        EXPECT_EQ(without_nulls(ordered(reopened->config)), without_nulls(ordered(c.config)));
    }

    auto manager = ConfigManager::open(dir / "config");
    ASSERT_TRUE(manager.ok());
    AccountConfig minimal = rich_account();
    minimal.identities.clear();
    minimal.special_folders.clear();
    for (const AccountConfig& account : {rich_account(), minimal}) {
        // The number of identities names the folder: 2 for the rich account and 0 for the minimal
        // one, so neither overwrites the other.
        fs::path folder = dir / "accounts" / std::to_string(account.identities.size());
        ASSERT_TRUE(manager->save_account(folder, account).ok());
        files.push_back(folder / "account.toml");
        forms.push_back(ordered(account));
        auto loaded = ConfigManager::load_account(folder);
        ASSERT_TRUE(loaded.ok()) << loaded.error().full();
        EXPECT_EQ(*loaded, account);
    }
    // No save is called on this manager here, so its file must already match the configuration it
    // holds.
    files.push_back(manager->config_path());
    forms.push_back(ordered(manager->config));

    std::vector<plain> read = tomllib_read(files);
    // The bound on both sizes keeps the indexing valid when Python printed too few or too many
    // lines, which tomllib_read has already reported.
    for (size_t i = 0; i < read.size() && i < files.size(); ++i)
        EXPECT_EQ(read[i], without_nulls(forms[i])) << files[i] << ":\n" << test::read_file(files[i]);
}

}  // namespace
}  // namespace lw::storage::config
