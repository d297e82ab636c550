/*
 * Checks the parts a mail body is made of, from the encoders up to whole MIME entities. The lower
 * tests pin quoted-printable, base64 lines, strict base64 decoding and the replacement of data:
 * images by cid: references. The later ones call build_body_part and compare its bytes with text
 * put together from plain_part and html_lines, so those helpers rely on the encoder tests for
 * their meaning. A fixed UUID makes the boundaries and content ids predictable.
 */
#include "base64.hpp"
#include "email/smtp/body.hpp"
#include "inline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace lw::email::smtp {
namespace {

// Passed wherever an identifier is needed, so the expected boundaries and content ids can be
// written out in full.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(QuotedPrintable, Table) {
    // A line holds 75 characters plus the "=" of a soft break, 76 in all. After 74 x's, "=C3"
    // would end at column 77, so the break comes before it and the escape stays whole. White space
    // is encoded only at the end of a line, where it could be lost on the way: three spaces become
    // two spaces and "=20".
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"equals sign", "a=b", "a=3Db"},
        {"non-ASCII", "é", "=C3=A9"},
        {"80 characters break after the 75th", std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
        {"75 characters fit", std::string(75, 'x'), std::string(75, 'x')},
        {"a soft break never splits =XX", std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
        {"count starts again after a line break", "\n" + std::string(75, 'x'), "\r\n" + std::string(75, 'x')},
        {"bare line feed made CRLF", "a\nb", "a\r\nb"},
        {"bare carriage return made CRLF", "a\rb", "a\r\nb"},
        {"CRLF kept", "a\r\nb", "a\r\nb"},
        {"trailing space before a break encoded", "a \r\nb", "a=20\r\nb"},
        {"trailing tab before a bare line feed encoded", "tab\t\n", "tab=09\r\n"},
        {"a line of spaces keeps its spaces, the last encoded", "   ", "  =20"},
        {"inner spaces stay", "a b\tc", "a b\tc"},
        {"control byte", "x\x01", "x=01"},
        {"DEL", "\x7f", "=7F"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_quoted_printable(c.in), c.out) << c.what;
}

TEST(Base64Lines, SeventySixColumnsWithCrlf) {
    std::string out;
    // 57 bytes make 76 base64 characters (57 / 3 * 4), so 115 bytes give two full lines and one
    // left-over byte, "YQ==".
    base64::append_lines(out, std::string(57 * 2 + 1, 'a'));
    std::string line = base64::encode(std::string(57, 'a'));
    EXPECT_EQ(line.size(), 76u);
    EXPECT_EQ(out, line + "\r\n" + line + "\r\n" + "YQ==\r\n");
    // The size worked out beforehand counts the line breaks as well: 78 + 78 + 6 = 162.
    EXPECT_EQ(out.size(), base64::lines_size(57 * 2 + 1));
    std::string none;
    // Empty input adds nothing at all, not even a line break.
    base64::append_lines(none, "");
    EXPECT_EQ(none, "");
}

TEST(Base64Strict, CanonicalOnly) {
    EXPECT_EQ(base64::decode_strict("Y2Fmw6k="), "café");
    EXPECT_EQ(base64::decode_strict(""), "");
    // Refused in turn: missing padding, left-over bits that are not zero (R where Q is the
    // canonical letter), data after padding, too much padding, a character outside the alphabet,
    // and two encodings joined together.
    for (const char* bad : {"YQ", "YR==", "YQ=a", "Y===", "Y2F*", "YQ==YQ=="})
        EXPECT_FALSE(base64::decode_strict(bad).has_value()) << bad;
}

TEST(InlineImages, WhatIsTakenOutAndWhatStays) {
    // When an image is taken out, its whole data: URI gives way to the cid: one and the
    // surrounding quotes or parentheses stay. When it is not, the HTML must come back unchanged.
    // In "QQ==QUJD" decoding ends at the first "=", which gives "A", but the rest of the URI
    // leaves the HTML too. "QUJDR" stays because a single left-over character holds six bits, less
    // than a byte.
    struct Case {
        const char* what;
        std::string html;
        std::string expected_html;
        std::string media_type;  // empty: nothing taken out
        std::string data;
    } cases[] = {
        {"double-quoted PNG", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">",
         "<img src=\"cid:img1@0f8fad5b-d9cb-469f-a165-70867728950e\">", "image/png", "\x89PNG\r\n\x1a\n"},
        {"apostrophes end the URI", "<img src='data:image/gif;base64,QUJD'>",
         "<img src='cid:img1@0f8fad5b-d9cb-469f-a165-70867728950e'>", "image/gif", "ABC"},
        {"unquoted ends at a space", "<img src=data:image/png;base64,QUJD alt=x>",
         "<img src=cid:img1@0f8fad5b-d9cb-469f-a165-70867728950e alt=x>", "image/png", "ABC"},
        {"unquoted ends at a parenthesis", "url(data:image/png;base64,QUJD)",
         "url(cid:img1@0f8fad5b-d9cb-469f-a165-70867728950e)", "image/png", "ABC"},
        {"media type and base64 in any case", "\"data:image/PNG;BASE64,QUJD\"",
         "\"cid:img1@0f8fad5b-d9cb-469f-a165-70867728950e\"", "image/png", "ABC"},
        {"white space in the payload skipped", "\"data:image/png;base64,QU\r\n JD\"",
         "\"cid:img1@0f8fad5b-d9cb-469f-a165-70867728950e\"", "image/png", "ABC"},
        {"decoding stops at the first =", "\"data:image/png;base64,QQ==QUJD\"",
         "\"cid:img1@0f8fad5b-d9cb-469f-a165-70867728950e\"", "image/png", "A"},
        {"another parameter before base64", "\"data:image/png;charset=utf-8;base64,QUJD\"",
         "\"data:image/png;charset=utf-8;base64,QUJD\"", "", ""},
        {"percent sign in the payload", "\"data:image/png;base64,QU%3D\"", "\"data:image/png;base64,QU%3D\"", "", ""},
        {"single dangling character", "\"data:image/png;base64,QUJDR\"", "\"data:image/png;base64,QUJDR\"", "", ""},
        {"empty payload", "\"data:image/png;base64,\"", "\"data:image/png;base64,\"", "", ""},
        {"not base64", "\"data:image/svg+xml,<svg/>\"", "\"data:image/svg+xml,<svg/>\"", "", ""},
        {"media type too long", "\"data:image/" + std::string(95, 'x') + ";base64,QUJD\"",
         "\"data:image/" + std::string(95, 'x') + ";base64,QUJD\"", "", ""},
        {"a line break in the media type could add a header", "url(data:image/a\r\nX:y;base64,QUJD)",
         "url(data:image/a\r\nX:y;base64,QUJD)", "", ""},
        {"search is case-sensitive", "\"DATA:image/png;base64,QUJD\"", "\"DATA:image/png;base64,QUJD\"", "", ""},
    };
    for (const auto& c : cases) {
        auto got = inline_images::extract_inline_images(c.html, kUuid);
        EXPECT_EQ(got.html, c.expected_html) << c.what;
        // An empty media type marks a row that must yield no image, so there is no first image to
        // look at.
        if (c.media_type.empty()) {
            EXPECT_TRUE(got.images.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.images.size(), 1u) << c.what;
        // Images are numbered from 1, though they are stored from index 0.
        EXPECT_EQ(got.images[0].content_id, fmt::format("img1@{}", kUuid)) << c.what;
        EXPECT_EQ(got.images[0].media_type, c.media_type) << c.what;
        EXPECT_EQ(got.images[0].data, c.data) << c.what;
    }
}

TEST(InlineImages, FileNames) {
    using inline_images::InlineImage;
    // The name takes the part of the content id before the "@" and an extension chosen by media
    // type. SVG has none of its own here and becomes .bin.
    EXPECT_EQ(inline_images::file_name(InlineImage{"img1@u", "image/png", ""}), "img1.png");
    EXPECT_EQ(inline_images::file_name(InlineImage{"img2@u", "image/svg+xml", ""}), "img2.bin");
}

// Expects text that is already quoted-printable and does no encoding itself, so callers write
// "=20" and CRLF by hand.
std::string plain_part(std::string_view qp) {
    return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           std::string(qp);
}

// Goes through the same line encoder as the HTML part, so the expected value keeps the HTML
// readable in the tests.
std::string html_lines(std::string_view html) {
    std::string out;
    base64::append_lines(out, html);
    return out;
}

TEST(BodyPart, PlainTextIsOnePart) {
    std::string out;
    build_body_part(out, "Hello \nworld", BodyKind::Text, kUuid);
    // The space before the line feed becomes "=20" and the line feed becomes CRLF, as in the
    // encoder's table.
    EXPECT_EQ(out, plain_part("Hello=20\r\nworld"));
}

TEST(BodyPart, MarkdownIsSourceAndRenderedDocument) {
    std::string out;
    build_body_part(out, "# Title\n\n*hi*", BodyKind::Markdown, kUuid);
    // The rendered fragment is wrapped in a complete document with a charset. The plain part keeps
    // the Markdown source itself, not a text version of this HTML.
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><h1>Title</h1>\n<p><em>hi</em></p>\n"
        "</body></html>";
    std::string alt = fmt::format("----=_Alt_{}", kUuid);
    // The CRLF in front of each delimiter line belongs to the delimiter, so the part before it
    // ends without a line break of its own. The closing delimiter has two more hyphens at its end.
    std::string expected = fmt::format("Content-Type: multipart/alternative;\r\n\tboundary=\"{}\"\r\n\r\n--{}\r\n",
                                       alt, alt) +
                           plain_part("# Title\r\n\r\n*hi*") + fmt::format("\r\n--{}\r\n", alt) +
                           "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                           html_lines(html) + fmt::format("\r\n--{}--\r\n", alt);
    EXPECT_EQ(out, expected);
}

TEST(BodyPart, HtmlWithTwoImagesIsRelated) {
    std::string html =
        "<p>One</p><img src=\"data:image/png;base64,QUJD\"><img src=\"data:image/png;base64,REVG\">";
    std::string out;
    build_body_part(out, html, BodyKind::Html, kUuid);
    // Related and alternative boundaries share the UUID and differ in their prefix, so the inner
    // multipart cannot be ended by the outer one's delimiter.
    std::string rel = fmt::format("----=_Rel_{}", kUuid);
    // The images are numbered in the order they appear, and both ids share the one UUID.
    std::string rewritten = fmt::format("<p>One</p><img src=\"cid:img1@{0}\"><img src=\"cid:img2@{0}\">", kUuid);
    std::string alt_out;
    // The inner multipart comes from the function itself, which needs the original HTML as well as
    // the rewritten one. The comparison below therefore pins the frame and the image parts around
    // it, and the last check looks inside it.
    append_alternative(alt_out, BodyKind::Html, html, rewritten, kUuid);
    std::string expected =
        fmt::format(
            "Content-Type: multipart/related;\r\n\ttype=\"multipart/alternative\";\r\n\tboundary=\"{0}\"\r\n\r\n--{0}\r\n",
            rel) +
        alt_out +
        fmt::format("\r\n--{0}\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-ID: <img1@{1}>\r\nContent-Disposition: inline; filename=\"img1.png\"\r\n\r\nQUJD\r\n",
                    rel, kUuid) +
        fmt::format("\r\n--{0}\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-ID: <img2@{1}>\r\nContent-Disposition: inline; filename=\"img2.png\"\r\n\r\nREVG\r\n",
                    rel, kUuid) +
        fmt::format("\r\n--{}--\r\n", rel);
    EXPECT_EQ(out, expected);
    // The text alternative of HTML is the HTML made plain.
    EXPECT_NE(alt_out.find(plain_part("One")), std::string::npos);
}

TEST(Markdown, ExtensionsAndRawHtml) {
    struct Case {
        const char* what;
        const char* markdown;
        // A piece the output must contain, since the renderer may put more around it. The autolink
        // row asks for the whole paragraph, which a link inside it would break up.
        const char* contains;
    } cases[] = {
        {"table", "| a | b |\n|---|---|\n| 1 | 2 |\n", "<table>"},
        {"strikethrough", "~~old~~", "<del>old</del>"},
        {"task list", "- [x] done\n", "checked=\"\""},
        {"raw HTML passes through", "<div class=\"x\">hi</div>\n", "<div class=\"x\">hi</div>"},
        {"autolinks stay off", "www.example.com", "<p>www.example.com</p>"},
    };
    for (const auto& c : cases)
        EXPECT_NE(markdown_to_html_fragment(c.markdown).find(c.contains), std::string::npos)
            << c.what << ": " << markdown_to_html_fragment(c.markdown);
}

}  // namespace
}  // namespace lw::email::smtp
