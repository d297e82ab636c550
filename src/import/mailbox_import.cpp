#include "import/mailbox_import.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "desktop/file_dialog.hpp"
#include "email/imap/headers.hpp"
#include "email/session.hpp"
#include "base/time.hpp"
#include "files.hpp"
#include "import/late_copies.hpp"
#include "logging.hpp"
#include "mbox_reader.hpp"
#include "mend.hpp"
#include "pst.hpp"
#include "utf8.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/evp.h>

#include <fmt/ranges.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace lw::mailbox_import {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::import";

using email::imap::ImapSession;

// How much of a file without separator lines is looked at to tell a saved
// message from anything else.
constexpr size_t kSniffBytes = 64 * 1024;

// The first `limit` bytes of the file (all of a shorter one).
Result<std::string> read_head(const std::filesystem::path& file, const std::string& path, size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error::format("Could not open {}: {}", path, std::strerror(errno));
    std::string head(limit, '\0');
    in.read(head.data(), std::streamsize(limit));
    if (in.bad()) return Error::format("Could not read {}", path);
    head.resize(size_t(in.gcount()));
    return head;
}

// How many messages without a Message-ID are fetched at once to digest.
constexpr size_t kDigestBatch = 50;

// The messages of one upload, read on the blocking pool while the upload
// before them is on its way, and what reading them came to.
struct Batch {
    std::vector<std::string> messages;
    std::vector<std::string> digests;  // key_digest of each, for the journal
    size_t bytes = 0;
    uint32_t skipped = 0;               // held by the mailbox already
    uint32_t possible_merges = 0;       // in the messages read, as the reader counts them
    uint32_t possibly_cut = 0;          // messages read, ended before their Content-Length
    std::vector<std::string> failures;  // messages left out while reading, in order
    bool last = false;                  // nothing follows
    bool full() const { return messages.size() >= kUploadBatchMessages || bytes >= kUploadBatchBytes; }
};

// Reads messages into a batch until it is full or `next` has no more;
// `next` gives the next message, or nothing (setting `last`) at the end or
// when reading stops. Messages the mailbox holds already are left out.
// Every message read is counted in `in_file` by its key.
using KeyCounts = std::unordered_map<std::string, uint32_t>;

template <typename Next>
Batch read_batch(Next& next, const HeldMessages& held, KeyCounts& in_file) {
    Batch batch;
    while (!batch.full()) {
        std::optional<std::string> message = next(batch);
        if (!message) {
            batch.last = true;
            break;
        }
        const std::string key = message_key(*message);
        ++in_file[key];
        if (held.copies.contains(key)) {
            ++batch.skipped;
            continue;
        }
        batch.bytes += message->size();
        batch.messages.push_back(std::move(*message));
        batch.digests.push_back(key_digest(key));
    }
    return batch;
}

runtime::Task<void> append_noted(ImapSession& session, std::string mailbox, std::string message, std::string digest,
                                 ImportResult& result, const UploadJournal* journal);

// Whether an upload had its answer, stored or refused: not when the
// connection broke under it.
bool answered(const ImapSession& session, bool ok) { return ok || !session.broken(); }

// The messages (with their digests) one at a time.
runtime::Task<void> append_each(ImapSession& session, const std::string& mailbox, std::vector<std::string>& messages,
                                const std::vector<std::string>& digests, ImportResult& result,
                                const UploadJournal& journal) {
    for (size_t i = 0; i < messages.size(); ++i)
        co_await append_noted(session, mailbox, std::move(messages[i]), digests[i], result, &journal);
}

// Uploads one batch: in one APPEND where the server takes several, else
// one message at a time. A refused APPEND of several is tried again message
// by message, so each refusal is counted and said. Each upload is noted in
// the journal before it goes, and its answer once it has one.
runtime::Task<void> upload(ImapSession& session, const std::string& mailbox, std::vector<std::string> messages,
                           std::vector<std::string> digests, ImportResult& result, const UploadJournal& journal) {
    if (messages.size() > 1 && session.can_append_many()) {
        journal.sending(digests);
        std::vector<std::string_view> views(messages.begin(), messages.end());
        std::vector<std::string> flags(1, "\\Seen");
        auto appended = co_await session.append_many(mailbox, std::move(views), std::move(flags));
        if (answered(session, appended.ok())) journal.answered(digests);
        if (appended.ok()) {
            const bool first = result.imported == 0;
            result.imported += uint32_t(messages.size());
            // As append_imported does: the target stays selected.
            if (first) (void)co_await session.select_mailbox(mailbox);
            co_return;
        }
        LW_DEBUG("The server refused {} messages in one APPEND ({}); uploading them one at a time", messages.size(),
                 logging::redact_protocol_error(appended.error()));
    }
    co_await append_each(session, mailbox, messages, digests, result, journal);
}

// An APPEND of several sent before the one before it had ended, and the
// messages it carries, kept until its end is read.
struct SentAhead {
    std::string tag;
    std::vector<std::string> messages;
    std::vector<std::string> digests;
};

// Reads the end of the APPEND sent ahead, if any, and counts its messages.
// A refused one is tried again message by message, so each refusal is
// counted and said.
runtime::Task<void> finish_ahead(ImapSession& session, const std::string& mailbox, std::optional<SentAhead>& ahead,
                                 ImportResult& result, const UploadJournal& journal) {
    if (!ahead) co_return;
    SentAhead sent = std::move(*ahead);
    ahead.reset();
    auto finished = co_await session.finish_append(sent.tag);
    if (answered(session, finished.ok())) journal.answered(sent.digests);
    if (finished.ok()) {
        result.imported += uint32_t(sent.messages.size());
        co_return;
    }
    LW_DEBUG("The server refused {} messages in one APPEND ({}); uploading them one at a time", sent.messages.size(),
             logging::redact_protocol_error(finished.error()));
    co_await append_each(session, mailbox, sent.messages, sent.digests, result, journal);
}

// Sends the batch in one APPEND without waiting for its end, then reads the
// end of the one sent before it: the server stores one batch while the
// next is on its way. A batch the server refuses is uploaded again one
// message at a time once nothing is left in flight (after the batch that
// followed it, so its messages reach the mailbox after those).
runtime::Task<void> upload_ahead(ImapSession& session, const std::string& mailbox, std::vector<std::string> messages,
                                 std::vector<std::string> digests, ImportResult& result,
                                 std::optional<SentAhead>& ahead, const UploadJournal& journal) {
    journal.sending(digests);
    std::vector<std::string_view> views(messages.begin(), messages.end());
    std::vector<std::string> flags(1, "\\Seen");
    auto sent = co_await session.send_append_many(mailbox, std::move(views), std::move(flags));
    if (!sent.ok()) {
        // Not sent (a message no command can carry, or a broken connection).
        if (answered(session, false)) journal.answered(digests);
        co_await finish_ahead(session, mailbox, ahead, result, journal);
        co_await append_each(session, mailbox, messages, digests, result, journal);
        co_return;
    }
    std::optional<SentAhead> before = std::move(ahead);
    ahead = SentAhead{std::move(*sent), std::move(messages), std::move(digests)};
    if (!before) co_return;
    auto finished = co_await session.finish_append(before->tag);
    if (answered(session, finished.ok())) journal.answered(before->digests);
    if (finished.ok()) {
        result.imported += uint32_t(before->messages.size());
        co_return;
    }
    LW_DEBUG("The server refused {} messages in one APPEND ({}); uploading them one at a time", before->messages.size(),
             logging::redact_protocol_error(finished.error()));
    co_await finish_ahead(session, mailbox, ahead, result, journal);
    co_await append_each(session, mailbox, before->messages, before->digests, result, journal);
}

// One batch: sent ahead once the target took a first upload and the server
// allows it (MULTIAPPEND and LITERAL+), else as upload() does once nothing
// is in flight.
runtime::Task<void> upload_batch(ImapSession& session, const std::string& mailbox, Batch& batch, ImportResult& result,
                                 std::optional<SentAhead>& ahead, const UploadJournal& journal) {
    if (result.imported > 0 && batch.messages.size() > 1 && session.can_send_appends_ahead()) {
        co_await upload_ahead(session, mailbox, std::move(batch.messages), std::move(batch.digests), result, ahead,
                              journal);
        co_return;
    }
    co_await finish_ahead(session, mailbox, ahead, result, journal);
    co_await upload(session, mailbox, std::move(batch.messages), std::move(batch.digests), result, journal);
}

// This import's journal of its uploads, and what an earlier import of the
// same mailbox left in it: the digests of messages it may have sent
// without seeing the end, with how often.
struct Uploads {
    std::filesystem::path account_dir;
    UploadJournal journal;
    std::unordered_map<std::string, uint32_t> left_behind;
    // Set when what the earlier import left could not be handed to a watch:
    // the journal stays for the next import.
    bool keep_journal = false;
};

// What the look after an upload found and did.
struct LookAfterUpload {
    uint32_t removed = 0;
    uint32_t uid_validity = 0;
    uint32_t seen_up_to = 0;  // the highest UID the look saw
    // The copies of the file's messages the mailbox holds now, by key.
    std::unordered_map<std::string, uint32_t> copies;
};

runtime::Task<Result<LookAfterUpload>> look_after_upload(ImapSession& session, const std::string& mailbox,
                                                         const HeldMessages& before, const KeyCounts& in_file);

// The earlier import's uploads that may still land: those whose message
// the mailbox did not hold when this import began (the others landed).
std::unordered_map<std::string, uint32_t> still_out(const Uploads& uploads, const HeldMessages& held) {
    std::unordered_map<std::string, uint32_t> out;
    if (uploads.left_behind.empty()) return out;
    std::unordered_set<std::string> landed;
    for (const auto& [key, copies] : held.copies) landed.insert(key_digest(key));
    for (const auto& [digest, sent] : uploads.left_behind)
        if (!landed.contains(digest)) out.emplace(digest, sent);
    return out;
}

// Hands the messages of the file among `out` to a watch that the next
// syncs keep, so that a copy landing after the look is removed then.
void watch_what_is_still_out(Uploads& uploads, const std::string& mailbox, const LookAfterUpload& looked,
                             const std::unordered_map<std::string, uint32_t>& out, const HeldMessages& before,
                             const KeyCounts& in_file) {
    if (out.empty()) return;
    LateCopyWatch watch;
    watch.mailbox = mailbox;
    watch.uid_validity = looked.uid_validity;
    watch.seen_up_to = looked.seen_up_to;
    watch.until = time::unix_seconds(time::now()) + kWatchSeconds;
    for (const auto& [key, in_the_file] : in_file) {
        auto sent = out.find(key_digest(key));
        // A message the file does not hold was not uploaded again: its late
        // copy is its only one.
        if (sent == out.end()) continue;
        auto had = before.copies.find(key);
        auto holds = looked.copies.find(key);
        watch.keys[sent->first] = {std::max(in_the_file, had == before.copies.end() ? 0u : had->second),
                                   holds == looked.copies.end() ? 0u : holds->second, sent->second};
    }
    if (watch.keys.empty()) return;
    if (auto started = start_watch(uploads.account_dir, watch); !started.ok()) {
        LW_WARN("Could not keep watch over {} for late copies of an earlier import: {}", mailbox,
                started.error().full());
        uploads.keep_journal = true;
        return;
    }
    LW_INFO("{} message(s) an interrupted import sent to {} may still land there; the next syncs remove their late "
            "copies",
            watch.keys.size(), mailbox);
}

// Reads batches with `next` on the blocking pool and uploads them, the
// next batch read while the one before is uploaded.
template <typename Next>
runtime::Task<void> import_batches(ImapSession& session, const std::string& mailbox, const HeldMessages& held,
                                   Next& next, ImportResult& result, Uploads& uploads) {
    using namespace asio::experimental::awaitable_operators;
    KeyCounts in_file;
    const std::unordered_map<std::string, uint32_t> out = still_out(uploads, held);
    if (!out.empty()) uploads.keep_journal = true;
    auto read = [&next, &held, &in_file] { return read_batch(next, held, in_file); };
    Batch batch = co_await runtime::spawn_blocking(read);
    std::optional<SentAhead> ahead;
    for (;;) {
        result.skipped += batch.skipped;
        result.possible_merges += batch.possible_merges;
        result.possibly_cut += batch.possibly_cut;
        for (std::string& text : batch.failures) result.fail(std::move(text));
        if (batch.last) {
            co_await upload_batch(session, mailbox, batch, result, ahead, uploads.journal);
            co_await finish_ahead(session, mailbox, ahead, result, uploads.journal);
            if (result.imported == 0) {
                // Nothing of the file went up again: what lands late is no second copy.
                uploads.keep_journal = false;
                co_return;
            }
            auto looked = co_await look_after_upload(session, mailbox, held, in_file);
            if (!looked.ok()) {
                LW_WARN("Could not check {} for messages that arrived twice: {}", mailbox,
                        logging::redact_protocol_error(looked.error()));
                co_return;
            }
            result.removed = looked->removed;
            uploads.keep_journal = false;
            watch_what_is_still_out(uploads, mailbox, *looked, out, held, in_file);
            co_return;
        }
        auto sending = upload_batch(session, mailbox, batch, result, ahead, uploads.journal);
        auto reading = runtime::spawn_blocking(read);
        auto both = co_await (std::move(sending) && std::move(reading));
        batch = std::move(both);
    }
}

runtime::Task<Result<ImportResult>> import_mbox(ImapSession& session, std::string mailbox, std::filesystem::path file,
                                                std::string file_path, Uploads& uploads) {
    ImportResult result;
    LW_CO_TRY(auto reader, mbox::MboxReader::open(file));
    LW_CO_TRY(const HeldMessages held, co_await held_messages(session, mailbox));
    uint32_t read = 0;
    bool stopped = false;
    auto next = [&](Batch& batch) -> std::optional<std::string> {
        for (;;) {
            auto item = reader.next();
            if (!item.ok()) {
                LW_WARN("Stopped reading {}: {}", file_path, item.error().full());
                batch.failures.push_back(fmt::format("Could not read message: {}", item.error().full()));
                stopped = true;
                return std::nullopt;
            }
            if (!*item) return std::nullopt;
            ++read;
            if (read == 1 && reader.skipped_text())
                batch.failures.push_back(
                    fmt::format("The text before the first message of {} is not mail and was left out", file_path));
            if ((*item)->bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
                batch.failures.push_back(fmt::format("Message {} of {} is empty and was left out", read, file_path));
                continue;
            }
            if (read == 1 && mbox::is_folder_internal_data((*item)->bytes)) {
                LW_INFO("Left out the first message of {}: the mail program's own data about the folder", file_path);
                continue;
            }
            if ((*item)->cut_short) {
                LW_WARN("Message {} of {} ends at a line beginning \"From \" before the end its Content-Length gives; "
                        "the rest of it may have been imported as a message of its own",
                        read, file_path);
                ++batch.possibly_cut;
            }
            if (const uint32_t unclear = (*item)->unclear_separators; unclear > 0) {
                LW_WARN("Message {} of {} holds {} line(s) beginning \"From \" before a header line; each may have "
                        "begun a message of its own, imported as part of this one",
                        read, file_path, unclear);
                batch.possible_merges += unclear;
            }
            return std::move((*item)->bytes);
        }
    };
    co_await import_batches(session, mailbox, held, next, result, uploads);
    if (stopped || reader.found_separator()) co_return result;

    // No separator line anywhere: a single saved message (an .eml file) is
    // imported as it is; a file of white space holds nothing to import.
    LW_CO_TRY(std::string head, read_head(file, file_path, kSniffBytes));
    if (head.find_first_not_of(" \t\r\n") == std::string::npos) co_return result;
    if (!mbox::looks_like_single_message(utf8::without_byte_order_mark(head)))
        co_return Error::format("Could not import {}: it is not an mbox file (no line starts a message with "
                                "\"From \") and does not read as a single message",
                                file_path);
    auto whole = files::read_file(file);
    if (!whole.ok()) co_return whole.error().context(fmt::format("Could not read {}", file_path));
    // A byte-order mark is no part of the message, and the server is given
    // lines it reads as lines (a message saved with CR alone ends them so).
    if (auto mended = mail::mended_bytes(*whole)) *whole = std::move(*mended);
    if (held.holds(*whole)) {
        ++result.skipped;
        co_return result;
    }
    std::string digest = key_digest(message_key(*whole));
    co_await append_noted(session, mailbox, std::move(*whole), std::move(digest), result, &uploads.journal);
    co_return result;
}

runtime::Task<Result<ImportResult>> import_pst(ImapSession& session, std::string mailbox, pst::PstReader reader,
                                               Uploads& uploads) {
    ImportResult result;
    LW_CO_TRY(const HeldMessages held, co_await held_messages(session, mailbox));
    auto next = [&](Batch& batch) -> std::optional<std::string> {
        auto message = reader.next();
        if (!message.ok()) {
            LW_WARN("Stopped reading {}: {}", reader.label(), message.error().full());
            batch.failures.push_back(fmt::format("Could not read message: {}", message.error().full()));
            return std::nullopt;
        }
        if (!*message) return std::nullopt;
        return std::move(**message);
    };
    co_await import_batches(session, mailbox, held, next, result, uploads);
    LW_INFO("Read {} messages from {}", reader.converted(), reader.label());
    co_return result;
}

}  // namespace

ArchiveFormat format_of(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    if (extension.starts_with('.')) extension.erase(0, 1);
    extension = ascii::lower(extension);
    return extension == "pst" || extension == "ost" ? ArchiveFormat::Pst : ArchiveFormat::Mbox;
}

std::string_view format_name(ArchiveFormat format) { return format == ArchiveFormat::Pst ? "Pst" : "Mbox"; }

void ImportResult::fail(std::string text) {
    ++failed;
    if (errors.size() < kKeptErrors) errors.push_back(std::move(text));
}

std::string normalized_message_id(std::string_view value) {
    value = utf8::trim(value);
    if (size_t open = value.find('<'); open != std::string_view::npos)
        if (size_t close = value.find('>', open); close != std::string_view::npos)
            return std::string(value.substr(open, close - open + 1));
    return std::string(value);
}

std::string message_id_of(std::string_view raw) {
    // Only the header block: a body may quote a header line.
    size_t end = raw.find("\n\n");
    if (size_t crlf = raw.find("\r\n\r\n"); crlf != std::string_view::npos && crlf < end) end = crlf;
    auto value = email::imap::unfolded_header(raw.substr(0, end), "Message-ID");
    return value ? normalized_message_id(*value) : std::string();
}

std::string message_digest(std::string_view raw) {
    // CRLF and LF line ends, and the blank lines at the end, count the same.
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
    while (text.ends_with('\n')) text.pop_back();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

bool HeldMessages::holds(std::string_view raw) const {
    if (message_ids.empty() && digests.empty()) return false;
    std::string id = message_id_of(raw);
    if (!id.empty()) return message_ids.contains(id);
    return !digests.empty() && digests.contains(message_digest(raw));
}

std::string message_key_of_id(std::string_view normalized_id) { return fmt::format("id:{}", normalized_id); }
std::string message_key_of_digest(std::string_view digest) { return fmt::format("digest:{}", digest); }

std::string message_key(std::string_view raw) {
    std::string id = message_id_of(raw);
    return id.empty() ? message_key_of_digest(message_digest(raw)) : message_key_of_id(id);
}

namespace {

// Each message of `mailbox` (selected for this) with its key; messages
// without a Message-ID only with `digests` (their bytes are fetched).
// Answers what SELECT said, or none when the mailbox cannot be selected
// (not there yet).
runtime::Task<Result<std::optional<email::imap::MailboxStatus>>> each_key(
    ImapSession& session, const std::string& mailbox, bool digests,
    const std::function<void(uint32_t uid, std::string key)>& sink) {
    using Selected = std::optional<email::imap::MailboxStatus>;
    auto selected = co_await session.select_mailbox(mailbox);
    if (!selected.ok()) {
        if (session.broken()) co_return std::move(selected).error();
        LW_DEBUG("{} could not be selected ({}); it holds nothing yet", mailbox,
                 logging::redact_protocol_error(selected.error()));
        co_return Selected();
    }
    const Selected status = *selected;
    if (selected->exists == 0) co_return status;
    std::vector<uint32_t> without;
    auto read = co_await session.each_message_id([&](uint32_t uid, std::string id) {
        if (id.empty())
            without.push_back(uid);
        else
            sink(uid, message_key_of_id(normalized_message_id(id)));
    });
    if (!read.ok())
        co_return read.error().context(fmt::format("Could not read which messages {} holds already", mailbox));
    if (!digests) co_return status;
    for (size_t at = 0; at < without.size(); at += kDigestBatch) {
        const auto from = without.begin() + std::ptrdiff_t(at);
        const auto to = without.begin() + std::ptrdiff_t(std::min(without.size(), at + kDigestBatch));
        auto fetched = co_await session.fetch_messages(fmt::format("{}", fmt::join(from, to, ",")),
                                                       [&](uint32_t uid, email::imap::HeldBytes&& raw) {
                                                           sink(uid, message_key_of_digest(message_digest(raw.bytes)));
                                                       });
        if (!fetched.ok())
            co_return fetched.error().context(fmt::format("Could not read which messages {} holds already", mailbox));
    }
    co_return status;
}

}  // namespace

runtime::Task<Result<HeldMessages>> held_messages(ImapSession& session, std::string mailbox, bool digests) {
    HeldMessages held;
    LW_CO_TRY(const auto there, co_await each_key(session, mailbox, digests, [&](uint32_t, std::string key) {
                  if (key.starts_with("id:"))
                      held.message_ids.insert(key.substr(3));
                  else
                      held.digests.insert(key.substr(7));
                  ++held.copies[std::move(key)];
              }));
    if (there.has_value() && !held.copies.empty())
        LW_INFO("{} holds {} message(s) already; the import leaves them out", mailbox,
                held.message_ids.size() + held.digests.size());
    co_return held;
}

namespace {

runtime::Task<Result<LookAfterUpload>> look_after_upload(ImapSession& session, const std::string& mailbox,
                                                         const HeldMessages& before, const KeyCounts& in_file) {
    const bool digests = std::any_of(in_file.begin(), in_file.end(),
                                     [](const auto& entry) { return entry.first.starts_with("digest:"); });
    LookAfterUpload out;
    std::unordered_map<std::string, std::vector<uint32_t>> uids;
    LW_CO_TRY(const auto selected, co_await each_key(session, mailbox, digests, [&](uint32_t uid, std::string key) {
                  out.seen_up_to = std::max(out.seen_up_to, uid);
                  if (in_file.contains(key)) uids[std::move(key)].push_back(uid);
              }));
    if (selected) {
        out.uid_validity = selected->uid_validity.value_or(0);
        if (selected->uid_next) out.seen_up_to = std::max(out.seen_up_to, *selected->uid_next - 1);
    }
    std::vector<uint32_t> extra;
    for (auto& [key, held] : uids) {
        auto had = before.copies.find(key);
        const uint32_t allowed = std::max(in_file.at(key), had == before.copies.end() ? 0u : had->second);
        out.copies[key] = std::min<uint32_t>(uint32_t(held.size()), allowed);
        if (held.size() <= allowed) continue;
        // The copies that came last go.
        std::sort(held.begin(), held.end());
        extra.insert(extra.end(), held.begin() + std::ptrdiff_t(allowed), held.end());
    }
    std::sort(extra.begin(), extra.end());
    for (uint32_t uid : extra) {
        LW_CO_TRY_VOID(co_await session.delete_message(uid));
        ++out.removed;
    }
    if (out.removed > 0)
        LW_WARN("{} messages reached {} twice (an earlier import's uploads still landing); the later copies were removed",
                out.removed, mailbox);
    co_return out;
}

}  // namespace

runtime::Task<Result<uint32_t>> remove_arrived_twice(ImapSession& session, std::string mailbox,
                                                     const HeldMessages& before, const KeyCounts& in_file) {
    LW_CO_TRY(const LookAfterUpload looked, co_await look_after_upload(session, mailbox, before, in_file));
    co_return looked.removed;
}

namespace {

// The journal, when there is one, notes the upload and its answer by
// `digest`.
runtime::Task<void> append_noted(ImapSession& session, std::string mailbox, std::string message, std::string digest,
                                 ImportResult& result, const UploadJournal* journal) {
    const std::span<const std::string> noted(&digest, 1);
    if (journal != nullptr) journal->sending(noted);
    // Imported mail arrives as read; the server gives it the time of upload.
    std::vector<std::string> flags(1, "\\Seen");
    auto appended = co_await session.append(mailbox, std::move(message), std::move(flags));
    if (journal != nullptr && answered(session, appended.ok())) journal->answered(noted);
    if (appended.ok()) {
        // Once the target exists it stays selected: the server then keeps
        // the mailbox open between uploads instead of opening it for every
        // APPEND (Dovecot's Maildir re-reads the whole UID list each time,
        // which makes a long import quadratic in the server's time). The
        // uploads go on the same way if it cannot be selected.
        if (++result.imported == 1) (void)co_await session.select_mailbox(std::move(mailbox));
        co_return;
    }
    LW_WARN("Failed to append an imported message: {}", logging::redact_protocol_error(appended.error()));
    result.fail(appended.error().full());
}

}  // namespace

runtime::Task<void> append_imported(ImapSession& session, std::string mailbox, std::string message,
                                    ImportResult& result) {
    co_await append_noted(session, std::move(mailbox), std::move(message), std::string(), result, nullptr);
}

runtime::Task<Result<ImportResult>> import_mailbox_from_path(storage::StorageManager& storage,
                                                             std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth,
                                                             std::string account_id, std::string mailbox_path,
                                                             std::filesystem::path file) {
    // The file's name as text for messages; the name itself opens the file.
    const std::string file_path = utf8::lossy(file.string());
    const ArchiveFormat format = format_of(file);
    LW_INFO("Importing {} archive {} into {}:{}", format_name(format), file_path, account_id, mailbox_path);
    // The same refusal every command applies to a mailbox name, before any work.
    LW_CO_TRY_VOID(email::imap::mailbox_argument(mailbox_path));

    storage::config::AccountConfig account;
    {
        LW_CO_TRY(auto locked, storage.config.lock());
        auto loaded = storage.load_account(account_id);
        if (!loaded.ok()) co_return std::move(loaded).error().context("Failed to load account");
        account = std::move(*loaded);
    }
    if (!ascii::iequals(account.protocol, "imap")) co_return Error("Importing is only supported for IMAP accounts");

    // A PST store is opened and its mail folders found before connecting;
    // its messages are then converted one at a time during the upload.
    std::optional<pst::PstReader> store;
    if (format == ArchiveFormat::Pst) {
        LW_CO_TRY(auto opened, pst::PstReader::open(file));
        store.emplace(std::move(opened));
    }

    auto connected = co_await email::session::connect_imap(account, std::move(oauth));
    if (!connected.ok()) co_return Error::format("Failed to connect: {}", connected.error().full());
    ImapSession session = std::move(*connected);

    const std::filesystem::path account_dir = storage.account_dir(account_id);
    Uploads uploads{account_dir, UploadJournal(account_dir, mailbox_path), {}};
    uploads.left_behind = uploads.journal.left_behind();
    // (Not one conditional expression: g++ 12 mishandles co_await in both arms.)
    Result<ImportResult> result = ImportResult{};
    if (store)
        result = co_await import_pst(session, mailbox_path, std::move(*store), uploads);
    else
        result = co_await import_mbox(session, mailbox_path, file, file_path, uploads);
    // Every upload had its answer unless the connection broke; what an
    // earlier import left stays noted until it is watched.
    if (result.ok() && !session.broken() && !uploads.keep_journal) uploads.journal.clear();
    (void)co_await ImapSession::logout(std::move(session));
    if (!result.ok()) co_return result;
    LW_INFO("Import finished: {} imported, {} failed, {} already there and skipped, {} possibly joined to the message "
            "before, {} possibly cut short",
            result->imported, result->failed, result->skipped, result->possible_merges, result->possibly_cut);
    co_return result;
}

OpenDialogOptions import_dialog(std::optional<std::string> parent) {
    using desktop::extension_filter;
    OpenDialogOptions options;
    options.title = "Choose a mailbox file to import";
    options.filters = {extension_filter("Mail archives", {"mbox", "mbx", "pst", "ost", "eml"}),
                       extension_filter("Unix mbox", {"mbox"}), extension_filter("MBX mailbox", {"mbx"}),
                       extension_filter("Outlook archive", {"pst", "ost"})};
    options.parent = std::move(parent);
    return options;
}

}  // namespace lw::mailbox_import
