// mbox files: one per mailbox, messages appended with a From line and
// mboxrd quoting, read back by their Location.
//
// An append is on disk (synced) before it returns its Location, so a row
// that records the Location after the append can never point past the end
// of the file after a crash. Appends to one file are serialised across the
// whole process (and, through an advisory file lock, against other
// processes that take the same lock).
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::mbox {

// Where one stored message lies in its mbox file: the offset of its first
// byte (just after the From line) and the bytes it occupies there,
// quoting included.
struct Location {
    uint64_t offset = 0;
    uint64_t length = 0;

    friend bool operator==(const Location&, const Location&) = default;
};

// One message for append_messages_at. `raw` must stay alive during the call.
struct NewMessage {
    std::string_view sender;
    time::Instant date;
    std::string_view raw;
};

// Appends one message to the mbox file at `path`, creating the file and its
// missing parent folders (owner-only). The message is synced to disk before
// the call returns. On failure the file is cut back to its former end.
Result<Location> append_message_at(const std::filesystem::path& path, std::string_view sender, time::Instant date,
                                   std::string_view raw);

// Appends one message as append_message_at does, then runs `record` with
// its Location before any other append to the file can start: a writer that
// numbers the messages of a mailbox takes its number there, so two writers
// never take the same one. The message stays stored when `record` fails;
// its error is the result.
Result<Location> append_message_recorded(const std::filesystem::path& path, std::string_view sender,
                                         time::Instant date, std::string_view raw,
                                         const std::function<Result<void>(const Location&)>& record);

// Appends several messages under one lock with one sync at the end: all of
// them are stored, or (on failure) none, and the file keeps its former end.
Result<std::vector<Location>> append_messages_at(const std::filesystem::path& path,
                                                 std::span<const NewMessage> messages);

// Runs `work` while no append to the file at `path` can run (in this process
// or in another that takes the same advisory lock): for rewriting the file
// whole. An append that was waiting goes to whatever file has the name once
// `work` is done, never to a file `work` renamed away.
Result<void> with_write_lock(const std::filesystem::path& path, const std::function<Result<void>()>& work);

// Where a group of appends went, once the group is sealed: written, not yet
// known to be on disk. commit_sealed puts it there and records it.
struct SealedGroup {
    bool empty = true;      // nothing was appended in the group
    bool replaced = false;  // the file was renamed over between the group's appends
    uint64_t device = 0;
    uint64_t inode = 0;
};

// An append of many messages writes what it has gathered once this much
// waits (see GroupAppender::append_all).
inline constexpr size_t kWriteAfterBytes = 256 * 1024;

// Appends messages without syncing each, for a writer that records them in
// groups: a group's bytes are put on disk with one sync, and only then is
// it recorded, while no other append or rewrite of the file can run.
// Appends of other writers may come between the group's; each append goes
// to the file's current end.
//
// A writer can seal a group and commit it later, from another thread,
// while it appends the next group: the sync of one group then runs beside
// the appends of the next. append/append_all/seal are for one thread at a
// time; commit_sealed may run beside them.
class GroupAppender {
public:
    explicit GroupAppender(std::filesystem::path path);

    // Appends one message, creating the file and its folders as
    // append_message_at does. Not on disk until its group is committed.
    Result<Location> append(std::string_view sender, time::Instant date, std::string_view raw);

    // Appends the messages in order with one opening of the file and one
    // hold of its lock. Each has its own result: a message that cannot be
    // written is cut back off the file and the next ones still go on.
    std::vector<Result<Location>> append_all(std::span<const NewMessage> messages);

    // Ends the current group; the next append starts a new one.
    SealedGroup seal();
    // Where the current group's appends went so far, leaving it open: for
    // a writer that ends several groups from one append_all, each holding
    // the same file, while the messages after the last of them stay in
    // the open group.
    SealedGroup current() const { return group_; }

    // Syncs the file of a sealed group, then runs `record` (the database
    // write of the group's locations) under the file's write lock. The
    // sync itself runs without the lock, so appends go on meanwhile. When
    // the file was rewritten (renamed over) since the group's first
    // append, the group's bytes went with the old file: `record` is not
    // run and the error says so. An empty group only runs `record`.
    Result<void> commit_sealed(const SealedGroup& group, const std::function<Result<void>()>& record) const;

    // The same for several groups with one sync for all of them: every
    // group is on disk before `record(i)` runs for group i, in order. Each
    // group has its own result.
    std::vector<Result<void>> commit_sealed(std::span<const SealedGroup> groups,
                                            const std::function<Result<void>(size_t)>& record) const;

    // The same, with one call of `record` for every group that may be
    // recorded (their indexes, in order; empty groups among them), so that
    // they can go into the database together. It returns one result per
    // index it was given.
    using RecordAll = std::function<std::vector<Result<void>>(std::span<const size_t>)>;
    std::vector<Result<void>> commit_sealed_together(std::span<const SealedGroup> groups,
                                                     const RecordAll& record) const;

    // seal, then commit_sealed.
    Result<void> commit(const std::function<Result<void>()>& record);

    // Whether messages were appended since the group was last sealed.
    bool pending() const { return !group_.empty; }

private:
    std::filesystem::path path_;
    SealedGroup group_;
};

// One message found by scanning an mbox file.
struct StoredMessage {
    Location at;
    // Its length once unquoted: the bytes it had when it was appended.
    uint64_t unquoted_length = 0;
    // The value of its Message-ID header, trimmed; empty without one.
    std::string message_id;
};

// Calls `found` for every whole message after byte `from` of the file, in
// file order: those whose From line starts after `from` and that end with
// the blank line an append writes. Bytes that are not such a message (a
// write cut short) are passed over. A missing file holds none.
Result<void> each_message_after(const std::filesystem::path& path, uint64_t from,
                                const std::function<void(const StoredMessage&)>& found);

// A writer killed in the middle of an append leaves a message cut short at
// the end of the file; the next append would start after a blank line and
// make it look whole. Under the file's write lock, when the bytes after the
// last whole message past `from` begin a From line (or part of one) and do
// not end the way an append ends, cuts the file back to where they begin.
// `from` must be a place no recorded message lies after (the end of the
// last recorded one): nothing before it is ever cut. Bytes that do not
// begin with a From line are left alone. Returns how many bytes were cut.
Result<uint64_t> cut_torn_tail(const std::filesystem::path& path, uint64_t from);

// Reads the stored message at `offset` of `length` bytes and removes one
// level of quoting. Fails when the location does not hold a whole stored
// message (no From line right before it, or no separator right after it).
Result<std::string> read_message_at(const std::filesystem::path& path, uint64_t offset, uint64_t length);
inline Result<std::string> read_message_at(const std::filesystem::path& path, Location at) {
    return read_message_at(path, at.offset, at.length);
}

// "From <sender> <date>\n" as an append writes it. The sender is trimmed,
// white space and control characters inside it become "_", it is cut to
// 255 bytes, and an empty one becomes "MAILER-DAEMON"; the date is UTC in
// the form "Mon Jan 05 09:03:07 2026".
std::string from_line(std::string_view sender, time::Instant date);

// How far before a stored message a reader looks for its From line: longer
// than any From line an append writes.
inline constexpr uint64_t kFromLineWindow = 512;

// Where the From line of the stored message at `offset` starts, given
// `head`, the min(offset, kFromLineWindow) bytes of the file just before
// it. Fails with "no From line precedes it" unless they end with a whole
// valid From line (see is_valid_from_line) starting after a line feed or at
// the start of the file.
Result<uint64_t> from_line_before(std::string_view head, uint64_t offset);

// The line feeds that follow a stored message of `length` bytes whose last
// byte is `last`: one after a message ending in "\n", two after any other
// (and after an empty one).
std::string_view separator_after(uint64_t length, char last);

// Whether the line begins with zero or more ">" followed by "From ".
bool is_quoted_from(std::string_view line);

// Whether the line is an mbox From line: after leading ASCII white space,
// the first word is exactly "From" and at least two more words follow.
bool is_valid_from_line(std::string_view line);

// The lines of a text, each with its "\n"; bytes after the last "\n" form a
// last line without one. Only "\n" ends a line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace lw::mbox
