// Saving and opening a stored message's attachments, the attachment folder
// and the paths the page may hand back, through the commands the front end calls.
#include "app_twin.hpp"
#include "log_recorder.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/attachments.hpp"
#include "paths.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace lw::messages {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One attachment of a test message. message_with copies type and disposition into the part's
// headers as they stand, so a case can give a raw header value of its own. The body may hold
// binary bytes, because it travels encoded.
struct Part {
    std::string type;
    std::string disposition;  // the whole Content-Disposition value, empty for none
    std::string body;         // sent as base64
};

// Encodes three bytes at a time into four characters and pads what is left over, all on a single
// line. "SIG" becomes "U0lH" with no padding; "%PDF" becomes "JVBE" for its first three bytes and
// "Rg==" for the last one. Empty input gives an empty string.
std::string base64_lines(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The bound is written as an addition because size() is unsigned: size() - 2 would wrap round
    // to a huge number for a body of zero or one byte and the loop would read past the end.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte of 0x80 or more, such as the 0x8b in the gzip case below, could
        // be sign-extended where char is signed and would spoil the bits of its neighbours.
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        // The shift takes the values 18, 12, 6 and 0, one for each group of six bits from the top.
        // It has to be a signed type, as the loop ends when it reaches -6.
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
    }
    // After the loop, i stands at the first byte not yet encoded, so zero, one or two bytes
    // remain. One byte fills two characters and needs "==", two bytes fill three and need "=".
    // With none left neither branch runs.
    if (i + 1 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += alphabet[n >> 18], out += alphabet[(n >> 12) & 63], out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[n >> 18], out += alphabet[(n >> 12) & 63], out += alphabet[(n >> 6) & 63], out += '=';
    }
    return out;
}

// A message with a plain body and the given parts after it.
std::string message_with(const std::vector<Part>& parts) {
    // The boundary is the single letter b, and the first part is the text body. It carries no
    // disposition and is not counted as an attachment, so the first entry of parts has attachment
    // id 0.
    std::string raw =
        "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: files\r\n"
        "Message-ID: <files@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n";
    // The empty line ends a part's headers. The line break after the encoded body belongs to the
    // boundary that follows it, so it does not become part of the attachment.
    for (const Part& p : parts) {
        raw += "--b\r\nContent-Type: " + p.type + "\r\nContent-Transfer-Encoding: base64\r\n";
        if (!p.disposition.empty()) raw += "Content-Disposition: " + p.disposition + "\r\n";
        raw += "\r\n" + base64_lines(p.body) + "\r\n";
    }
    return raw + "--b--\r\n";
}

// Returns the full mode, file type bits included, so callers mask out the permissions they want.
// lstat describes a link itself and not its target. If the path is missing, the expectation fails
// but the test goes on, and the zeroed struct gives mode 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

// Runs the real commands against an app twin whose home, config and cache folders lie in a
// temporary directory. SetUp points the environment there and adds the account "acc", which the
// messages made by store() belong to. The environment belongs to the whole process, so SetUp must
// set it afresh for each test; one test below leaves XDG_CONFIG_HOME set, and the unset here
// clears it for the next.
class AttachmentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", (home_ / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::create_directories(home_ / "home");
        test::add_account(storage(), test::offline_account("acc"));
        ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    Result<Json> invoke(std::string name, Json args = Json::object()) {
        return twin_.invoke(std::move(name), std::move(args));
    }
    // A command that unexpectedly succeeds yields "no error: " and its result, so a comparison
    // with the expected message fails and shows what came back, and error() is never asked of a
    // successful result.
    std::string error_of(std::string name, Json args) {
        auto result = invoke(std::move(name), std::move(args));
        return result.ok() ? "no error: " + result->dump() : result.error().full();
    }
    // Stores the message as acc:INBOX:<uid> and returns its id.
    std::string store(std::uint32_t uid, const std::vector<Part>& parts) {
        test::store_message(storage(), "acc:INBOX", uid, message_with(parts));
        return "acc:INBOX:" + std::to_string(uid);
    }
    // Only records the folder in the config and does not create it, which lets tests check whether
    // a command makes it. The guard lives until the return, so no test holds the config lock while
    // it invokes a command.
    std::filesystem::path configure_folder(const std::filesystem::path& folder) {
        auto config = storage().config.lock();
        EXPECT_TRUE(config.ok());
        EXPECT_TRUE(config->get().set_attachment_folder(folder.string()).ok());
        return folder;
    }

    // Must stay above twin_: members are built in order of declaration and destroyed in reverse,
    // so the directory exists before the twin is made in it and outlives the twin.
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(AttachmentsTest, AttachmentIdsThatAreNotPositionsAreRefusedBeforeAnythingIsRead) {
    // No such message: a refusal before reading it shows that nothing was read.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "Unknown attachment id: abc"},
        {"", "Unknown attachment id: "},
        {"-1", "Unknown attachment id: -1"},
        {" 1", "Unknown attachment id:  1"},
        {"+", "Unknown attachment id: +"},
        {"++1", "Unknown attachment id: ++1"},
        {"18446744073709551616", "Unknown attachment id: 18446744073709551616"},
    };
    // An id is accepted as decimal digits with at most one plus before them, if the number fits in
    // 64 bits. The last case is 2^64, one more than the largest value, which is accepted below.
    // Both commands have to refuse with the same text.
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(error_of("download_attachment", {{"messageId", "acc:INBOX:99"}, {"attachmentId", id}}), expected);
        EXPECT_EQ(error_of("open_attachment", {{"messageId", "acc:INBOX:99"}, {"attachmentId", id}}), expected);
    }
    EXPECT_EQ(parse_attachment_id("+1"), 1u);
    EXPECT_EQ(parse_attachment_id("18446744073709551615"), 18446744073709551615u);

    // An id can be well formed and still point at nothing. This message has one attachment, so 0
    // is the only valid position, and 1 gets a different message from the one for a malformed id.
    std::string id = store(1, {{"application/pdf", "attachment; filename=\"report.pdf\"", "%PDF"}});
    EXPECT_EQ(error_of("download_attachment", {{"messageId", id}, {"attachmentId", "1"}}),
              "The message has no such attachment");
    auto plus = invoke("download_attachment", {{"messageId", id}, {"attachmentId", "+0"}});
    ASSERT_TRUE(plus.ok()) << plus.error().full();
    EXPECT_EQ(std::filesystem::path(plus->get<std::string>()).filename(), "report.pdf");
}

TEST_F(AttachmentsTest, DownloadsTakeTheNextFreeNameFollowNoLinkAndSetNoExecuteBit) {
    const auto folder = configure_folder(home_ / "saved");
    std::filesystem::create_directories(folder);
    // A dangling link with a name the downloads would take.
    std::filesystem::create_symlink(home_ / "planted", folder / "notes.txt");

    std::string id = store(1, {{"application/pdf", "attachment; filename=\"report.pdf\"", "%PDF-1.4 one"},
                               {"text/plain", "attachment; filename=\"notes.txt\"", "notes"},
                               {"application/octet-stream", "attachment", "nameless"}});
    // Returns an empty string when the command fails, so the comparison that follows fails as well
    // and the remaining downloads still run.
    auto download = [&](std::string attachment) {
        auto path = invoke("download_attachment", {{"messageId", id}, {"attachmentId", attachment}});
        EXPECT_TRUE(path.ok()) << path.error().full();
        return path.ok() ? path->get<std::string>() : std::string();
    };
    test::LogRecorder log;
    // The number goes before the extension and counting starts at 2: the second copy of report.pdf
    // becomes report-2.pdf. notes.txt goes straight to notes-2.txt, because the dangling link
    // already takes the name. An attachment without a filename is called "attachment" and numbered
    // in the same way.
    EXPECT_EQ(download("0"), (folder / "report.pdf").string());
    EXPECT_EQ(download("0"), (folder / "report-2.pdf").string());
    EXPECT_EQ(download("1"), (folder / "notes-2.txt").string());
    EXPECT_EQ(download("2"), (folder / "attachment").string());
    EXPECT_EQ(download("2"), (folder / "attachment-2").string());

    EXPECT_EQ(test::read_file(folder / "report-2.pdf"), "%PDF-1.4 one");
    EXPECT_EQ(test::read_file(folder / "notes-2.txt"), "notes");
    // Writing through the link would have created the file it points to. exists() follows links
    // and would be false for the dangling link itself, so the next line asks is_symlink to show
    // that the link was not replaced either.
    EXPECT_FALSE(std::filesystem::exists(home_ / "planted"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "notes.txt"));
    for (const char* name : {"report.pdf", "report-2.pdf", "notes-2.txt", "attachment"})
        EXPECT_EQ(mode_of(folder / name) & 0111, 0u) << name;
    EXPECT_THAT(log.messages(),
                ::testing::Contains("Saved attachment report.pdf from " + id + " to " + (folder / "report.pdf").string()));
}

// A forward's copies of the original's attachments lie in a folder of the
// forward's own, never among what the reader saved, and go with it: when it
// is sent or dropped from the outbox, or at the next start when nothing
// needs them.
TEST_F(AttachmentsTest, AForwardsFilesLiveInItsOwnFolderAndGoWithIt) {
    // The folder is configured but deliberately not created, since a later check takes its absence
    // as proof that the forwarded copies went elsewhere.
    const auto saved = configure_folder(home_ / "saved");
    std::string id = store(1, {{"application/pdf", "attachment; filename=\"report.pdf\"", "%PDF-1.4 one"},
                               {"text/plain", "attachment; filename=\"notes.txt\"", "notes"}});
    const auto drafts = storage().account_dir("acc") / "attachments" / "drafts";
    // The extra "forward" argument sends the copy to the folder "forward-" plus the key under the
    // account's drafts. Calls with the same key share a folder, as report and notes do under k1.
    auto forwarded = [&](std::string key, std::string attachment) {
        auto path = invoke("download_attachment", {{"messageId", id}, {"attachmentId", attachment}, {"forward", key}});
        EXPECT_TRUE(path.ok()) << path.error().full();
        return path.ok() ? std::filesystem::path(path->get<std::string>()) : std::filesystem::path();
    };
    const auto report = forwarded("k1", "0");
    const auto notes = forwarded("k1", "1");
    EXPECT_EQ(report, drafts / "forward-k1" / "report.pdf");
    EXPECT_EQ(notes, drafts / "forward-k1" / "notes.txt");
    EXPECT_EQ(mode_of(report) & 0077, 0u);
    EXPECT_FALSE(std::filesystem::exists(saved)) << "nothing went to the reader's folder";
    // The key becomes part of a folder name, so path separators, blanks and the empty key are
    // refused, and the message repeats the key as given.
    for (const char* key : {"../k", "", "k/1", "k 1"})
        EXPECT_EQ(error_of("download_attachment", {{"messageId", id}, {"attachmentId", "0"}, {"forward", key}}),
                  std::string("Invalid forward key: ") + key);

    std::vector<AttachmentInput> list = {{"report.pdf", report.string(), std::nullopt},
                                         {"notes.txt", notes.string(), std::nullopt}};
    EXPECT_TRUE(check_attachable(storage(), list).ok()) << "a forward's files may be sent";
    // A file the reader saved and attached too stays where it is.
    auto own = invoke("download_attachment", {{"messageId", id}, {"attachmentId", "1"}});
    ASSERT_TRUE(own.ok()) << own.error().full();
    // This entry has the same filename as the forwarded notes but a path in the reader's folder.
    // The removal therefore has to decide by path; going by name would delete the reader's own
    // copy.
    list.push_back({"notes.txt", own->get<std::string>(), std::nullopt});
    remove_forwarded_files(storage(), list);
    EXPECT_FALSE(std::filesystem::exists(drafts / "forward-k1"));
    EXPECT_TRUE(std::filesystem::exists(own->get<std::string>()));

    // At start: a forward the outbox still holds keeps its folder; one that
    // was dropped in its composer loses it; a reopened draft's folder stays.
    const auto queued = forwarded("k2", "0");
    // The returned path is dropped on purpose: k3 has to exist on disk without being named in the
    // list given to the sweep.
    forwarded("k3", "0");
    // The name lacks the "forward-" prefix, so the sweep has to leave this folder alone although
    // no listed file lies in it.
    std::filesystem::create_directories(drafts / "9d3c-draft");
    // The list holds paths of files, not of folders. The sweep keeps a forward's folder when a
    // listed file lies in it, so forward-k2 survives through its report.pdf and forward-k3 goes.
    sweep_forwarded_folders(storage(), {queued});
    EXPECT_TRUE(std::filesystem::exists(queued));
    EXPECT_FALSE(std::filesystem::exists(drafts / "forward-k3"));
    EXPECT_TRUE(std::filesystem::exists(drafts / "9d3c-draft"));
}

TEST_F(AttachmentsTest, IdsAreTheReadersAndOpenPgpPartsCountAndCanBeSaved) {
    // The signature comes first on purpose. It takes position 0 although the message view does not
    // list it, so the photo's id differs from its index in the list.
    std::string id = store(1, {{"application/pgp-signature", "attachment; filename=\"signature.asc\"", "SIG"},
                               {"image/png", "attachment; filename=\"photo.png\"", "PNG"}});
    auto message = invoke("get_message", {{"messageId", id}});
    ASSERT_TRUE(message.ok()) << message.error().full();
    ASSERT_EQ(message->at("attachments").size(), 1u);
    const Json& listed = message->at("attachments")[0];
    EXPECT_EQ(listed.at("filename"), "photo.png");

    configure_folder(home_ / "saved");
    // The id is taken from the listing and not from the photo's index there. Index 0 would fetch
    // the signature, as the last download of this test shows.
    auto photo = invoke("download_attachment", {{"messageId", id}, {"attachmentId", listed.at("id")}});
    ASSERT_TRUE(photo.ok()) << photo.error().full();
    EXPECT_EQ(std::filesystem::path(photo->get<std::string>()).filename(), "photo.png");
    auto signature = invoke("download_attachment", {{"messageId", id}, {"attachmentId", "0"}});
    ASSERT_TRUE(signature.ok()) << signature.error().full();
    EXPECT_EQ(test::read_file(signature->get<std::string>()), "SIG");
}

TEST_F(AttachmentsTest, OpeningHandsOnlyDocumentsToTheDesktop) {
    struct Case {
        Part part;
        bool opened;
    };
    // A file is refused for its extension in any letter case, for its declared type, or for what
    // its first bytes look like when the name says nothing. Content does not overrule a harmless
    // extension: snippet.txt holds a paragraph tag and still opens. The ELF literal is split after
    // \x7f because the E would otherwise be read as another hex digit.
    const Case cases[] = {
        {{"application/octet-stream", "attachment; filename=\"setup.EXE\"", "MZ"}, false},
        {{"application/octet-stream", "attachment; filename=\"run.sh.desktop\"", "[Desktop Entry]"}, false},
        {{"application/octet-stream", "attachment; filename=\"x. js\"", "alert(1)"}, false},
        {{"application/octet-stream", "attachment; filename=\"install.sh\"", "echo"}, false},
        {{"application/octet-stream", "attachment; filename=\"page.HTML\"", "<p>"}, false},
        {{"application/octet-stream", "attachment; filename=\"logo.svg\"", "<svg/>"}, false},
        {{"text/html", "attachment; filename=\"letter\"", "Dear"}, false},
        {{"application/octet-stream", "attachment; filename=\"tool\"", "#!/bin/sh\necho hi\n"}, false},
        {{"application/octet-stream", "attachment; filename=\"program\"", std::string("\x7f" "ELF\x02\x01", 6)}, false},
        {{"application/octet-stream", "attachment; filename=\"notes\"", "\n  <!DOCTYPE html><script>1</script>"}, false},
        {{"application/octet-stream", "attachment; filename=\"Launcher\"", "[Desktop Entry]\nExec=sh\n"}, false},
        {{"application/gzip", "attachment; filename=\"archive.tar.gz\"", "\x1f\x8b"}, true},
        {{"text/plain", "attachment; filename=\"README\"", "read me"}, true},
        {{"application/pdf", "attachment; filename=\"ends-in-dot.\"", "%PDF"}, true},
        // Names the desktop reads without their trailing dots, and pages
        // whose name says nothing, by the type the desktop would give them.
        {{"application/octet-stream", "attachment; filename=\"page.html.\"", "<p>hi"}, false},
        {{"application/octet-stream", "attachment; filename=\"shot.svg. .\"", "<svg/>"}, false},
        {{"application/octet-stream", "attachment; filename=\"letter\"", "<title>x</title><script>1</script>"}, false},
        {{"application/octet-stream", "attachment; filename=\"frame\"", "<iframe src=\"x\"></iframe>"}, false},
        {{"application/octet-stream", "attachment; filename=\"para\"", "\n <P>hello<script>1</script>"}, false},
        {{"application/octet-stream", "attachment; filename=\"drawing\"", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
         false},
        {{"application/octet-stream", "attachment; filename=\"style.xsl.\"", "<x/>"}, false},
        {{"text/plain", "attachment; filename=\"snippet.txt\"", "<p>a paragraph</p>"}, true},
    };
    // All the parts go into one message in table order, so a row's index is also its attachment
    // id. Adding or moving rows changes the literal ids used after the loop, where 12 is README
    // and 0 is setup.EXE.
    std::vector<Part> parts;
    for (const Case& c : cases) parts.push_back(c.part);
    std::string id = store(1, parts);
    const auto cache = home_ / "cache" / paths::kApplicationId / "opened-attachments";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto opened = invoke("open_attachment", {{"messageId", id}, {"attachmentId", std::to_string(i)}});
        if (c.opened) {
            ASSERT_TRUE(opened.ok()) << c.part.disposition << ": " << opened.error().full();
        } else {
            ASSERT_FALSE(opened.ok()) << c.part.disposition;
            EXPECT_THAT(opened.error().full(),
                        HasSubstr(" is a kind of file this computer would run rather than open. Save it first if you "
                                  "are sure you want it."));
        }
    }
    // One entry for each row marked true, in table order. A refused file must not reach the
    // desktop at all, so a stray entry fails here even if the command also returned its error.
    EXPECT_EQ(twin_.app.opened_urls(),
              (std::vector<std::string>{"file://" + (cache / "archive.tar.gz").string(),
                                        "file://" + (cache / "README").string(),
                                        "file://" + (cache / "ends-in-dot.").string(),
                                        "file://" + (cache / "snippet.txt").string()}));
    // Nothing refused was written; opening again keeps the first file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cache), {}), 4);
    ASSERT_TRUE(invoke("open_attachment", {{"messageId", id}, {"attachmentId", "12"}}).ok());
    EXPECT_EQ(twin_.app.opened_urls().back(), "file://" + (cache / "README-2").string());
    EXPECT_EQ(test::read_file(cache / "README"), "read me");
    EXPECT_EQ(mode_of(cache / "README-2") & 0111, 0u);
    EXPECT_EQ(error_of("open_attachment", {{"messageId", id}, {"attachmentId", "0"}}),
              "setup.EXE is a kind of file this computer would run rather than open. Save it first if you are sure "
              "you want it.");
}

TEST_F(AttachmentsTest, FilesInTheProgramsOwnFoldersAreOwnerOnlyWhateverTheUmask) {
    // With this umask a plain creation would give files 0644 and folders 0755. The stricter modes
    // expected below can therefore only come from the program setting them itself.
    const mode_t old_umask = ::umask(022);
    std::string id = store(1, {{"application/pdf", "attachment; filename=\"report.pdf\"", "%PDF-1.4"}});
    // No downloads folder: saved into the data folder.
    auto saved = invoke("download_attachment", {{"messageId", id}, {"attachmentId", "0"}});
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    const auto data_attachments = storage().data_folder() / "attachments";
    EXPECT_EQ(saved->get<std::string>(), (data_attachments / "report.pdf").string());
    // report.pdf is already in the folder from the download above, so this second save creates
    // report-2.pdf, and the table can check a file made by each of the two commands.
    auto all = invoke("save_all_attachments_to_folder", {{"messageId", id}});
    ASSERT_TRUE(all.ok()) << all.error().full();
    ASSERT_TRUE(invoke("open_attachment", {{"messageId", id}, {"attachmentId", "0"}}).ok());
    const auto opened = home_ / "cache" / paths::kApplicationId / "opened-attachments";

    // A folder of the reader's own choosing follows the umask.
    const auto chosen = configure_folder(home_ / "chosen");
    auto elsewhere = invoke("download_attachment", {{"messageId", id}, {"attachmentId", "0"}});
    ::umask(old_umask);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().full();

    struct Case {
        std::filesystem::path path;
        mode_t mode;
    };
    // The chosen folder's file shows the other side: the usual 0666 less the umask 022 leaves
    // 0644. Folders of the program's own need the execute bit to be entered, hence 0700 for them
    // and 0600 for their files.
    const Case cases[] = {
        {data_attachments, 0700},         {data_attachments / "report.pdf", 0600},
        {data_attachments / "report-2.pdf", 0600}, {opened, 0700},
        {opened / "report.pdf", 0600},    {chosen / "report.pdf", 0644},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_of(c.path) & 0777, c.mode) << c.path;
}

TEST_F(AttachmentsTest, SavingWhereTheReaderChooses) {
    // Two attachments share a name and differ only in their bodies, so the contents on disk tell
    // which one was written under which name.
    std::string id = store(1, {{"application/pdf", "attachment; filename=\"report.pdf\"", "one"},
                               {"application/pdf", "attachment; filename=\"report.pdf\"", "two"},
                               {"application/octet-stream", "attachment", "three"}});
    std::string empty = store(2, {});
    const auto chosen = home_ / "chosen";
    std::filesystem::create_directories(chosen);

    // Cancelled dialogs: null and [], nothing written.
    EXPECT_EQ(*invoke("save_attachment_as", {{"messageId", id}, {"attachmentId", "0"}}), Json());
    // No dialog answer has been set yet, which the twin treats as the reader cancelling. The
    // single save gives null, the save of all gives an empty array.
    EXPECT_EQ(*invoke("save_all_attachments", {{"messageId", id}}), Json::array());

    // A file the reader chose to replace loses its execute bit.
    test::write_file(chosen / "kept.pdf", "old");
    std::filesystem::permissions(chosen / "kept.pdf", std::filesystem::perms(0755));
    twin_.app.save_answer = chosen / "kept.pdf";
    // Save As writes to exactly the path the dialog returned. kept.pdf exists, yet no number is
    // added, unlike the saves into a folder.
    EXPECT_EQ(*invoke("save_attachment_as", {{"messageId", id}, {"attachmentId", "1"}}), (chosen / "kept.pdf").string());
    EXPECT_EQ(test::read_file(chosen / "kept.pdf"), "two");
    EXPECT_EQ(mode_of(chosen / "kept.pdf") & 0111, 0u);

    twin_.app.open_answer = std::vector<std::filesystem::path>{chosen};
    // The paths come back in the order of the attachments. The second report.pdf finds its name
    // taken by the first and becomes report-2.pdf, which is why that file must hold "two".
    EXPECT_EQ(*invoke("save_all_attachments", {{"messageId", id}}),
              (Json{(chosen / "report.pdf").string(), (chosen / "report-2.pdf").string(), (chosen / "attachment").string()}));
    EXPECT_EQ(test::read_file(chosen / "report-2.pdf"), "two");
    // The dialog is shown for a message without attachments too.
    EXPECT_EQ(*invoke("save_all_attachments", {{"messageId", empty}}), Json::array());

    // A "folder" that is a file: every write fails.
    twin_.app.open_answer = std::vector<std::filesystem::path>{chosen / "report.pdf"};
    // One failure does not end the loop: all three attachments are tried and each is named in the
    // error. The names are the attachments' own, so report.pdf appears twice without a number.
    EXPECT_EQ(error_of("save_all_attachments", {{"messageId", id}}), "Could not save report.pdf, report.pdf, attachment");

    // Neither level of this path exists yet. The command has to create both even when the message
    // has nothing to save.
    const auto folder = configure_folder(home_ / "new" / "folder");
    EXPECT_EQ(*invoke("save_all_attachments_to_folder", {{"messageId", empty}}), Json::array());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(invoke("save_all_attachments_to_folder", {{"messageId", id}})->size(), 3u);
}

// Save As opens in the attachment folder with the attachment's own name.
TEST_F(AttachmentsTest, SaveAsStartsInTheAttachmentFolder) {
    // Stands in for the app, keeps a copy of the options it was given and then answers as if the
    // reader had cancelled. The test can so inspect the proposed path without a file being
    // written.
    struct Recording : test::HeadlessApp {
        std::optional<SaveDialogOptions> seen;
        std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override {
            seen = options;
            return std::nullopt;
        }
    } app;
    const auto folder = configure_folder(home_ / "kept");
    auto chosen = runtime::block_on(messages::pick_save_path(app, storage(), "report.pdf"));
    EXPECT_FALSE(chosen.has_value());
    ASSERT_TRUE(app.seen.has_value());
    EXPECT_EQ(app.seen->default_path, folder / "report.pdf");
    // A name that would climb out of the folder keeps only its last part.
    (void)runtime::block_on(messages::pick_save_path(app, storage(), "../../etc/passwd"));
    // The directories in the attachment's name are dropped, so "../../etc/passwd" is proposed as
    // "passwd" inside the attachment folder. The recorder overwrites its options on each call, so
    // this reads the second dialog.
    EXPECT_EQ(app.seen->default_path, folder / "passwd");
}

TEST(DownloadFolder, UserDirsLines) {
    const std::filesystem::path home = "/home/me";
    // A value counts only if it is quoted and is either absolute or "$HOME/" followed by
    // something; a backslash escapes the next character. Lines that do not qualify are skipped and
    // the first good one wins. In the three-line case the relative "Downloads" is passed over,
    // "$HOME/Second" gives /home/me/Second, and /third is not reached.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/me/Downloads"},
        {"# comment\n  XDG_DOWNLOAD_DIR\t= \"/srv/in\\\"coming\" \n", "/srv/in\"coming"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"\nXDG_DOWNLOAD_DIR=\"/third\"\n",
         "/home/me/Second"},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"", "/first"},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto folder = download_folder_in(text, home);
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, expected) << text;
    }
}

TEST_F(AttachmentsTest, TheFolderIsTheChosenOneElseDownloadsElseTheDataFolder) {
    const auto home = home_ / "home";
    // Nothing is configured and there is no user-dirs file yet, so this is the last of the three
    // choices. The steps below add the better choices one at a time, and each relies on the state
    // left by the one before.
    EXPECT_EQ(*invoke("get_attachment_folder"), (storage().data_folder() / "attachments").string());

    // A relative XDG_CONFIG_HOME is passed over for ~/.config.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    test::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    EXPECT_EQ(*invoke("get_attachment_folder"), (home / "Downloads").string());
    ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
    test::write_file(home_ / "xdg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/elsewhere\"\n");
    EXPECT_EQ(*invoke("get_attachment_folder"), "/elsewhere");

    // The chosen folder is made when asked for; one that cannot be made is passed over.
    twin_.app.open_answer = std::vector<std::filesystem::path>{home_ / "chosen"};
    EXPECT_EQ(*invoke("set_attachment_folder"), (home_ / "chosen").string());
    EXPECT_FALSE(std::filesystem::exists(home_ / "chosen"));
    EXPECT_EQ(*invoke("get_attachment_folder"), (home_ / "chosen").string());
    EXPECT_TRUE(std::filesystem::is_directory(home_ / "chosen"));

    // A regular file as the parent makes creating the folder fail for every user, root included,
    // which taking away write permission would not do.
    test::write_file(home_ / "file", "");
    configure_folder(home_ / "file" / "gone");
    test::LogRecorder log;
    EXPECT_EQ(*invoke("get_attachment_folder"), "/elsewhere");
    EXPECT_THAT(log.messages(), ::testing::Contains("The attachment folder " + (home_ / "file" / "gone").string() +
                                                    " is unavailable; saving to the downloads folder instead"));
    // The fallback affects only the answer of the lookup. The unavailable folder stays in the
    // config file.
    EXPECT_THAT(test::read_file(storage().config_folder() / "config.toml"), HasSubstr("file/gone"));

    // A cancelled dialog changes nothing; a reset rewrites the file without the key.
    twin_.app.open_answer.reset();
    EXPECT_EQ(*invoke("set_attachment_folder"), Json());
    EXPECT_THAT(test::read_file(storage().config_folder() / "config.toml"), HasSubstr("file/gone"));
    EXPECT_EQ(*invoke("reset_attachment_folder"), Json());
    EXPECT_THAT(test::read_file(storage().config_folder() / "config.toml"), ::testing::Not(HasSubstr("attachment_folder")));
    // A second reset finds no key to remove and still succeeds with null.
    EXPECT_EQ(*invoke("reset_attachment_folder"), Json());
}

TEST_F(AttachmentsTest, OnlyPathsTheProgramHandedOutAreShown) {
    const auto folder = configure_folder(home_ / "saved");
    std::string id = store(1, {{"application/pdf", "attachment; filename=\"report.pdf\"", "one"}});
    auto saved = invoke("download_attachment", {{"messageId", id}, {"attachmentId", "0"}});
    ASSERT_TRUE(saved.ok());
    // This path lies outside the attachment folder. It may be shown because Save As returned it,
    // so the rule cannot simply be that a path is inside that folder.
    const auto chosen = home_ / "chosen.pdf";
    twin_.app.save_answer = chosen;
    ASSERT_TRUE(invoke("save_attachment_as", {{"messageId", id}, {"attachmentId", "0"}}).ok());

    const auto secret = home_ / "home" / ".ssh" / "id_ed25519";
    test::write_file(secret, "key");
    // A link inside the attachment folder to a file outside it: a check of the folder alone would
    // let it through. The path with ".." below tries the same by spelling.
    std::filesystem::create_symlink(secret, folder / "innocent.pdf");

    EXPECT_EQ(*invoke("reveal_in_folder", {{"path", *saved}}), Json());
    EXPECT_EQ(*invoke("reveal_in_folder", {{"path", chosen.string()}}), Json());
    EXPECT_EQ(error_of("reveal_in_folder", {{"path", secret.string()}}),
              "Larkwhistle did not save " + secret.string() + ", so it will not show it");
    EXPECT_EQ(error_of("reveal_in_folder", {{"path", (folder / "innocent.pdf").string()}}),
              "Larkwhistle did not save " + (folder / "innocent.pdf").string() + ", so it will not show it");
    EXPECT_EQ(error_of("reveal_in_folder", {{"path", (folder / ".." / "home" / ".ssh" / "id_ed25519").string()}}),
              "Larkwhistle did not save " + (folder / ".." / "home" / ".ssh" / "id_ed25519").string() +
                  ", so it will not show it");
    // The path was handed out earlier, so it passes that check and fails only because the file is
    // gone. The error is a different one from the refusal.
    std::filesystem::remove(chosen);
    EXPECT_THAT(error_of("reveal_in_folder", {{"path", chosen.string()}}), StartsWith("Nothing at " + chosen.string() + ": "));
    // Only the two successful calls reached the app. The refused paths and the deleted file must
    // leave no entry.
    EXPECT_EQ(twin_.app.opened_urls(), (std::vector<std::string>{"reveal:" + saved->get<std::string>(), "reveal:" + chosen.string()}));
}

}  // namespace
}  // namespace lw::messages
