/*
 * Assembles the complete text of an outgoing message: the header block, then the body with its
 * attachments, in the clear or sealed with OpenPGP. A clear message is written straight into the
 * result; for a sealed one the MIME entity is built on its own, signed and then encrypted as
 * asked, and set below the headers. The signature therefore lies inside the encryption, while
 * sender, recipients and subject stay readable outside it. A failing step returns its error
 * instead of a partial message.
 */
#include "email/smtp/builder.hpp"

#include "base/uuid.hpp"
#include "email/smtp/attachments.hpp"
#include "email/smtp/body.hpp"
#include "email/smtp/headers.hpp"
#include "base64.hpp"
#include "pgp_mime.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace lw::email::smtp {

namespace {

// "Name: <a> <b> ...\r\n", folded between identifiers once a line passes 78
// characters: a long thread's References never exceeds a line's limit.
std::string fold_identifiers(std::string_view name, std::string_view ids) {
    // Runs of spaces count as one separator, and trailing spaces end the loop without adding an
    // empty word.
    std::string out(name);
    out += ":";
    size_t line = out.size();
    size_t at = 0;
    while (at < ids.size()) {
        while (at < ids.size() && ids[at] == ' ') ++at;
        size_t end = ids.find(' ', at);
        if (end == std::string_view::npos) end = ids.size();
        if (end == at) break;
        std::string_view word = ids.substr(at, end - at);
        // The first part of the test keeps the first identifier on the line of the header's name.
        // With a limit of 78 and identifiers of 40 characters, "References:" and the first take 11
        // + 41 = 52; the second would make 93, so it starts a new line.
        if (line > 1 + name.size() && line + 1 + word.size() > kFoldAt) {
            out += "\r\n";
            line = 0;
        }
        out += ' ';
        out += word;
        line += 1 + word.size();
        at = end;
    }
    out += "\r\n";
    return out;
}

Result<std::string> write_header_block(const MessageDraft& draft, std::string_view from_address,
                                 const std::optional<std::string>& from_name,
                                 const std::optional<std::string>& reply_to, const BuildOptions& options,
                                 std::string_view uuid, time::Instant now) {
    // The address is written unescaped into From and the receipt headers, so this one check has to
    // come before all of them.
    LW_TRY_VOID(refuse_bad_mailbox("The sender address", from_address));
    std::string out;
    // A name made of blanks is treated as no name, leaving the bare address.
    if (from_name && !utf8::trim(*from_name).empty())
        out += fmt::format("From: {} <{}>\r\n", header_display_name(*from_name), from_address);
    else
        out += fmt::format("From: {}\r\n", from_address);
    if (reply_to) {
        std::string_view trimmed = utf8::trim(*reply_to);
        if (!trimmed.empty()) {
            // Only control characters are refused here, so a value with a display name or several
            // addresses passes as written.
            LW_TRY_VOID(refuse_controls("The reply-to address", trimmed));
            out += fmt::format("Reply-To: {}\r\n", trimmed);
        }
    }
    if (draft.request_receipt) {
        out += fmt::format("Disposition-Notification-To: {}\r\n", from_address);
        out += fmt::format("Return-Receipt-To: {}\r\n", from_address);
    }
    if (draft.priority) {
        int p = *draft.priority;
        // Priority 3, the normal one, writes no header, and neither does a number outside 1 to 5.
        if (p == 1 || p == 2 || p == 4 || p == 5) {
            out += fmt::format("X-Priority: {}\r\n", p);
            out += fmt::format("Importance: {}\r\n", p <= 2 ? "High" : "Low");
        }
    }
    LW_TRY(auto to, format_address_list(draft.to).context("Failed to write the To header"));
    out += address_header("To", to);
    if (!draft.cc.empty()) {
        LW_TRY(auto cc, format_address_list(draft.cc).context("Failed to write the Cc header"));
        out += address_header("Cc", cc);
    }
    if (options.write_bcc && !draft.bcc.empty()) {
        LW_TRY(auto bcc, format_address_list(draft.bcc).context("Failed to write the Bcc header"));
        out += address_header("Bcc", bcc);
    } else {
        // Not written, but bound for the envelope: refused here as in To and Cc.
        for (const auto& address : draft.bcc) {
            LW_TRY_VOID(refuse_bad_mailbox("The address", address.email).context("Failed to check the Bcc addresses"));
        }
    }
    // The subject needs no check for line breaks: a value holding one is written as encoded words,
    // which keep it out of the raw header.
    out += unstructured_header("Subject", draft.subject);
    out += fmt::format("Date: {}\r\n", time::rfc2822(now));
    out += fmt::format("Message-ID: <{}@{}>\r\n", uuid, message_id_domain(from_address));
    if (draft.in_reply_to && !draft.in_reply_to->empty()) {
        LW_TRY_VOID(refuse_controls("The In-Reply-To field", *draft.in_reply_to));
        out += fmt::format("In-Reply-To: {}\r\n", *draft.in_reply_to);
    }
    if (draft.references && !draft.references->empty()) {
        // Checked before folding, so the only line breaks in this header are those that folding
        // puts there.
        LW_TRY_VOID(refuse_controls("The References field", *draft.references));
        out += fold_identifiers("References", *draft.references);
    }
    out += fmt::format("X-Mailer: {}\r\n", kMailer);
    // No blank line follows. The entity appended next begins with its own Content-Type lines,
    // which belong to this same header block, and its blank line closes the block.
    out += "MIME-Version: 1.0\r\n";
    return out;
}

// Body and attachments, appended to `out`.
Result<void> append_entity(std::string& out, const MessageDraft& draft, std::string_view uuid) {
    // Without attachments the body entity is itself the top level of the message, with no
    // multipart/mixed around it.
    if (draft.attachments.empty()) {
        build_body_part(out, draft.body, draft.body_kind, uuid);
        return ok();
    }
    std::string mixed = fmt::format("----=_Part_{}", uuid);
    out += fmt::format("Content-Type: multipart/mixed;\r\n\tboundary=\"{}\"\r\n", mixed);
    out += "\r\n";
    // Text before the first boundary is ignored by MIME readers; it shows up only in programs that
    // do not know MIME.
    out += "This is a multi-part message in MIME format.\r\n";
    out += fmt::format("\r\n--{}\r\n", mixed);
    build_body_part(out, draft.body, draft.body_kind, uuid);
    for (const auto& attachment : draft.attachments) {
        out += fmt::format("\r\n--{}\r\n", mixed);
        // A failure leaves the earlier parts in the string, so a caller must drop the string on an
        // error, as build_message_with_pgp does.
        LW_TRY_VOID(build_attachment_part(out, attachment));
    }
    out += fmt::format("\r\n--{}--\r\n", mixed);
    return ok();
}

// A guess of the whole size, so large attachments are encoded into one buffer
// that never has to move.
size_t expected_size(const MessageDraft& draft) {
    // The body may appear twice, as quoted-printable text and as base64 HTML, hence the factor:
    // 1000 bytes reserve 8096. A wrong guess costs a reallocation and nothing else. A file that is
    // missing adds nothing here; its error comes later, when it is read.
    size_t n = 4096 + draft.body.size() * 4;
    for (const auto& attachment : draft.attachments) {
        struct stat st {};
        if (::stat(attachment.path.c_str(), &st) == 0 && st.st_size > 0)
            n += base64::lines_size(size_t(st.st_size)) + 1024;
    }
    return n;
}

// RFC 3156 fixes this layout: exactly two parts, first the control part with its version line,
// then the ciphertext. A reader that finds another order or number of parts may not recognise the
// message as encrypted.
std::string encrypted_message(std::string_view ciphertext, std::string_view boundary) {
    constexpr std::string_view kProtocol = "application/pgp-encrypted";
    std::string out;
    out.reserve(ciphertext.size() + ciphertext.size() / 32 + 512);
    out += fmt::format("Content-Type: multipart/encrypted;\r\n\tprotocol=\"{}\";\r\n\tboundary=\"{}\"\r\n",
                       kProtocol, boundary);
    out += "\r\n";
    out += "This is an OpenPGP/MIME encrypted message (RFC 3156).\r\n";
    out += fmt::format("\r\n--{}\r\n", boundary);
    out += fmt::format("Content-Type: {}\r\n", kProtocol);
    out += "Content-Description: PGP/MIME version identification\r\n";
    out += "\r\n";
    out += "Version: 1\r\n";
    out += fmt::format("\r\n--{}\r\n", boundary);
    out += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
    out += "Content-Description: OpenPGP encrypted message\r\n";
    out += "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n";
    out += "\r\n";
    out += pgp_mime::normalize_newlines(ciphertext);
    out += fmt::format("\r\n--{}--\r\n", boundary);
    return out;
}

}  // namespace

Result<std::string> build_message_with_pgp(const MessageDraft& draft, std::string_view from_address,
                                           const std::optional<std::string>& from_name,
                                           const std::optional<std::string>& reply_to,
                                           const std::optional<PgpRequest>& pgp, const BuildOptions& options) {
    // Drawn once for the whole message: the same uuid goes into the Message-ID and the boundaries,
    // so pinning it, together with the time, fixes those parts of the text.
    std::string uuid = options.new_uuid ? options.new_uuid() : new_uuid_v4();
    time::Instant now = options.now ? options.now() : time::now();
    LW_TRY(std::string out, write_header_block(draft, from_address, from_name, reply_to, options, uuid, now));

    // A request with both switches off counts as no request, and then needs no sealer.
    bool sealing = pgp && (pgp->sign || pgp->encrypt);
    // Never send in the clear what the user asked to seal.
    if (sealing && pgp->sealer == nullptr) return Error("No OpenPGP sealer was given for a signed or encrypted message");
    if (!sealing) {
        // Reserved before the body is appended, so the attachments are encoded into the string
        // that is returned.
        out.reserve(out.size() + expected_size(draft));
        LW_TRY_VOID(append_entity(out, draft, uuid));
        return out;
    }

    // Kept apart from the headers, because a signature covers exactly the bytes of the MIME
    // entity.
    std::string entity;
    entity.reserve(expected_size(draft));
    LW_TRY_VOID(append_entity(entity, draft, uuid));
    PgpSealer& sealer = *pgp->sealer;
    if (pgp->sign) {
        LW_TRY(std::string signature, sealer.sign(entity));
        // The entity passed on must be the very bytes that were signed; any change in between
        // would invalidate the signature. The prefixes "s" and "e" give the two nested layers
        // different boundary names.
        entity = pgp_mime::signed_message(entity, signature, sealer.micalg(), pgp_mime::boundary("s" + uuid));
    }
    if (pgp->encrypt) {
        // After signing, the entity is the whole signed multipart, so its signature is encrypted
        // along with the content.
        LW_TRY(std::string ciphertext, sealer.encrypt(entity));
        entity = encrypted_message(ciphertext, pgp_mime::boundary("e" + uuid));
    }
    out += entity;
    return out;
}

}  // namespace lw::email::smtp
