#include "mail.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <string>

namespace lw::mail {
namespace {

std::string fixture(const std::string& name) {
    return test::read_file(std::filesystem::path(LW_SOURCE_DIR) / "tests/fixtures/mail" / name);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A message whose only attachment lies `depth` levels down, each level a
// multipart/mixed with one part.
std::string nested_message(int depth) {
    std::string part =
        "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=deep.pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
    for (int level = depth - 1; level >= 0; --level) {
        std::string boundary = "level" + std::to_string(level);
        part = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" + part +
               "--" + boundary + "--\r\n";
    }
    return "From: a@example.test\r\nTo: b@example.test\r\nSubject: deep\r\nMIME-Version: 1.0\r\n" + part;
}

struct AttachmentCase {
    const char* what;
    std::string raw;
    bool expected;
};

TEST(HasAttachment, Corpus) {
    const std::string related = fixture("related_cid.eml");
    const AttachmentCase cases[] = {
        {"inline image shown by cid (case differs)", related, false},
        {"inline image no longer shown", replaced(related, "cid:Logo1", "logo.png"), true},
        {"inline image without Content-ID", replaced(related, "Content-ID: <logo1>\n", ""), true},
        {"inline image without file name", replaced(replaced(related, "cid:Logo1", "x"),
                                                    "inline; filename=\"logo.png\"", "inline"), false},
        {"disposition compared in lower case", fixture("attachment_upper.eml"), true},
        {"image without disposition", fixture("image_no_disposition.eml"), false},
        {"attachment inside a forwarded message", fixture("forwarded.eml"), true},
        {"plain text message", "From: a@example.test\r\nSubject: hi\r\n\r\nHello\r\n", false},
        {"single-part message that is an attachment",
         "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=a.pdf\r\n\r\nJVBERi0xLjQK\r\n",
         true},
        {"attachment at depth 8", nested_message(8), true},
        {"attachment at depth 9 is not found", nested_message(9), false},
        {"empty input", "", false},
        // The header block alone settles single parts; everything else is parsed whole.
        {"headers only", "From: a@example.test\r\nSubject: hi\r\n", false},
        {"type folded onto the next line",
         "From: a@example.test\r\nContent-Type:\r\n multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nJVBE\r\n--b--\r\n",
         true},
        {"type in capitals",
         "Content-Type: MULTIPART/MIXED; boundary=b\n\n--b\nContent-Type: image/png\n"
         "Content-Disposition: ATTACHMENT\n\niVBO\n--b--\n",
         true},
        {"a body that looks like headers",
         "From: a@example.test\r\n\r\nContent-Type: multipart/mixed; boundary=b\r\n"
         "Content-Disposition: attachment; filename=a.pdf\r\n",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_attachment(c.raw), c.expected) << c.what;
}

TEST(HasAttachment, DisplayedContentIds) {
    auto message = parse_message(fixture("related_cid.eml"));
    ASSERT_TRUE(message);
    ContentIds ids = displayed_content_ids(g_mime_message_get_mime_part(message.get()), 0);
    EXPECT_EQ(ids, ContentIds{"logo1"});
    // At the depth limit nothing is looked at.
    EXPECT_TRUE(displayed_content_ids(g_mime_message_get_mime_part(message.get()), kMaxDepth).empty());
}

TEST(HasAttachment, ReferencesEndAtDelimiters) {
    std::string raw =
        "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<img src=\"cid:One\"><img src='cid:two'>url(cid:three) cid:four\tcid:five>cid:cid:six";
    auto message = parse_message(raw);
    ASSERT_TRUE(message);
    ContentIds ids = displayed_content_ids(g_mime_message_get_mime_part(message.get()), 0);
    EXPECT_EQ(ids, (ContentIds{"one", "two", "three", "four", "five", "cid:six"}));
}

TEST(NormalizeContentId, Forms) {
    const std::pair<std::string, std::string> cases[] = {
        {" <Image001.PNG> ", "image001.png"},
        {"<<a@b>>", "a@b"},
        {"plain", "plain"},
        {"<ÉTÉ>", "été"},
        {"", ""},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(normalize_content_id(id), expected) << id;
}

}  // namespace
}  // namespace lw::mail
