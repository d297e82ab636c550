/*
 * Reclaims the space one account no longer uses, on the mail server and on disk. compact_mailboxes
 * drives the stages in order: expunge on an IMAP server, drop rows of unlisted mailboxes, recheck
 * attachment flags, rewrite the mbox files, then vacuum the database. compact_mbox_file checks the
 * rows against the old file and plans every move before it writes a byte, so a mismatch costs
 * nothing. Its journal and new file are also the state that finish_interrupted_compactions reads:
 * which of the two still exists tells how far a rewrite got.
 */
#include "mailboxes/compact.hpp"

#include "storage/config/record_form.hpp"
#include "json_text.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/session.hpp"
#include "files.hpp"
#include "mail_services.hpp"
#include "sync_guard.hpp"
#include "mail.hpp"
#include "mailboxes/special.hpp"
#include "mbox.hpp"
#include "search/index_doc.hpp"
#include "search/reindex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace lw::mailboxes {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::mailboxes";
// Also the end test of the paging loop: a page shorter than this is the last one.
constexpr std::uint32_t kRecheckPage = 500;
constexpr std::string_view kNewSuffix = ".compacting";
constexpr std::string_view kJournalSuffix = ".compact-journal";

Error system_error() { return Error(std::strerror(errno)); }

// Copies in chunks of at most 1 MiB, so memory use does not grow with the message: 2.5 MiB goes as
// 1, 1 and 0.5 MiB. Only the source has an offset; the output goes wherever `to` stands, so pieces
// must be copied in the order they were planned.
Result<void> copy_range(int from, int to, std::uint64_t offset, std::uint64_t size) {
    constexpr std::uint64_t kChunk = 1 << 20;
    while (size > 0) {
        std::uint64_t n = std::min(size, kChunk);
        LW_TRY(std::string bytes, files::read_exactly(from, offset, n));
        LW_TRY_VOID(files::write_all(to, bytes));
        offset += n;
        size -= n;
    }
    return {};
}

// The beside files of an mbox file.
std::filesystem::path new_file_of(const std::filesystem::path& file) {
    // The new file sits in the same folder as the old one because a rename can only replace a file
    // within one filesystem. finish_interrupted_compactions takes the name apart again by cutting
    // one leading dot and the suffix, so the two must change together.
    return file.parent_path() / ("." + file.filename().string() + std::string(kNewSuffix));
}
std::filesystem::path journal_of(const std::filesystem::path& file) {
    return file.parent_path() / ("." + file.filename().string() + std::string(kJournalSuffix));
}

// Each move is an array of five: id, old offset, old length, new offset, new length. read_journal
// picks them out by position, so a change of order here needs the same change there.
std::string journal_text(const std::vector<storage::LocationMove>& moves) {
    nlohmann::json out = {{"moves", nlohmann::json::array()}};
    for (const auto& m : moves)
        out["moves"].push_back({m.id, m.from.offset, m.from.length, m.to.offset, m.to.length});
    return json_text(out);
}

Result<std::vector<storage::LocationMove>> read_journal(const std::filesystem::path& journal) {
    LW_TRY(std::string text, files::read_file(journal));
    // A missing "moves" key, a short entry or a value of the wrong type throws as well as bad
    // syntax does. All of them become an Error, so a caller gets the full list of moves or none.
    try {
        auto parsed = nlohmann::json::parse(text);
        std::vector<storage::LocationMove> moves;
        for (const auto& m : parsed.at("moves"))
            moves.push_back({m.at(0).get<std::string>(),
                             {m.at(1).get<std::uint64_t>(), m.at(2).get<std::uint64_t>()},
                             {m.at(3).get<std::uint64_t>(), m.at(4).get<std::uint64_t>()}});
        return moves;
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

// One stored message as it will be copied: its From line, its bytes and
// the line feeds after it.
struct Piece {
    // A piece is one unbroken run in the old file. With from_start 1000, from_size 40, length 500
    // and tail 1, the message begins at offset 1040 and the piece ends just before 1541.
    std::uint64_t from_start = 0;
    std::uint64_t from_size = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t tail = 0;  // 1 or 2 line feeds
};

// Where the message at `at` begins and ends in the file, checked the way a
// read checks it; an error when the row does not point at a stored message.
Result<Piece> piece_at(int fd, std::uint64_t size, const storage::StoredLocation& at) {
    Piece p;
    p.offset = std::uint64_t(at.offset);
    p.length = std::uint64_t(at.length);
    // Offset 0 is refused because a From line has to stand before the message. The length is
    // compared with what is left after the offset, not added to it, so a huge value cannot wrap
    // round; a negative row value turns huge in the cast and fails here too. In a file of 1000
    // bytes, offset 900 with length 101 is refused, as only 100 remain.
    if (p.offset == 0 || p.offset > size || p.length > size - p.offset) return Error("past the end of the file");
    // The look back for the From line is bounded by the window, and near the start of the file by
    // the offset itself, so the read never begins before byte 0.
    std::uint64_t before = std::min(p.offset, mbox::kFromLineWindow);
    LW_TRY(std::string head, files::read_exactly(fd, p.offset - before, before));
    LW_TRY(p.from_start, mbox::from_line_before(head, p.offset));
    p.from_size = p.offset - p.from_start;
    // An empty message has no last byte to read, so separator_after gets '\0' with length 0. For
    // others the last byte helps decide which separator must follow.
    char last = '\0';
    if (p.length > 0) {
        LW_TRY(std::string byte, files::read_exactly(fd, p.offset + p.length - 1, 1));
        last = byte[0];
    }
    const std::string_view separator = mbox::separator_after(p.length, last);
    p.tail = separator.size();
    // Tested before the read, so a file that stops too early is reported as a mismatch with the
    // row and not as a failed read.
    if (p.offset + p.length + p.tail > size) return Error("it does not end where a message ends");
    LW_TRY(std::string after, files::read_exactly(fd, p.offset + p.length, p.tail));
    if (after != separator) return Error("it does not end where a message ends");
    return p;
}

}  // namespace

Json to_json(const CompactReport& report) { return storage::config::json_with_nulls(report); }

Result<std::optional<FileCompaction>> compact_mbox_file(storage::Database& db, const std::filesystem::path& file,
                                                        std::string_view mailbox_id, std::chrono::seconds quiet) {
    // Stays empty on every path that leaves the file alone; it is filled only after the rows have
    // been moved.
    std::optional<FileCompaction> done;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return done;
    // Runs as the body of with_write_lock below, so the age check, the reading of rows, the copy
    // and the rename all happen under one hold of the file's lock.
    auto rewrite = [&]() -> Result<void> {
        LW_TRY(files::Fd old, files::open_read(file));
        struct stat info {};
        if (::fstat(old.get(), &info) != 0) return system_error();
        auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
        // A quiet time of zero or less turns the check off. A modification time in the future
        // gives a negative age, which counts as recent.
        if (quiet.count() > 0 && std::chrono::system_clock::now() - written < quiet) {
            LW_INFO("{} was written to just now; it is compacted next time", file.filename().string());
            return {};
        }
        const std::uint64_t size = std::uint64_t(info.st_size);
        // The loop needs the rows by rising offset. One that lies before the end of the previous
        // piece is taken for an overlap and ends the rewrite.
        LW_TRY(auto rows, db.stored_locations(mailbox_id));

        std::vector<Piece> pieces;
        std::vector<storage::LocationMove> moves;
        std::uint64_t next = 0;      // size of the new file so far
        std::uint64_t old_end = 0;   // end of the last piece in the old file
        for (const storage::StoredLocation& row : rows) {
            mbox::Location from{std::uint64_t(row.offset), std::uint64_t(row.length)};
            // Only the row just before is compared, so rows sharing a copy must be neighbours.
            // Both are sent to the same new place and the bytes are copied once; without this
            // branch the second row would look like an overlap.
            if (!moves.empty() && moves.back().from == from) {  // two rows, one stored copy
                moves.push_back({row.id, from, moves.back().to});
                continue;
            }
            auto piece = piece_at(old.get(), size, row);
            // One bad row gives up the whole file, since leaving out just that message would lose
            // its bytes. A gap between old_end and from_start is no error: those are the bytes no
            // row points at, and skipping them is the gain.
            if (!piece.ok() || piece->from_start < old_end) {
                LW_WARN("{} does not match its index at message {} ({}); left as it is", file.filename().string(),
                        row.id, piece.ok() ? "overlaps the one before" : piece.error().full());
                return {};
            }
            old_end = piece->offset + piece->length + piece->tail;
            // A location names the message bytes, so the new offset skips the From line. Take two
            // messages with From lines of 40 bytes, lengths of 500 and tails of 1, starting at 0
            // and 1200 in the old file: the first stays at offset 40 and brings `next` to 541, the
            // second moves from offset 1240 to 581.
            moves.push_back({row.id, from, {next + piece->from_size, piece->length}});
            next += piece->from_size + piece->length + piece->tail;
            pieces.push_back(*piece);
        }
        // Equal sizes mean the pieces fill the old file without a gap. A mailbox without rows
        // leaves `next` at 0, so a file that still has bytes goes on to be rewritten as an empty
        // one.
        if (next >= size) return {};

        const std::filesystem::path fresh = new_file_of(file);
        const std::filesystem::path journal = journal_of(file);
        {
            // O_TRUNC clears what an earlier attempt may have left under this name, O_NOFOLLOW
            // refuses a symbolic link there, and mode 0600 keeps a newly created mail file
            // readable by its owner only.
            int out_raw = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (out_raw < 0) return system_error();
            files::Fd out(out_raw);
            auto copied = [&]() -> Result<void> {
                for (const Piece& p : pieces) {
                    // The From line and the message lie side by side and go in one copy. The tail
                    // is written afresh, as piece_at has already compared it with the expected
                    // separator.
                    LW_TRY_VOID(copy_range(old.get(), out.get(), p.from_start, p.from_size + p.length));
                    LW_TRY_VOID(files::write_all(out.get(), std::string(size_t(p.tail), '\n')));
                }
                // The data has to reach the disk before the rename, or a crash could leave the
                // mailbox's name on a file with missing contents. The result of close is passed on
                // because a write error may only show up there.
                if (::fdatasync(out.get()) != 0) return system_error();
                return out.close();
            }();
            if (!copied.ok()) {
                std::filesystem::remove(fresh, ec);
                return copied;
            }
        }
        // Messages before the first gap keep their place and need no row update. If all unused
        // bytes are at the end of the file, this list is empty and the journal is still written.
        std::vector<storage::LocationMove> changed;
        for (const auto& m : moves)
            if (!(m.from == m.to)) changed.push_back(m);
        // The journal must be in place before the rename. After it, the rows still hold old
        // offsets, and only the journal can translate them if the process stops there.
        if (auto noted = files::write_atomic(journal, journal_text(changed)); !noted.ok()) {
            std::filesystem::remove(fresh, ec);
            return noted;
        }
        if (::rename(fresh.c_str(), file.c_str()) != 0) {
            // Taken before the removals, which may overwrite errno.
            Error failed = system_error();
            std::filesystem::remove(fresh, ec);
            std::filesystem::remove(journal, ec);
            return failed;
        }
        // Makes the rename last before any row changes; otherwise a crash could bring back the old
        // file while the rows already describe the new one.
        files::sync_folder(file.parent_path());
        // Should this fail, the journal stays and the next start finishes the move.
        LW_TRY_VOID(db.move_locations(changed));
        std::filesystem::remove(journal, ec);
        files::sync_folder(file.parent_path());
        // Counts stored copies, not rows: two rows that share one copy add one.
        done = FileCompaction{size, next, pieces.size()};
        return {};
    };
    LW_TRY_VOID(mbox::with_write_lock(file, rewrite));
    return done;
}

void finish_interrupted_compactions(const std::filesystem::path& accounts_folder) {
    std::error_code ec;
    for (const auto& account : std::filesystem::directory_iterator(accounts_folder, ec)) {
        const std::filesystem::path folder = account.path() / "mailboxes";
        if (!std::filesystem::is_directory(folder, ec)) continue;
        // The names are gathered first because the steps below delete files, and whether a
        // directory iterator notices changes made during the walk is unspecified.
        std::vector<std::filesystem::path> journals, fresh, leftovers;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            std::string name = entry.path().filename().string();
            if (!name.starts_with('.')) continue;
            if (name.ends_with(kJournalSuffix)) journals.push_back(entry.path());
            else if (name.ends_with(kNewSuffix)) fresh.push_back(entry.path());
            else if (name.ends_with(std::string(kJournalSuffix) + ".tmp")) leftovers.push_back(entry.path());
        }
        for (const auto& journal : journals) {
            std::string name = journal.filename().string();
            // Undoes journal_of: ".Sent.compact-journal" has 21 characters, of which the dot and
            // the 16 of the suffix go, leaving the 4 of "Sent".
            std::filesystem::path file = folder / name.substr(1, name.size() - 1 - kJournalSuffix.size());
            if (std::filesystem::exists(new_file_of(file), ec)) {
                // Stopped before the rename: the old file and its rows are whole.
                std::filesystem::remove(new_file_of(file), ec);
                std::filesystem::remove(journal, ec);
                LW_WARN("Undid the interrupted compaction of {}", file.string());
                continue;
            }
            // With the new file gone and the journal present, the rename is taken as done and only
            // the rows are behind. If the journal, the database or the move fails, the journal is
            // kept, so a later run can try again.
            auto moves = read_journal(journal);
            auto db = storage::Database::open(account.path() / "messages.db");
            Result<std::size_t> moved = !moves.ok() ? Result<std::size_t>(moves.error())
                                        : !db.ok()  ? Result<std::size_t>(db.error())
                                                    : db->move_locations(*moves);
            if (!moved.ok()) {
                LW_WARN("Could not finish the interrupted compaction of {}: {}", file.string(), moved.error().full());
                continue;
            }
            std::filesystem::remove(journal, ec);
            LW_WARN("Finished the interrupted compaction of {} ({} messages moved)", file.string(), *moved);
        }
        for (const auto& path : fresh) {
            // A new file without a journal never replaced anything.
            std::string name = path.filename().string();
            std::filesystem::path file = folder / name.substr(1, name.size() - 1 - kNewSuffix.size());
            if (!std::filesystem::exists(journal_of(file), ec)) std::filesystem::remove(path, ec);
        }
        for (const auto& path : leftovers) std::filesystem::remove(path, ec);
        files::sync_folder(folder);
    }
}

std::uint32_t recheck_attachment_flags(const storage::StorageManager& storage, storage::Database& db,
                                       search::SearchEngine* search, const std::vector<Mailbox>& mailboxes) {
    std::uint32_t total = 0;
    for (const Mailbox& mailbox : mailboxes) {
        const std::filesystem::path file = storage.mbox_path(mailbox.id);
        std::error_code ec;
        if (!std::filesystem::exists(file, ec) || ec) continue;
        // Corrections change a flag and not which rows exist, so stepping by page size skips none
        // of them. 1200 rows come as pages of 500, 500 and 200; exactly 500 rows take a second,
        // empty page to end the loop.
        for (std::uint32_t offset = 0;;) {
            auto page = db.stored_locations_page(mailbox.id, kRecheckPage, offset);
            if (!page.ok()) {
                LW_WARN("Could not list stored messages in {}: {}", mailbox.id, page.error().full());
                break;
            }
            std::vector<storage::StoredLocation> corrections;
            for (const auto& row : *page) {
                // Caught for each message, so one that cannot be parsed keeps its flag and the
                // rest of the page is still checked.
                try {
                    auto raw = mbox::read_message_at(file, std::uint64_t(row.offset), std::uint64_t(row.length));
                    if (!raw.ok()) continue;
                    bool has = mail::has_attachment(*raw);
                    if (has == row.has_attachments) continue;
                    storage::StoredLocation corrected = row;
                    corrected.has_attachments = has;
                    corrections.push_back(std::move(corrected));
                } catch (const std::exception&) {
                    LW_WARN("Faulted rechecking attachments on {}", row.id);
                }
            }
            if (!corrections.empty()) {
                if (auto set = db.set_has_attachments(corrections); !set.ok())
                    LW_WARN("Could not store corrected attachment flags in {}: {}", mailbox.id, set.error().full());
                // Follows the database update on purpose: the index documents are built from
                // records read back here, which should already carry the new flag.
                if (search) {
                    std::vector<search::IndexDoc> docs;
                    for (const auto& c : corrections)
                        if (auto record = db.get_message(c.id); record.ok() && *record)
                            docs.push_back(search::stored_document(storage, db, **record));
                    (void)search->add_documents(docs);
                }
                total += std::uint32_t(corrections.size());
            }
            if (page->size() < kRecheckPage) break;
            offset += std::uint32_t(page->size());
        }
    }
    if (total > 0 && search) {
        if (auto committed = search->commit(); !committed.ok())
            LW_WARN("Could not commit the corrected search index: {}", committed.error().full());
    }
    return total;
}

// `state` is held by reference and must outlive the task; the other arguments are copies living in
// the coroutine. The blocking lambdas capture by reference, which works because each is awaited
// before the coroutine goes on.
runtime::Task<Result<CompactReport>> compact_mailboxes(MailServices& state, std::shared_ptr<SyncingSet> syncing,
                                                       std::string account_id, CompactOptions options) {
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));
    auto listed = co_await runtime::spawn_blocking([&] { return load_mailboxes(state.storage, account_id); });
    LW_CO_TRY(auto list, std::move(listed));
    CompactReport report;

    // Server: every listed mailbox loses its messages marked deleted. Their
    // rows go with the next sync, and their bytes with the compaction after.
    if (ascii::iequals(account.protocol, "imap")) {
        auto connected = co_await email::session::connect_imap(account, state.oauth2);
        if (!connected.ok()) {
            LW_WARN("Compacting offline, server not reachable: {}", connected.error().full());
        } else {
            email::imap::ImapSession session = std::move(*connected);
            for (const Mailbox& mailbox : list) {
                // Expunge acts on the selected mailbox, so after a failed select it must not run,
                // and the mailbox is passed over without being counted.
                if (!(co_await session.select_mailbox(mailbox.path)).ok()) continue;
                if (auto expunged = co_await session.expunge_selected_mailbox(); !expunged.ok()) {
                    LW_WARN("Could not expunge {}: {}", mailbox.path, expunged.error().full());
                    continue;
                }
                ++report.mailboxes_compacted;
            }
            (void)co_await email::imap::ImapSession::logout(std::move(session));
        }
    }

    co_await runtime::spawn_blocking([&] {
        const std::filesystem::path db_path = state.storage.database_path(account_id);
        std::error_code ec;
        auto before = std::filesystem::file_size(db_path, ec);
        bool before_known = !ec;
        auto db = state.storage.open_database(account_id);
        if (db.ok()) {
            // Mailboxes no longer listed.
            std::set<std::string> listed_ids;
            for (const Mailbox& m : list) listed_ids.insert(m.id);
            if (auto ids = db->mailbox_ids(); ids.ok()) {
                for (const std::string& mailbox_id : *ids) {
                    if (listed_ids.count(mailbox_id)) continue;
                    // The UIDs have to be read before the rows are deleted, because the ids to
                    // remove from the search index are built from mailbox id and UID.
                    if (auto uids = db->get_mailbox_uids(mailbox_id); uids.ok() && state.search) {
                        std::vector<std::string> gone;
                        for (std::int64_t uid : *uids) gone.push_back(storage::message_id_for(mailbox_id, uid));
                        (void)state.search->remove_messages(gone);
                    }
                    if (auto deleted = db->delete_messages_for_mailbox(mailbox_id); deleted.ok()) {
                        report.stale_messages_removed += std::uint32_t(*deleted);
                        LW_INFO("Dropped {} messages from removed mailbox {}", *deleted, mailbox_id);
                    } else {
                        LW_WARN("Could not clear {}: {}", mailbox_id, deleted.error().full());
                    }
                }
            }
            report.attachments_rechecked = recheck_attachment_flags(state.storage, *db, state.search.get(), list);

            // The mbox files, while no sync of the account appends to them.
            if (auto guard = SyncGuard::claim(syncing, account_id)) {
                // The subtraction below cannot wrap: a FileCompaction is only returned when the
                // new file is smaller. A mailbox that fails is logged and the others still get
                // their turn.
                std::uint64_t saved = 0;
                for (const Mailbox& m : list) {
                    auto file = compact_mbox_file(*db, state.storage.mbox_path(m.id), m.id, options.quiet);
                    if (!file.ok())
                        LW_WARN("Could not compact the stored messages of {}: {}", m.id, file.error().full());
                    else if (*file)
                        saved += (*file)->bytes_before - (*file)->bytes_after;
                }
                if (saved > 0) LW_INFO("Compacted the mailbox files of {}: {} bytes given back", account_id, saved);
            } else {
                LW_INFO("A sync of {} is running; its mailbox files are compacted next time", account_id);
            }
            // Comes after every step that deletes rows, so their pages are given back too, and
            // runs even when the claim on the account was refused.
            if (auto vacuumed = db->vacuum(); !vacuumed.ok())
                LW_WARN("Could not vacuum {}: {}", account_id, vacuumed.error().full());
        }
        // The sizes are unsigned, so a database that grew, say from 100 to 120 bytes, has to be
        // left at 0 and not subtracted.
        auto after = std::filesystem::file_size(db_path, ec);
        if (before_known && !ec && before >= after) report.bytes_reclaimed = before - after;
    });
    LW_INFO("Compacted {}: {} mailboxes, {} stale messages, {} attachment flags corrected, {} bytes reclaimed",
            account_id, report.mailboxes_compacted, report.stale_messages_removed, report.attachments_rechecked,
            report.bytes_reclaimed);
    co_return report;
}

}  // namespace lw::mailboxes
