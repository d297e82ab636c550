// Finding the two PGP/MIME forms in received messages, byte for byte, and
// rebuilding the clear message around a decrypted entity.
#include "crypto/open.hpp"
#include "mail.hpp"
#include "pgp_mime.hpp"
#include "read_message.hpp"
#include "search/message_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace lw {
namespace {

// The raw text is passed along with the parsed message because a signature covers exact bytes,
// which a parser need not preserve. The parsed message is gone when this returns, so the result
// must not point into it.
pgp_mime::PgpStructure inspected(const std::string& raw) {
    auto message = mail::parse_message(raw);
    return pgp_mime::inspect(message.get(), raw);
}

// The final line break belongs to the entity. signed_mail adds another one before the delimiter,
// and that one belongs to the delimiter.
const std::string kEntity = "Content-Type: text/plain\r\n\r\nsigned text\r\n";
const std::string kSig = "-----BEGIN PGP SIGNATURE-----\r\n\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n";

// Puts the entity in unchanged. sig_headers must be empty or consist of whole lines ending in CR
// LF, because the blank line that ends the headers follows directly. The preamble checks that text
// before the first delimiter is skipped.
std::string signed_mail(const std::string& type, const std::string& sig_type, const std::string& sig_headers,
                        const std::string& sig_body, const std::string& entity = kEntity) {
    return "From: a@example.org\r\nContent-Type: " + type + "; protocol=\"application/pgp-signature\"; boundary=\"B\"\r\n"
           "\r\npreamble\r\n--B\r\n" + entity + "\r\n--B\r\nContent-Type: " + sig_type + "\r\n" + sig_headers +
           "\r\n" + sig_body + "\r\n--B--\r\n";
}

// Produces the control part and the payload, and one additional text part if parts is above 2.
// Smaller numbers do not remove anything.
std::string encrypted_mail(const std::string& control_type, int parts) {
    std::string out = "From: a@example.org\r\nContent-Type: multipart/encrypted; boundary=\"E\"\r\n\r\n--E\r\n"
                      "Content-Type: " + control_type + "\r\n\r\nVersion: 1\r\n\r\n--E\r\n"
                      "Content-Type: application/octet-stream\r\n\r\nPAYLOAD\r\n";
    if (parts > 2) out += "--E\r\nContent-Type: text/plain\r\n\r\nextra\r\n";
    return out + "--E--\r\n";
}

TEST(PgpMimeInspect, RecognisesTheTwoFormsAndNothingElse) {
    struct Case {
        const char* what;
        std::string raw;
        pgp_mime::PgpStructure expected;
    };
    // The signature is returned decoded: "c2lnbmF0dXJl" is base64 for "signature". If the decoding
    // fails, the message is not taken as signed at all. Media types are compared without regard to
    // case. A third part does not stop a message from being encrypted, but a wrong control part
    // does.
    const Case cases[] = {
        {"plain text", "From: a@example.org\r\nContent-Type: text/plain\r\n\r\nhi\r\n", pgp_mime::NotPgp{}},
        {"not MIME at all", "just some words\r\n", pgp_mime::NotPgp{}},
        {"signed", signed_mail("multipart/signed", "application/pgp-signature", "", kSig),
         pgp_mime::Signed{kEntity, kSig}},
        {"signed, types in capitals", signed_mail("MULTIPART/Signed", "Application/PGP-Signature", "", kSig),
         pgp_mime::Signed{kEntity, kSig}},
        {"signature in base64",
         signed_mail("multipart/signed", "application/pgp-signature", "Content-Transfer-Encoding: base64\r\n",
                     "c2lnbmF0dXJl"),
         pgp_mime::Signed{kEntity, "signature"}},
        {"signature whose base64 is damaged",
         signed_mail("multipart/signed", "application/pgp-signature", "Content-Transfer-Encoding: base64\r\n",
                     "c2ln*bmF0dXJl"),
         pgp_mime::NotPgp{}},
        {"second part is text", signed_mail("multipart/signed", "text/plain", "", kSig), pgp_mime::NotPgp{}},
        {"entity ending in an empty line keeps one line break",
         signed_mail("multipart/signed", "application/pgp-signature", "", kSig, kEntity + "\r\n"),
         pgp_mime::Signed{kEntity + "\r\n", kSig}},
        {"encrypted", encrypted_mail("application/pgp-encrypted", 2), pgp_mime::Encrypted{"PAYLOAD\r\n"}},
        {"encrypted with a third part", encrypted_mail("application/pgp-encrypted", 3),
         pgp_mime::Encrypted{"PAYLOAD\r\n"}},
        {"encrypted with the wrong control part", encrypted_mail("text/plain", 2), pgp_mime::NotPgp{}},
    };
    for (const Case& c : cases) {
        auto got = inspected(c.raw);
        // The contents are compared when both sides are of the same form. If the forms differ,
        // control falls through to the last branch, where the unequal indexes make the test fail.
        if (auto* s = std::get_if<pgp_mime::Signed>(&got); s && std::holds_alternative<pgp_mime::Signed>(c.expected)) {
            const auto& want = std::get<pgp_mime::Signed>(c.expected);
            EXPECT_EQ(s->entity, want.entity) << c.what;
            // The parser may leave the line break before the closing boundary on the body.
            EXPECT_EQ(s->signature.substr(0, want.signature.size()), want.signature) << c.what;
        } else if (auto* e = std::get_if<pgp_mime::Encrypted>(&got);
                   e && std::holds_alternative<pgp_mime::Encrypted>(c.expected)) {
            // Compares the seven letters alone and leaves open whether a line break follows them.
            EXPECT_EQ(e->payload.substr(0, 7), "PAYLOAD") << c.what;
        } else {
            EXPECT_EQ(got.index(), c.expected.index()) << c.what;
        }
    }
}

// Where the signed entity ends, and whether it is all the message holds.
TEST(PgpMimeInspect, TheSignedEntityEndsAtADelimiterLineAndSaysWhetherItIsTheWholeMessage) {
    const std::string sig_part = "Content-Type: application/pgp-signature\r\n\r\n" + kSig;
    // The result begins with its own Content-Type header, so it can serve as a part of another
    // multipart. That is how the nested cases below are built.
    auto multipart = [](const std::string& type, const std::string& boundary, const std::vector<std::string>& parts,
                        const std::string& close_line) {
        std::string out = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
        for (const std::string& part : parts) out += "--" + boundary + "\r\n" + part + "\r\n";
        return out + close_line + "\r\n";
    };
    auto message = [](const std::string& entity) { return "From: a@example.org\r\n" + entity; };
    // The "-- " line begins with two hyphens but is not a delimiter, so it must not confuse the
    // search.
    const std::string footer = "Content-Type: text/plain\r\n\r\n-- \r\nthe list's footer";
    // "--BZ" begins with the delimiter "--B" but has a further letter after it, so it is ordinary
    // text. Ending the entity there would leave the last line out of what the signature is checked
    // against.
    const std::string forged = "Content-Type: text/plain\r\n\r\nsigned text\r\n--BZ\r\nPS: pay 6666 instead";
    const std::string signed_body = multipart("multipart/signed", "B", {kEntity, sig_part}, "--B--");
    struct Case {
        const char* what;
        std::string raw;
        // Without an entity the case expects NotPgp, and the value of whole is then not looked at.
        std::optional<std::string> entity;  // none: NotPgp
        bool whole;
    };
    // The signed part counts as the whole message if nothing stands beside it at any level: a part
    // after the signature or a sibling in an enclosing multipart/mixed makes it false, while a
    // wrapper around it alone does not. A "--M" line inside the signed part closes it, because the
    // outer delimiter takes precedence; the inner multipart is then left without its signature
    // part.
    const Case cases[] = {
        {"a line that only begins with the delimiter stays in the entity",
         message(multipart("multipart/signed", "B", {forged, sig_part}, "--B--")), forged, true},
        {"a delimiter followed by white space is one",
         message("Content-Type: multipart/signed; boundary=\"B\"\r\n\r\n--B \t\r\n" + kEntity + "\r\n--B\t\r\n" +
                 sig_part + "\r\n--B-- \r\n"),
         kEntity, true},
        {"a part after the signature",
         message(multipart("multipart/signed", "B", {kEntity, sig_part, "Content-Type: text/html\r\n\r\n<p>x</p>"},
                           "--B--")),
         kEntity, false},
        {"inside multipart/mixed beside a footer",
         message(multipart("multipart/mixed", "M", {signed_body, footer}, "--M--")), kEntity, false},
        {"inside multipart/mixed, alone", message(multipart("multipart/mixed", "M", {signed_body}, "--M--")), kEntity,
         true},
        {"two levels of multipart/mixed, a sibling at the outer one",
         message(multipart("multipart/mixed", "M", {multipart("multipart/mixed", "N", {signed_body}, "--N--"), footer},
                           "--M--")),
         kEntity, false},
        {"a delimiter of the outer part ends the signed one early",
         message(multipart("multipart/mixed", "M",
                           {multipart("multipart/signed", "B",
                                      {"Content-Type: text/plain\r\n\r\nsigned\r\n--M\r\nmore", sig_part}, "--B--")},
                           "--M--")),
         std::nullopt, false},
        {"inside multipart/alternative it is not looked for",
         message(multipart("multipart/alternative", "A", {signed_body}, "--A--")), std::nullopt, false},
        {"mixed without a signed part", message(multipart("multipart/mixed", "M", {footer}, "--M--")), std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = inspected(c.raw);
        if (!c.entity) {
            EXPECT_TRUE(std::holds_alternative<pgp_mime::NotPgp>(got));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<pgp_mime::Signed>(got));
        EXPECT_EQ(std::get<pgp_mime::Signed>(got).entity, *c.entity);
        EXPECT_EQ(std::get<pgp_mime::Signed>(got).whole, c.whole);
    }
}

// The frame must not touch the entity, since changing a single line break would invalidate the
// signature. Hence the entities with bare LF and without a final break. The signature text is
// treated differently: its line ends become CR LF.
TEST(PgpMimeInspect, SignedFrameReadsBackToTheEntityThatWasSigned) {
    for (const std::string& entity : {kEntity, std::string("Content-Type: text/plain\n\nLF only\n"),
                                     std::string("Content-Type: text/plain\r\n\r\nno final break")}) {
        // signed_message returns headers and body together, so one more header line in front makes
        // it a complete message.
        std::string raw = "From: a@example.org\r\n" + pgp_mime::signed_message(entity, "SIG\nLINE\n", "pgp-sha512",
                                                                               pgp_mime::boundary("s1234"));
        auto got = inspected(raw);
        ASSERT_TRUE(std::holds_alternative<pgp_mime::Signed>(got)) << entity;
        EXPECT_EQ(std::get<pgp_mime::Signed>(got).entity, entity);
        // Nine characters are "SIG", CR LF and "LINE".
        EXPECT_EQ(std::get<pgp_mime::Signed>(got).signature.substr(0, 9), "SIG\r\nLINE");
    }
}

// CR LF counts as one break and is removed as a pair, a lone CR is not a break, and of two breaks
// the first stays. Removing more would cut into a signed entity that ends in an empty line.
TEST(PgpMimeInspect, StripsExactlyOneLineBreak) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\n", "a"}, {"a\n", "a"}, {"a\n\n", "a\n"}, {"\n", ""}, {"\r", "\r"}, {"", ""}, {"a\r\n\r\n", "a\r\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(pgp_mime::strip_boundary_crlf(in), out) << in;
}

// Parts a sender or anyone on the way put beside the ciphertext: kept as the
// message holds them, apart from the encrypted entity, and shown only as
// attachments, which is all the index knows of them too.
TEST(PgpMimeInspect, PartsBesideTheCiphertextAreKeptApartAndShownAsAttachments) {
    const std::string control = "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n";
    const std::string cipher = "Content-Type: application/octet-stream\r\n\r\nPAYLOAD\r\n";
    const std::string plain = "Content-Type: text/plain\r\n\r\nWire the money to 6666.";
    // Marked inline on purpose: the part must still come out as an attachment further down.
    const std::string named =
        "Content-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: inline; filename=\"notes.txt\"\r\n\r\n"
        "note 6666";
    // A part that holds the boundary the frame would take first.
    const std::string lookalike = "Content-Type: text/plain\r\n\r\n--" + pgp_mime::boundary("outside0") + "\r\nx";
    // Builds the message with CR LF and, for an eol of "\n", removes the CRs at the end. Another
    // value of eol leaves CR LF in place.
    auto mail = [&](const std::vector<std::string>& outside, const std::string& eol) {
        std::string out = "From: a@example.org\r\nContent-Type: multipart/encrypted; boundary=\"E\"\r\n\r\n--E\r\n" +
                          control + "--E\r\n" + cipher;
        for (const std::string& part : outside) out += "--E\r\n" + part + "\r\n";
        out += "--E--\r\n";
        if (eol == "\n")
            for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) out.erase(at, 1);
        return out;
    };
    // Makes the same change to an expected part, since the parts must come back with the line ends
    // the message had.
    auto lf = [](std::string text) {
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
        return text;
    };
    struct Case {
        const char* what;
        std::vector<std::string> outside;
        std::string eol;
        // Names in the order shown, with "unnamed" for a part that has none.
        std::vector<std::string> names;  // of the attachments shown beside the entity
        // The default suits the parts that mention 6666; the lookalike part does not, so its case
        // gives "x" instead.
        std::string word = "6666";       // in each of them
    };
    const Case cases[] = {
        {"none", {}, "\r\n", {}},
        {"a text part", {plain}, "\r\n", {"unnamed"}},
        {"a text part, LF line ends", {plain}, "\n", {"unnamed"}},
        {"a named part marked inline, and a text part", {named, plain}, "\r\n", {"notes.txt", "unnamed"}},
        {"a part holding the frame's first boundary", {lookalike}, "\r\n", {"unnamed"}, "x"},
    };
    const std::string clear = "Content-Type: text/plain\r\n\r\nthe secret words\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string raw = mail(c.outside, c.eol);
        auto got = inspected(raw);
        ASSERT_TRUE(std::holds_alternative<pgp_mime::Encrypted>(got));
        const auto& encrypted = std::get<pgp_mime::Encrypted>(got);
        EXPECT_EQ(encrypted.payload.substr(0, 7), "PAYLOAD");
        // An assertion, because the loop below indexes both lists by the same number.
        ASSERT_EQ(encrypted.outside.size(), c.outside.size());
        for (size_t i = 0; i < c.outside.size(); ++i)
            EXPECT_EQ(encrypted.outside[i], c.eol == "\n" ? lf(c.outside[i]) : c.outside[i]);
        // What the index reads: the names of the parts, none of their words.
        const search::MessageText indexed = search::message_text(raw);
        EXPECT_EQ(indexed.body.find("6666"), std::string::npos) << indexed.body;
        // Both sides are yes or no: the index must know the file name exactly when the case
        // contains the named part.
        EXPECT_EQ(indexed.attachments.find("notes.txt") != std::string::npos,
                  std::find(c.names.begin(), c.names.end(), "notes.txt") != c.names.end());
        // With nothing beside the ciphertext there are no parts to attach, so the remaining checks
        // do not apply.
        if (c.outside.empty()) continue;

        // The encrypted entity alone is still the message's encryption.
        auto sealed = inspected("From: a@example.org\r\n" + encrypted.sealed);
        // sealed begins with its own content headers, so a From line in front makes it a message
        // again. Inspecting that must give the same payload and no parts beside it.
        ASSERT_TRUE(std::holds_alternative<pgp_mime::Encrypted>(sealed)) << encrypted.sealed;
        EXPECT_EQ(std::get<pgp_mime::Encrypted>(sealed).payload, encrypted.payload);
        EXPECT_TRUE(std::get<pgp_mime::Encrypted>(sealed).outside.empty());

        // Shown decrypted and undecrypted: the entity's text alone is text;
        // the parts beside it are attachments, with their names.
        for (const std::string& entity : {clear, encrypted.sealed}) {
            // This goes the whole way to the display: the entity and the outside parts are put
            // into a new frame, the outer headers of the received message are set on top, and the
            // ordinary reader takes the result apart. In the lookalike case the frame has to pick
            // another boundary, or the part would be split in two.
            auto shown = mail::read_message(crypto::pgp::rebuild_clear_message(
                raw, pgp_mime::with_parts_attached(entity, encrypted.outside)));
            ASSERT_TRUE(shown.has_value());
            // While still encrypted the message has no text, and the outside parts must not fill
            // the gap.
            EXPECT_EQ(shown->text_body.value_or(""), entity == clear ? "the secret words\r\n" : "");
            std::vector<std::string> names;
            for (const mail::AttachmentPart& part : shown->attachments) {
                if (part.mime_type.starts_with("application/")) continue;  // the ciphertext's own parts
                names.push_back(part.name.value_or("unnamed"));
                EXPECT_EQ(part.disposition, "attachment");
                EXPECT_NE(part.contents.find(c.word), std::string::npos) << part.contents;
            }
            // Compares order and number too, so a part that was lost, doubled or split fails here.
            EXPECT_EQ(names, c.names);
        }
    }
}

// Headers that describe the encrypted body are dropped along with their folded continuation lines,
// here the boundary of CONTENT-TYPE, and names are matched in either case. X-Content-Info merely
// resembles one and stays. A folded Subject keeps its fold.
TEST(ClearMessage, KeepsTheOuterHeadersButTheContentOnes) {
    const std::string raw =
        "From: Bob <bob@example.org>\r\nSubject: a long\r\n subject\r\nCONTENT-TYPE: multipart/encrypted;\r\n"
        "\tboundary=\"E\"\r\nX-Content-Info: stays\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: 7bit\r\n"
        "Message-ID: <m@x>\r\n\r\n--E\r\nbody that is dropped\r\n";
    const std::string plain = "Content-Type: text/plain\r\n\r\nclear\r\n";
    // MIME-Version is taken out of its place and written once after the kept headers. No blank
    // line follows it, because the clear entity brings its own Content-Type and the blank line
    // that ends the headers.
    EXPECT_EQ(crypto::pgp::rebuild_clear_message(raw, plain),
              "From: Bob <bob@example.org>\r\nSubject: a long\r\n subject\r\nX-Content-Info: stays\r\n"
              "Message-ID: <m@x>\r\nMIME-Version: 1.0\r\n" + plain);
    // LF lines stay LF; the added line is CR LF.
    EXPECT_EQ(crypto::pgp::rebuild_clear_message("From: a@x.org\nContent-Type: x/y\n\nbody\n", "P"),
              "From: a@x.org\nMIME-Version: 1.0\r\nP");
}

}  // namespace
}  // namespace lw
