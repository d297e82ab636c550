/*
 * Checks how the path of a special folder, such as Sent or Trash, is picked for an account. A
 * configured path wins, then a mailbox with the matching special-use attribute, then the first
 * mailbox with a known name, and at last a default name. So resolve gives a path even for an empty
 * list.
 */
#include "special_folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lw::special_folders {
namespace {

struct ResolveCase {
    const char* what;
    SpecialFolder kind;
    std::optional<std::string> configured;
    // Each candidate holds a display name, a path and, optionally, a special-use attribute;
    // matching looks at the name and the attribute, while the answer is the path.
    std::vector<Candidate> mailboxes;
    std::string expected;
};

TEST(SpecialFolders, Resolve) {
    // The last entry has a path in the encoding IMAP uses for non-ASCII names, where &APw- is ü,
    // so a result that returned the name instead would be noticed.
    const std::vector<Candidate> typical = {
        {"INBOX", "INBOX"},
        {"INBOX.Sent Items", "INBOX.Sent Items"},
        {"[Gmail]/All Mail", "[Gmail]/All Mail"},
        {"Deleted Messages", "Deleted Messages"},
        {"Entwürfe", "Entw&APw-rfe"},
    };
    // The configured "Sent Items" is returned although the list holds only "INBOX.Sent Items": it
    // is trimmed, not looked up. Names are compared by their last piece, so "Sent.Old" is compared
    // as "old" and falls through to the default.
    const ResolveCase cases[] = {
        {"configured value is trimmed", SpecialFolder::Sent, "  Sent Items  ", typical, "Sent Items"},
        {"configured blanks count as absent", SpecialFolder::Sent, "   ", typical, "INBOX.Sent Items"},
        {"last piece after a dot", SpecialFolder::Sent, std::nullopt, typical, "INBOX.Sent Items"},
        {"last piece after a slash", SpecialFolder::Archive, std::nullopt, typical, "[Gmail]/All Mail"},
        {"whole name", SpecialFolder::Trash, std::nullopt, typical, "Deleted Messages"},
        {"non-ASCII name, path returned", SpecialFolder::Drafts, std::nullopt, typical, "Entw&APw-rfe"},
        {"no match gives the default", SpecialFolder::Junk, std::nullopt, typical, "Junk"},
        {"first match in list order wins", SpecialFolder::Sent, std::nullopt,
         {{"Sent Mail", "a"}, {"Sent", "b"}}, "a"},
        {"Sent.Old is not Sent", SpecialFolder::Sent, std::nullopt, {{"Sent.Old", "Sent.Old"}}, "Sent"},
        {"piece is trimmed and lower-cased", SpecialFolder::Junk, std::nullopt,
         {{"INBOX/  SPAM ", "INBOX/  SPAM "}}, "INBOX/  SPAM "},
        {"non-ASCII upper case", SpecialFolder::Junk, std::nullopt, {{"INDÉSIRABLES", "x"}}, "x"},
        {"partial name does not match", SpecialFolder::Trash, std::nullopt, {{"Trash2", "Trash2"}}, "Trash"},
        {"no mailboxes", SpecialFolder::Archive, std::nullopt, {}, "Archive"},
        {"a known name inside a word does not match", SpecialFolder::Trash, std::nullopt,
         {{"Undeleted stuff", "Undeleted stuff"}, {"Trash", "Trash"}}, "Trash"},
        {"the special-use attribute beats an earlier known name", SpecialFolder::Trash, std::nullopt,
         {{"Deleted Items", "Deleted Items"}, {"Rubbish", "Rubbish", "\\Trash"}}, "Rubbish"},
        {"\\All serves as the archive", SpecialFolder::Archive, std::nullopt,
         {{"Everything", "x", "\\All"}}, "x"},
        {"the configured path beats the attribute", SpecialFolder::Junk, "Mine",
         {{"Spam", "Spam", "\\Junk"}}, "Mine"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.kind, c.configured, c.mailboxes), c.expected) << c.what;
}

}  // namespace
}  // namespace lw::special_folders
