// The full-text index: opening or replacing it, the word analysis and the
// shared writer.
#include "search/engine.hpp"
#include "search/layout.hpp"
#include "files.hpp"
#include "temp_dir.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <xapian.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace lw::search {
namespace {

using test::TempDir;

std::filesystem::path index_folder(const TempDir& data) { return data.path() / "search" / "index"; }

IndexDoc doc(std::string id, std::string subject, std::string date = "Mon, 14 Dec 2026 19:38:51 +0100") {
    IndexDoc d;
    d.message_id = std::move(id);
    d.account_id = "acct";
    d.mailbox_id = "acct:INBOX";
    d.from = "Ada Lovelace ada@example.org";
    d.subject = std::move(subject);
    d.body = "The engine can weave algebraic patterns";
    d.attachments = "notes.pdf";
    d.date = std::move(date);
    d.has_attachment = true;
    return d;
}

std::unique_ptr<SearchEngine> open(const TempDir& data) {
    auto engine = SearchEngine::open(data.path());
    EXPECT_TRUE(engine.ok()) << engine.error().full();
    return engine.ok() ? std::move(*engine) : nullptr;
}

TEST(SearchWords, TextIsCutAtEveryNonAlphanumericAndLowerCased) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"Hello, World!", {"hello", "world"}},
        {"ada@example.org", {"ada", "example", "org"}},
        {"Grüße aus KÖLN 2026", {"grüße", "aus", "köln", "2026"}},
        {"don't", {"don", "t"}},
        {std::string(39, 'x') + " " + std::string(40, 'y') + " z", {std::string(39, 'x'), "z"}},
        {"", {}},
        // ASCII beside other scripts, in one run of letters and apart.
        {"abcДЕФ123 ΚΑΛΗΜΕΡΑ", {"abcдеф123", "καλημερα"}},
        // Japanese, Chinese and Korean write no spaces between words: each
        // letter is a word, the long-vowel mark and iteration mark too.
        {"Re: 日本語のメール", {"re", "日", "本", "語", "の", "メ", "ー", "ル"}},
        {"時々会議", {"時", "々", "会", "議"}},
        {"关于会议安排", {"关", "于", "会", "议", "安", "排"}},
        {"회의를 시작합니다", {"회", "의", "를", "시", "작", "합", "니", "다"}},
        {"ﾒｰﾙ", {"ﾒ", "ｰ", "ﾙ"}},
        {"Q3会議abc", {"q3", "会", "議", "abc"}},
        // Their signs are cuts; fullwidth Latin letters are other words.
        {"会議、日程。", {"会", "議", "日", "程"}},
        {"ＡＢＣ会", {"ａｂｃ", "会"}},
        {"\xd9\xa3\xd9\xa4x7", {"\xd9\xa3\xd9\xa4x7"}},  // Arabic-Indic digits are digits
        // A combining mark is no letter: it ends the word before it.
        {"cafe\xcc\x81 noir", {"cafe", "noir"}},
        // The limit counts bytes: twenty two-byte letters are too long.
        {"A" + std::string(38, 'b') + " " + std::string(20 * 2, 'x'), {"a" + std::string(38, 'b')}},
        {[] { std::string s; for (int i = 0; i < 20; ++i) s += "\xc3\xbc"; return s; }(), {}},
        {[] { std::string s = "Z"; for (int i = 0; i < 19; ++i) s += "\xc3\xbc"; return s; }(),
         {[] { std::string s = "z"; for (int i = 0; i < 19; ++i) s += "\xc3\xbc"; return s; }()}},
        // Control characters, tabs and line breaks cut like spaces.
        {"one\ttwo\r\nthree\x01" "four\x7f", {"one", "two", "three", "four"}},
        // A broken multi-byte sequence still swallows the bytes its lead
        // byte claims (Ã + "A" reads as one letter, Á, lower-cased á).
        {"x\xc3" "Ay b", {"x\xc3\xa1y", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.text), c.words) << c.text;
}

// The scripts written without spaces between words, as GLib knows them.
bool spaceless_script(gunichar c) {
    switch (g_unichar_get_script(c)) {
    case G_UNICODE_SCRIPT_HAN:
    case G_UNICODE_SCRIPT_HIRAGANA:
    case G_UNICODE_SCRIPT_KATAKANA:
    case G_UNICODE_SCRIPT_HANGUL:
    case G_UNICODE_SCRIPT_BOPOMOFO: return true;
    default: return false;
    }
}

std::string utf8_of(gunichar c) {
    char buffer[6];
    return std::string(buffer, std::size_t(g_unichar_to_utf8(c, buffer)));
}

// Every letter and digit of those scripts is a word of its own, and two of
// them side by side make a pair; a letter of any other script joins the
// letters around it. Each is tried between ASCII letters and doubled.
TEST(SearchWords, EveryLetterOfTheScriptsWithoutSpacesIsAWordOfItsOwn) {
    std::size_t spaceless = 0;
    for (gunichar c = 0x80; c <= 0x3134F; ++c) {
        if (!g_unichar_validate(c) || !g_unichar_isalnum(c)) continue;
        const GUnicodeScript script = g_unichar_get_script(c);
        // Marks and signs shared by every script are left to the tables.
        if (script == G_UNICODE_SCRIPT_COMMON || script == G_UNICODE_SCRIPT_INHERITED) continue;
        const std::string letter = utf8_of(c);
        const std::string lower = utf8_of(g_unichar_tolower(c));
        const layout::Cut cut = layout::cut("ab" + letter + letter + "yz");
        if (spaceless_script(c)) {
            ++spaceless;
            EXPECT_EQ(cut.words, (std::vector<std::string>{"ab", letter, letter, "yz"})) << std::hex << c;
            EXPECT_EQ(cut.pairs, std::vector<std::string>{letter + letter}) << std::hex << c;
        } else {
            EXPECT_EQ(cut.words, std::vector<std::string>{"ab" + lower + lower + "yz"}) << std::hex << c;
            EXPECT_TRUE(cut.pairs.empty()) << std::hex << c;
        }
    }
    EXPECT_GT(spaceless, 90'000u);
}

// A pair is two of those letters with nothing between them; a letter with
// none beside it stands alone.
TEST(SearchWords, PairsAreTheLettersSideBySide) {
    struct Case {
        std::string text;
        std::vector<std::string> pairs;
        std::vector<std::string> alone;
        std::vector<std::string> others;
    };
    const Case cases[] = {
        {"会議の日程", {"会議", "議の", "の日", "日程"}, {}, {}},
        {"会", {}, {"会"}, {}},
        {"会 議", {}, {"会", "議"}, {}},
        {"会、議", {}, {"会", "議"}, {}},
        {"会a議", {}, {"会", "議"}, {"a"}},
        {"x会議y 日本 語", {"会議", "日本"}, {"語"}, {"x", "y"}},
        {"Hello, World", {}, {}, {"hello", "world"}},
    };
    for (const Case& c : cases) {
        const layout::Cut cut = layout::cut(c.text);
        EXPECT_EQ(cut.pairs, c.pairs) << c.text;
        EXPECT_EQ(cut.alone, c.alone) << c.text;
        EXPECT_EQ(cut.others, c.others) << c.text;
    }
}

// The terms of those letters: in the body each letter at its position and
// each pair without one; in a header field, whose words are kept for its
// phrases, only the pairs and the last letter of each run, so that every
// letter begins a term.
TEST(SearchWords, TheLettersOfAFieldBecomeItsTerms) {
    struct Case {
        std::string subject, body;
        std::vector<std::pair<std::string, std::vector<Xapian::termpos>>> terms;
    };
    const Case cases[] = {
        {"会議の", "", {{"Sの", {}}, {"S会議", {}}, {"S議の", {}}}},
        {"会 a議", "", {{"Sa", {}}, {"S会", {}}, {"S議", {}}}},
        {"", "会議の a",
         {{"Ba", {4}}, {"Bの", {3}}, {"B会", {1}}, {"B会議", {}}, {"B議", {2}}, {"B議の", {}}}},
    };
    for (const Case& c : cases) {
        IndexDoc d;
        d.subject = c.subject;
        d.body = c.body;
        const Xapian::Document document = layout::make_document(d);
        std::vector<std::pair<std::string, std::vector<Xapian::termpos>>> terms;
        for (auto t = document.termlist_begin(); t != document.termlist_end(); ++t) {
            // The empty keyword fields' terms.
            if ((*t).size() == 1) continue;
            terms.emplace_back(*t, std::vector<Xapian::termpos>(t.positionlist_begin(), t.positionlist_end()));
        }
        EXPECT_EQ(terms, c.terms) << c.subject << " / " << c.body;
    }
}

// Every ASCII character, alone and between letters of other scripts, is
// cut and lower-cased as GLib's classification of that character says.
TEST(SearchWords, AsciiIsCutAsGLibClassifiesIt) {
    auto reference = [](std::string_view text) {
        std::vector<std::string> out;
        std::string word;
        auto flush = [&] {
            if (!word.empty() && word.size() < 40) out.push_back(word);
            word.clear();
        };
        for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
            const gunichar c = g_utf8_get_char(p);
            if (g_unichar_isalnum(c) && spaceless_script(c)) {
                flush();
                out.push_back(utf8_of(c));
            } else if (g_unichar_isalnum(c)) {
                char buffer[6];
                word.append(buffer, std::size_t(g_unichar_to_utf8(g_unichar_tolower(c), buffer)));
            } else {
                flush();
            }
        }
        flush();
        return out;
    };
    for (int byte = 1; byte < 0x80; ++byte) {
        for (std::string_view around : {"", "\xc3\x9c", "\xd0\x96", "\xe6\x97\xa5", "9"}) {
            const std::string text = std::string(around) + "Ab" + char(byte) + "yZ" + std::string(around);
            EXPECT_EQ(words(text), reference(text)) << "byte " << byte << " around " << around;
        }
    }
}

TEST(SearchIndex, AFirstOpenCreatesAnEmptyIndexThatTheNextOpenKeeps) {
    TempDir data;
    auto engine = open(data);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->live_document_count(), 0u);
    ASSERT_TRUE(engine->index_messages(std::vector<IndexDoc>{doc("acct:INBOX:1", "Hello")}).ok());
    engine.reset();

    auto again = open(data);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->live_document_count(), 1u);
    EXPECT_EQ(*again->message_ids_with(Field::Subject, "hello"), std::vector<std::string>{"acct:INBOX:1"});
}

// The writer leaves syncing to the commits that must last; the folder's
// mark says writes may not be on disk yet, and whose boot made them.
std::filesystem::path unsynced_mark(const TempDir& data) { return index_folder(data) / "larkwhistle-unsynced"; }

std::string text_of(const std::filesystem::path& path) { return files::read_file(path).value_or(""); }

std::string this_boot() {
    std::string id = text_of("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

TEST(SearchIndex, WritesAreMarkedUntilACommitOrTheCloseHasPutThemOnDisk) {
    TempDir data;
    auto engine = open(data);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(std::filesystem::exists(unsynced_mark(data))) << "opening writes nothing";

    // A loaded batch's `then` runs once it is written, before any commit.
    auto write_uncommitted = [&](SearchEngine& e, std::string id) {
        std::promise<void> written;
        e.add_loaded([id] { return Result<std::vector<IndexDoc>>(std::vector<IndexDoc>{doc(id, "pending")}); },
                     [&](const Result<void>& outcome) {
                         EXPECT_TRUE(outcome.ok());
                         written.set_value();
                     });
        written.get_future().wait();
    };
    write_uncommitted(*engine, "acct:INBOX:1");
    EXPECT_EQ(text_of(unsynced_mark(data)), this_boot());
    ASSERT_TRUE(engine->commit().ok());
    EXPECT_FALSE(std::filesystem::exists(unsynced_mark(data)));
    ASSERT_TRUE(engine->remove_message("acct:INBOX:1").ok());
    EXPECT_FALSE(std::filesystem::exists(unsynced_mark(data))) << "a removal is on disk when it returns";

    // Closing commits what is pending and puts it on disk as well.
    write_uncommitted(*engine, "acct:INBOX:2");
    EXPECT_TRUE(std::filesystem::exists(unsynced_mark(data)));
    engine.reset();
    EXPECT_FALSE(std::filesystem::exists(unsynced_mark(data)));
    auto again = open(data);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->message_ids_with(Field::Subject, "pending"), std::vector<std::string>{"acct:INBOX:2"});
}

// Xapian writes out what its writer holds after so many documents, whatever
// they hold; the writer also writes out once the documents it holds have
// so many terms, which documents of a message's whole text reach first.
// Written out is committed (a reader sees it) and not yet on disk.
TEST(SearchIndex, TheWriterWritesOutDocumentsWithTheirTextSoonerThanHeadersAlone) {
    struct Case {
        const char* name;
        bool text;
        const char* threshold;  // in the environment before the open; none: the program's
        bool written_out;
    };
    const Case cases[] = {
        {"with their text", true, nullptr, true},
        {"headers alone", false, nullptr, false},
        {"with their text, a threshold of the user's", true, "1000000", false},
    };
    std::optional<std::string> program_threshold;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.threshold) {
            if (const char* set = std::getenv("XAPIAN_FLUSH_THRESHOLD")) program_threshold = set;
            ::setenv("XAPIAN_FLUSH_THRESHOLD", c.threshold, 1);
        }
        TempDir data;
        auto engine = open(data);
        ASSERT_TRUE(engine);
        // 1,000 documents, each with 100 words of its own in its text.
        constexpr size_t kCount = 1000;
        std::vector<IndexDoc> docs;
        for (size_t i = 0; i < kCount; ++i) {
            IndexDoc d = doc(fmt::format("acct:INBOX:{}", i + 1), fmt::format("Subject {}", i));
            d.body.clear();
            if (c.text)
                for (size_t w = 0; w < 100; ++w) d.body += fmt::format("w{}d{} ", w, i);
            docs.push_back(std::move(d));
        }
        std::promise<Xapian::doccount> seen;
        engine->add_loaded([docs] { return Result<std::vector<IndexDoc>>(docs); },
                           [&](const Result<void>& outcome) {
                               EXPECT_TRUE(outcome.ok());
                               seen.set_value(Xapian::Database(index_folder(data).string()).get_doccount());
                           });
        const Xapian::doccount committed = seen.get_future().get();
        if (c.written_out) {
            EXPECT_GT(committed, 0u);
            EXPECT_LT(committed, kCount);
        } else {
            EXPECT_EQ(committed, 0u);
        }
        EXPECT_TRUE(std::filesystem::exists(unsynced_mark(data))) << "nothing is on disk before a commit";
        ASSERT_TRUE(engine->commit().ok());
        EXPECT_EQ(engine->live_document_count(), kCount);
        EXPECT_FALSE(std::filesystem::exists(unsynced_mark(data)));
        if (c.threshold) {
            if (program_threshold)
                ::setenv("XAPIAN_FLUSH_THRESHOLD", program_threshold->c_str(), 1);
            else
                ::unsetenv("XAPIAN_FLUSH_THRESHOLD");
        }
    }
}

// The loading of a batch and its writing run on the index's own threads,
// which give way to every other thread of the program: a download waking
// for its socket must not wait for the index's time slice.
TEST(SearchIndex, TheIndexThreadsRunAtTheIdlePolicyAndTheCallerKeepsItsOwn) {
    TempDir data;
    auto engine = open(data);
    ASSERT_TRUE(engine);
    int loader_policy = -1, writer_policy = -1;
    int loader_nice = 0;
    std::promise<void> written;
    engine->add_loaded(
        [&] {
            loader_policy = ::sched_getscheduler(0);
            errno = 0;
            loader_nice = ::getpriority(PRIO_PROCESS, 0);
            return Result<std::vector<IndexDoc>>(std::vector<IndexDoc>{doc("acct:INBOX:7", "idle")});
        },
        [&](const Result<void>& outcome) {
            EXPECT_TRUE(outcome.ok());
            writer_policy = ::sched_getscheduler(0);
            written.set_value();
        });
    written.get_future().wait();
    EXPECT_EQ(loader_policy, SCHED_IDLE) << "the thread that loads the batch";
    EXPECT_EQ(writer_policy, SCHED_IDLE) << "the thread that writes it";
    EXPECT_EQ(loader_nice, 19);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "the caller's own thread";
}

TEST(SearchIndex, AnIndexMarkedByAnotherBootIsMadeAnewAndOneOfThisBootIsKept) {
    struct Case {
        const char* name;
        std::string mark;
        std::uint64_t documents_after;
    };
    const Case cases[] = {
        {"this boot's mark: only the program stopped", this_boot(), 1},
        {"another boot's mark: the system stopped", "00000000-0000-4000-8000-000000000000", 0},
        {"a mark without a boot", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        {
            auto engine = open(data);
            ASSERT_TRUE(engine);
            ASSERT_TRUE(engine->index_messages(std::vector<IndexDoc>{doc("acct:INBOX:1", "Hello")}).ok());
        }
        {
            std::ofstream out(unsynced_mark(data), std::ios::binary);
            out << c.mark;
        }
        auto engine = open(data);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->live_document_count(), c.documents_after);
        EXPECT_FALSE(std::filesystem::exists(unsynced_mark(data)));
    }
}

TEST(SearchIndex, AnIndexWithoutTheSchemaRecordIsReplacedAndItsFilesRemoved) {
    TempDir data;
    std::filesystem::path folder = index_folder(data);
    std::filesystem::create_directories(folder);
    {
        // An index written by something else: documents, but no schema record.
        Xapian::WritableDatabase foreign(folder.string(), Xapian::DB_CREATE_OR_OPEN);
        Xapian::Document document;
        document.add_term("Qforeign");
        foreign.add_document(document);
        foreign.commit();
    }
    test::write_file(folder / "stray.txt", "left behind");
    test::write_file(folder / "keep" / "inside.txt", "a subfolder is not the engine's");

    auto engine = open(data);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->live_document_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / "stray.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep" / "inside.txt"));
}

TEST(SearchIndex, AFolderWithAStrayFileButNoIndexGetsANewIndex) {
    TempDir data;
    test::write_file(index_folder(data) / "meta.json", "{ not an index");
    auto engine = open(data);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(std::filesystem::exists(index_folder(data) / "meta.json"));
    EXPECT_TRUE(engine->index_messages(std::vector<IndexDoc>{doc("a:INBOX:1", "x")}).ok());
    EXPECT_EQ(engine->live_document_count(), 1u);
}

TEST(SearchIndex, AnIndexWhoseRecordDiffersFromThisLayoutIsReplaced) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> edit;
        bool kept;
    };
    const Case cases[] = {
        {"the record as written", [](nlohmann::json&) {}, true},
        {"a checked field missing",
         [](nlohmann::json& record) {
             auto& fields = record["fields"];
             fields.erase(std::remove_if(fields.begin(), fields.end(),
                                         [](const auto& f) { return f["name"] == "date_ts"; }),
                          fields.end());
         },
         false},
        // The layout that kept the date text and the instant as terms: its
        // documents lack the values searches now read.
        {"the date text kept as a term",
         [](nlohmann::json& record) {
             record["version"] = 1;
             record.erase("date_slot");
         },
         false},
        {"the date text in another slot", [](nlohmann::json& record) { record["date_slot"] = 5; }, false},
        // The layout that kept the message id in the document data: a hit
        // of it gives no id.
        {"the message id kept in the document data",
         [](nlohmann::json& record) {
             record["version"] = 2;
             record.erase("message_id_slot");
         },
         false},
        {"the message id in another slot", [](nlohmann::json& record) { record["message_id_slot"] = 7; }, false},
        // The layout that indexed the header fields' words with positions:
        // its documents keep no words for their phrases.
        {"the header words kept with positions",
         [](nlohmann::json& record) {
             record["version"] = 3;
             record.erase("header_texts_slot");
         },
         false},
        {"the header words in another slot", [](nlohmann::json& record) { record["header_texts_slot"] = 9; }, false},
        {"a field under another prefix",
         [](nlohmann::json& record) {
             for (auto& field : record["fields"])
                 if (field["name"] == "subject") field["prefix"] = "XSUBJECT:";
         },
         false},
    };
    for (const Case& c : cases) {
        TempDir data;
        {
            auto engine = open(data);
            ASSERT_TRUE(engine->index_messages(std::vector<IndexDoc>{doc("a:INBOX:1", "x")}).ok());
        }
        {
            Xapian::WritableDatabase db(index_folder(data).string(), Xapian::DB_OPEN);
            auto record = nlohmann::json::parse(db.get_metadata("larkwhistle.schema"));
            c.edit(record);
            db.set_metadata("larkwhistle.schema", record.dump());
            db.commit();
        }
        auto engine = open(data);
        ASSERT_TRUE(engine);
        EXPECT_EQ(engine->live_document_count(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST(SearchIndex, TheFolderAndItsFilesAreOwnerOnly) {
    TempDir data;
    ::umask(022);  // the usual desktop umask, under which Xapian's files are world-readable
    // An index folder left readable by an earlier version is tightened too.
    std::filesystem::create_directories(index_folder(data));
    ::chmod(index_folder(data).c_str(), 0755);
    auto engine = open(data);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->index_messages(std::vector<IndexDoc>{doc("acct:INBOX:1", "Hello")}).ok());
    ASSERT_TRUE(engine->remove_message("acct:INBOX:1").ok());

    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(index_folder(data)), 0700u);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(index_folder(data))) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(mode(entry.path()), 0600u) << entry.path().filename();
    }
    EXPECT_GE(files, 3);
}

TEST(SearchIndex, DocumentsAreReplacedByMessageIdAndRemovedWithACommit) {
    TempDir data;
    auto engine = open(data);
    const std::string long_id = "acct:" + std::string(300, 'p') + ":7";
    std::vector<IndexDoc> batch = {doc("a:INBOX:1", "first draft"), doc("a:INBOX:2", "other"),
                                   doc("a:INBOX:1", "second draft"), doc(long_id, "long")};
    ASSERT_TRUE(engine->add_documents(batch).ok());
    EXPECT_EQ(engine->live_document_count(), 0u) << "nothing is visible before the commit";
    ASSERT_TRUE(engine->commit().ok());
    EXPECT_EQ(engine->live_document_count(), 3u);
    EXPECT_TRUE(engine->message_ids_with(Field::Subject, "first")->empty());
    EXPECT_EQ(*engine->message_ids_with(Field::Subject, "Second"), std::vector<std::string>{"a:INBOX:1"});
    EXPECT_EQ(engine->message_ids_with(Field::MessageId, long_id)->size(), 1u);
    EXPECT_EQ(engine->message_ids_with(Field::MailboxId, "acct:INBOX")->size(), 3u);
    EXPECT_EQ(engine->message_ids_with(Field::Attachments, "pdf")->size(), 3u);
    EXPECT_EQ(engine->message_ids_with(Field::HasAttachment, "true")->size(), 3u);
    EXPECT_TRUE(engine->message_ids_with(Field::IsSigned, "true")->empty());
    EXPECT_EQ(engine->message_ids_with(Field::IsSigned, "false")->size(), 3u);
    EXPECT_TRUE(engine->message_ids_with(Field::HasAttachment, "false")->empty());

    ASSERT_TRUE(engine->remove_message(long_id).ok());
    ASSERT_TRUE(engine->remove_message("a:INBOX:2").ok());
    EXPECT_EQ(engine->live_document_count(), 1u);
    EXPECT_TRUE(engine->index_messages({}).ok());
}

TEST(SearchIndex, TheDateIsStoredAndReadIntoSecondsWhenItParses) {
    TempDir data;
    auto engine = open(data);
    struct Case {
        std::string date;
        std::optional<int64_t> seconds;
    };
    const Case cases[] = {
        {"Mon, 14 Dec 2026 19:38:51 +0100", 1797273531},
        {"  14 Dec 2026 18:38:51 GMT ", 1797273531},
        {"not a date", std::nullopt},
        {"", std::nullopt},
        // As the rows read it: a zone name in any case, none at all (UTC),
        // the forms of its own some mail carries.
        {"Mon, 14 Dec 2026 12:38:51 cst", 1797273531},
        {"Mon, 14 Dec 2026 18:38:51", 1797273531},
        {"Mon, 14 Dec 2026 20:38:51 GMT+0200", 1797273531},
        {"2026-12-14T19:38:51+01:00", 1797273531},
        {"14.12.2026 18:38:51", 1797273531},
    };
    std::vector<IndexDoc> docs;
    for (size_t i = 0; i < std::size(cases); ++i) docs.push_back(doc("a:INBOX:" + std::to_string(i), "s", cases[i].date));
    ASSERT_TRUE(engine->index_messages(docs).ok());
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto stored = engine->stored("a:INBOX:" + std::to_string(i));
        ASSERT_TRUE(stored.ok() && stored->has_value());
        EXPECT_EQ(**stored, (StoredDoc{"a:INBOX:" + std::to_string(i), cases[i].date, cases[i].seconds}));
    }

    // Both date fields find their messages by the whole value.
    struct Lookup {
        Field field;
        std::string value;
        std::vector<std::string> ids;
    };
    const Lookup lookups[] = {
        {Field::Date, "Mon, 14 Dec 2026 19:38:51 +0100", {"a:INBOX:0"}},
        {Field::Date, "  14 Dec 2026 18:38:51 GMT ", {"a:INBOX:1"}},
        {Field::Date, "14 Dec 2026 18:38:51 GMT", {}},
        {Field::Date, "MON, 14 DEC 2026 19:38:51 +0100", {}},
        {Field::Date, "not a date", {"a:INBOX:2"}},
        {Field::Date, "", {}},
        {Field::DateTs, "1797273531",
         {"a:INBOX:0", "a:INBOX:1", "a:INBOX:4", "a:INBOX:5", "a:INBOX:6", "a:INBOX:7", "a:INBOX:8"}},
        {Field::DateTs, "1797273532", {}},
        {Field::DateTs, "soon", {}},
    };
    for (const Lookup& l : lookups) {
        auto ids = engine->message_ids_with(l.field, l.value);
        ASSERT_TRUE(ids.ok()) << ids.error().full();
        EXPECT_EQ(*ids, l.ids) << engine->field(l.field).name << " " << l.value;
    }
}

TEST(SearchIndex, AWriterHeldElsewhereIsReportedAndTriedAgainLater) {
    TempDir data;
    auto engine = open(data);
    {
        Xapian::WritableDatabase other(index_folder(data).string(), Xapian::DB_OPEN);
        auto refused = engine->commit();
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().full().starts_with(
            "Could not open the search index for writing; another copy of Larkwhistle may be running: "))
            << refused.error().full();
    }
    EXPECT_TRUE(engine->index_messages(std::vector<IndexDoc>{doc("a:INBOX:1", "x")}).ok());
}

}  // namespace
}  // namespace lw::search
