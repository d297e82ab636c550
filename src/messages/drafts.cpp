/*
 * Keeps drafts as messages in the account's IMAP drafts folder and turns them back into composer
 * fields. save_draft writes the draft's id, body kind and signing choices as extra headers in
 * front of the built message, appends it, and only then lets prune_replaced_drafts delete older
 * copies with the same id. load_draft reads those headers back, writes the attachments to disk and
 * hands on the message id as the copy that the next save replaces. The id header ties the copies
 * together, so deletion depends on an exact match of it.
 */
#include "messages/drafts.hpp"

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "crypto/open.hpp"
#include "email/session.hpp"
#include "email/smtp/builder.hpp"
#include "email/smtp/redirect.hpp"
#include "files.hpp"
#include "gmime_init.hpp"
#include "mail.hpp"
#include "mailboxes/missing_special.hpp"
#include "mailboxes/special.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/ids.hpp"
#include "messages/reader.hpp"
#include "messages/records.hpp"
#include "messages/send.hpp"
#include "read_message.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <fstream>
#include <set>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::messages";

using email::imap::ImapSession;

// The standard IMAP flags for an unfinished message and a read one, so a saved draft does not
// count as unread.
const std::vector<std::string> kDraftFlags = {"\\Draft", "\\Seen"};

// The id is put between quotes in an IMAP search, where a quote or backslash would change the
// command. An empty one is refused because an empty search text matches every message that has the
// header.
bool searchable_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The draft header of each of these UIDs, read from the server.
runtime::Task<Result<std::map<std::uint32_t, std::string>>> draft_ids_of(ImapSession& session,
                                                                        const std::vector<std::uint32_t>& uids) {
    // A UID with no entry in the result is a message that lacks the header or was not returned;
    // callers treat it as not belonging to the draft.
    std::map<std::uint32_t, std::string> out;
    std::string set;
    // Builds an IMAP set such as "4,7,9". The list must not be empty, as an empty set is not valid
    // IMAP; the callers see to that.
    for (auto uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
    // PEEK reads the header without setting the message's \Seen flag.
    auto fetched = co_await session.client().uid_fetch(
        set, fmt::format("(UID BODY.PEEK[HEADER.FIELDS ({})])", kDraftHeader));
    if (!fetched.ok()) co_return std::move(fetched).error();
    for (auto& f : *fetched) {
        // A server may send fetch data that was not asked for, and without a UID it cannot be
        // matched to a message.
        if (!f.uid) continue;
        for (auto& section : f.sections)
            if (section.data) {
                if (auto value = email::smtp::header_value(*section.data, kDraftHeader)) out[*f.uid] = *value;
            }
    }
    co_return out;
}

std::optional<std::string> raw_header(const std::string& head, std::string_view name) {
    return email::smtp::header_value(head, name);
}

// Accepts digits with an optional plus sign, up to 255: "+5" gives 5, while "300" and "1
// (Highest)" give none. The limit of three characters also keeps std::stoi from overflowing.
std::optional<std::uint8_t> small_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = std::stoi(std::string(text));
    if (value > 255) return std::nullopt;
    return std::uint8_t(value);
}

// Each byte becomes two hex digits, so "a/b" gives 612f62 and the result has no separators.
std::string hex_of(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
}

}  // namespace

Result<std::string> draft_headers(std::string_view id, BodyKind kind, bool sign, bool encrypt) {
    // The id goes into a header line as it is, and a line break in it would end that line and
    // start another header.
    if (std::any_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return Error("The draft id contains a control character");
    // load_draft splits this text at the comma; "none" matches neither of its words and leaves
    // both switches off.
    std::string intent = sign && encrypt ? "sign,encrypt" : sign ? "sign" : encrypt ? "encrypt" : "none";
    return fmt::format("{}: {}\r\n{}: {}\r\n{}: {}\r\n", kDraftHeader, id, kDraftModeHeader, body_kind_name(kind),
                       kDraftIntentHeader, intent);
}

// Message ids have the form account:folder:uid. With the folder "Drafts", "acc:Drafts:42" gives 42
// and "acc:Sent:42" gives none, because a UID means nothing outside its own folder.
std::optional<std::uint32_t> uid_being_replaced(std::string_view replaces, std::string_view folder) {
    size_t first = replaces.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = replaces.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (replaces.substr(first + 1, second - first - 1) != folder) return std::nullopt;
    return parse_uid(replaces.substr(second + 1));
}

// Call this after the new copy has been appended, since the newest match is the one kept. The
// strings are taken by value so that they outlive the coroutine's suspensions.
runtime::Task<Result<void>> prune_replaced_drafts(ImapSession& session, std::string folder, std::string id,
                                                  std::optional<std::string> replaces) {
    // UID commands act on the selected mailbox, so this must come before the searches, fetches and
    // deletions below.
    LW_CO_TRY_VOID(co_await session.select_mailbox(folder));
    std::set<std::uint32_t> remove;
    // An id that cannot be searched for skips this step, and then only the copy named by
    // `replaces` can be removed.
    if (searchable_id(id)) {
        LW_CO_TRY(auto found, co_await session.uid_search(fmt::format("HEADER \"{}\" \"{}\"", kDraftHeader, id)));
        if (!found.empty()) {
            // The search matches ids that merely contain this one: only
            // copies whose header is exactly this id are this draft's.
            LW_CO_TRY(auto ids, co_await draft_ids_of(session, found));
            std::vector<std::uint32_t> copies;
            for (auto uid : found)
                if (auto it = ids.find(uid); it != ids.end() && it->second == id) copies.push_back(uid);
            if (!copies.empty()) {
                // UIDs grow as messages are added to a mailbox, so the largest is the latest. Of
                // copies 30, 12 and 21, number 30 stays and the other two are removed; a single
                // copy is left alone.
                std::sort(copies.begin(), copies.end());
                copies.pop_back();  // the newest: the copy just appended
                remove.insert(copies.begin(), copies.end());
            }
        }
    }
    if (replaces) {
        // Only a copy of this very draft: an id that names another draft
        // (or a message of someone else's) leaves it where it is.
        if (auto uid = uid_being_replaced(*replaces, folder); !uid) {
            LW_WARN("Ignoring a replaces-id that is not in {}: {}", folder, *replaces);
        } else if (!remove.contains(*uid)) {
            // draft_ids_of takes its list by reference and suspends while using it, so the vector
            // is kept as a local that outlives the wait.
            const std::vector<std::uint32_t> named{*uid};
            LW_CO_TRY(auto ids, co_await draft_ids_of(session, named));
            if (auto it = ids.find(*uid); it != ids.end() && it->second == id)
                remove.insert(*uid);
            else
                LW_WARN("Ignoring a replaces-id that is no copy of draft {}: {}", id, *replaces);
        }
    }
    // The set holds each UID once, even if both the search and `replaces` named it. A failed
    // deletion ends the loop: copies already deleted stay deleted and the rest remain.
    for (auto uid : remove) {
        LW_CO_TRY_VOID(co_await session.delete_message(uid));
        LW_INFO("Removed superseded draft copy {}", uid);
    }
    co_return ok();
}

// Building comes before connecting, so a bad id or an unusable attachment fails without touching
// the server. The returned id is the one stored in the header; the caller must send it with the
// next save for the copies to be recognised as one draft.
runtime::Task<Result<std::string>> save_draft(MailServices& state, DraftInput draft) {
    const std::string id = draft.id ? *draft.id : new_uuid_v4();
    LW_INFO("Saving draft {} for account {}", id, draft.account_id);
    LW_CO_TRY(auto account, mailboxes::load_account(state.storage, draft.account_id));
    const BodyKind kind = body_kind_of(draft.body_type);
    // Unlike a sent message, a draft keeps the signature marker in its body.
    email::smtp::MessageDraft message = builder_draft(draft, draft.body);
    const ResolvedSender sender = resolve_sender(account, draft.identity_id);
    auto headers = draft_headers(id, kind, draft.sign_message, draft.encrypt_message);
    if (!headers.ok()) co_return Error::format("Failed to build draft message: {}", headers.error().full());
    // Runs before the build, which is given the attachment paths.
    LW_CO_TRY_VOID(check_attachable(state.storage, draft.attachments));
    // A reopened draft keeps its Bcc recipients: the stored copy names them.
    email::smtp::BuildOptions options;
    options.write_bcc = true;
    auto built = email::smtp::build_message_with_pgp(message, sender.email, sender.display_name, sender.reply_to,
                                                     std::nullopt, options);
    if (!built.ok()) co_return Error::format("Failed to build draft message: {}", built.error().full());

    auto session = co_await email::session::connect_imap(account, state.oauth2);
    if (!session.ok()) co_return Error::format("Failed to connect to IMAP: {}", session.error().full());
    auto listed = co_await session->list_mailboxes(account.id);
    if (!listed.ok()) co_return Error::format("Failed to list mailboxes: {}", listed.error().full());
    std::string folder =
        co_await mailboxes::special_folder_target(*session, account, mailboxes::SpecialFolder::Drafts, *listed);
    LW_INFO("Saving draft to folder: {}", folder);
    // A failure to create the folder is only logged; the append below then decides whether the
    // save succeeds.
    if (!mailboxes::is_listed(folder, *listed))
        if (auto made = co_await mailboxes::create_special_folder(state.storage, account, *session,
                                                                  mailboxes::SpecialFolder::Drafts, folder, *listed);
            !made.ok())
            LW_WARN("{}", made.error().full());
    // The extra lines each end in CR LF with no blank line after them, so they join the header
    // block that starts the built message.
    std::string stored = std::move(*headers);
    stored += *built;
    // Appending before pruning means that a failure here leaves the older copy untouched.
    if (auto appended = co_await session->append(folder, std::move(stored), kDraftFlags); !appended.ok())
        co_return Error::format("Failed to save draft: {}", appended.error().full());
    // The new copy is already stored at this point, so a failure to prune is logged and the save
    // still succeeds.
    if (auto pruned = co_await prune_replaced_drafts(*session, folder, id, draft.replaces_message_id); !pruned.ok())
        LW_WARN("Draft {} saved, but an older copy remains: {}", id, pruned.error().full());
    (void)co_await ImapSession::logout(std::move(*session));
    LW_INFO("Draft {} saved to IMAP", id);
    co_return id;
}

// Only works out the path and creates nothing. The same key gives the same folder each time, so
// loading a draft again writes into the folder used before.
std::filesystem::path draft_attachment_folder(const std::filesystem::path& account_dir, std::string_view draft_key) {
    // Ids the program makes are UUIDs; anything else is spelled in hex, so
    // no id can name a path outside the folder or share another's folder.
    bool plain = !draft_key.empty() && std::all_of(draft_key.begin(), draft_key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    return account_dir / "attachments" / "drafts" / (plain ? std::string(draft_key) : "x" + hex_of(draft_key));
}

// Makes a name from a message usable as a single file name. "../a/b.txt" becomes ".._a_b.txt" once
// the slashes are replaced, then "_a_b.txt" without the leading dots.
std::string clean_attachment_name(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        size_t len = mail::char_len(name, i);
        // In UTF-8 the control characters U+0080 to U+009F are the byte C2 followed by 80 to 9F.
        // The length is tested first so that the second byte is read only when there is one.
        bool c1_control = len == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                          static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || c1_control)
            out += '_';
        else
            out.append(name.substr(i, len));
        // Moves on by at least one byte, so a reported length of zero cannot stall the loop.
        i += std::max<size_t>(len, 1);
    }
    // The view points into `out`, which must not change until the result is copied at the return.
    // A name made only of dots ends up empty and becomes "attachment".
    std::string_view trimmed = utf8::trim(out);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    return trimmed.empty() ? "attachment" : std::string(trimmed);
}

runtime::Task<Result<LoadedDraft>> load_draft(MailServices& state, std::string message_id) {
    // Without a colon, find returns npos and the whole text is taken as the account, so the check
    // below refuses only an empty account part.
    std::string account_id = message_id.substr(0, message_id.find(':'));
    if (account_id.empty()) co_return Error("Invalid message ID format");
    LW_CO_TRY(std::string raw, co_await raw_message_bytes(state, message_id));
    // Everything below, headers included, is taken from these opened bytes and not from the raw
    // message.
    std::string bytes = open_for_display(state, std::move(raw)).bytes;
    // The message is read in two forms: `read` supplies the bodies, addresses and attachments,
    // `parsed` only the subject.
    auto read = mail::read_message(bytes);
    auto parsed = mail::parse_message(bytes);
    if (!read || !parsed) co_return Error("Could not read the draft");
    const std::string head = email::smtp::header_block(bytes);

    LoadedDraft out;
    out.account_id = account_id;
    auto mode = raw_header(head, kDraftModeHeader);
    // Only the three names that draft_headers writes are accepted. With the header missing or
    // holding anything else, the presence of an HTML body decides.
    if (mode && (*mode == "markdown" || *mode == "html" || *mode == "text"))
        out.body_type = *mode;
    else
        out.body_type = read->html_body ? "html" : "text";
    // Markdown and plain text both come from the text body; a missing body gives an empty string.
    out.body = (out.body_type == "html" ? read->html_body : read->text_body).value_or(std::string());
    // The stored lines end in CR LF; the composer's in LF alone.
    for (size_t at = out.body.find("\r\n"); at != std::string::npos; at = out.body.find("\r\n", at))
        out.body.erase(at, 1);
    if (auto intent = raw_header(head, kDraftIntentHeader)) {
        std::string_view rest = *intent;
        while (true) {
            // On the last piece there is no comma, so substr takes the rest and the loop ends
            // after that piece is checked. "sign,encrypt" sets both switches.
            size_t comma = rest.find(',');
            std::string_view piece = utf8::trim(rest.substr(0, comma));
            if (piece == "sign") out.sign_message = true;
            if (piece == "encrypt") out.encrypt_message = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // Without this header the draft has no id, and the next save makes a new one.
    if (auto id = raw_header(head, kDraftHeader); id && !id->empty()) out.id = *id;

    if (!read->attachments.empty()) {
        auto account_dir = mailboxes::known_account_dir(state.storage, account_id);
        if (!account_dir.ok()) co_return std::move(account_dir).error();
        // A draft without an id uses its message id as the key, which still keeps its files apart
        // from those of other drafts.
        const auto folder = draft_attachment_folder(*account_dir, out.id ? *out.id : message_id);
        for (size_t i = 0; i < read->attachments.size(); ++i) {
            const auto& part = read->attachments[i];
            // Inline parts are not listed as attachments, but they still count in `i`. If the
            // first part is inline and the second has no name, the second is called "attachment-2"
            // and its file "1-attachment-2".
            if (part.disposition && *part.disposition == "inline") continue;
            std::string name = part.name ? clean_attachment_name(*part.name) : fmt::format("attachment-{}", i + 1);
            std::error_code ec;
            // Done inside the loop so that a draft with only inline parts makes no folder. A
            // folder that already exists is not an error.
            std::filesystem::create_directories(folder, ec);
            if (ec) co_return Error::format("Could not make room for the draft's attachments: {}", ec.message());
            // The index keeps two parts of the same name apart on disk, as in "0-a.txt" and
            // "1-a.txt". The record below takes the name without it, so the prefix does not reach
            // the message at the next save.
            const auto path = folder / fmt::format("{}-{}", i, name);
            if (auto written = files::write_atomic(path, part.contents); !written.ok())
                co_return Error::format("Could not write {}: {}", path.string(), written.error().full());
            out.attachments.push_back(AttachmentInput{
                name, utf8::lossy(path.string()),
                part.mime_type.empty() ? std::nullopt : std::optional<std::string>(part.mime_type)});
        }
    }

    out.to = extract_addresses(read->to);
    out.cc = extract_addresses(read->cc);
    out.bcc = extract_addresses(read->bcc);
    // The returned text belongs to the parsed message and may be null when there is no subject, so
    // it is checked and copied while `parsed` is alive.
    if (const char* subject = g_mime_message_get_subject(parsed.get())) out.subject = utf8::lossy(subject);
    if (auto priority = raw_header(head, "X-Priority")) out.priority = small_number(*priority);
    // Only the presence of an address matters; the address itself is not kept.
    if (auto receipt = raw_header(head, "Disposition-Notification-To"); receipt && !receipt->empty())
        out.request_receipt = true;
    // The move comes last because the attachment folder above may still need the id. Handed back
    // with the next save, it lets uid_being_replaced find this copy.
    out.replaces_message_id = std::move(message_id);
    co_return out;
}

}  // namespace lw::messages
