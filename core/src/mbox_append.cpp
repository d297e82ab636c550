// Appending to mbox files: one message synced at once, several under one
// lock, and the groups a writer syncs and records together.
#include "mbox.hpp"
#include "mbox_file.hpp"

#include "base/log.hpp"
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::mbox {
namespace {

constexpr std::string_view log_target = "larkwhistle_core::mbox";

// The longest sender a From line carries; keeps every From line well inside
// the window read_message_at looks at before a message.
constexpr size_t kMaxSender = 255;

// Collects what an append writes and puts it in the file with writev: the
// message bytes are referenced where they lie (the buffer a download
// received them in), never copied; only the short pieces the file adds (From
// lines, quoting, padding) are kept here. Referenced bytes must outlive the
// next flush.
class GatherWriter {
public:
    explicit GatherWriter(int fd) : fd_(fd) {}

    void put(std::string_view bytes) {
        if (bytes.empty()) return;
        pieces_.push_back(Piece{bytes.data(), 0, bytes.size()});
        waiting_ += bytes.size();
    }
    void put_copy(std::string_view bytes) {
        if (bytes.empty()) return;
        pieces_.push_back(Piece{nullptr, kept_.size(), bytes.size()});
        kept_.append(bytes);
        waiting_ += bytes.size();
    }

    // Bytes put since the last flush.
    size_t waiting() const { return waiting_; }

    // Drops what was not written yet.
    void discard() {
        pieces_.clear();
        kept_.clear();
        waiting_ = 0;
    }

    Result<void> flush() {
        waiting_ = 0;
        std::vector<iovec> vectors;
        vectors.reserve(pieces_.size());
        for (const Piece& piece : pieces_)
            vectors.push_back(iovec{const_cast<char*>(piece.data != nullptr ? piece.data : kept_.data() + piece.offset),
                                    piece.size});
        pieces_.clear();
        size_t at = 0;
        while (at < vectors.size()) {
            const int count = int(std::min<size_t>(vectors.size() - at, kMaxVectors));
            ssize_t n = ::writev(fd_, vectors.data() + at, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                kept_.clear();
                return Error(system_text(errno));
            }
            // Past what was written; a piece written in part is shortened.
            for (size_t left = size_t(n); left > 0 && at < vectors.size();) {
                iovec& v = vectors[at];
                const size_t used = std::min(left, v.iov_len);
                v.iov_base = static_cast<char*>(v.iov_base) + used;
                v.iov_len -= used;
                left -= used;
                if (v.iov_len == 0) ++at;
            }
            while (at < vectors.size() && vectors[at].iov_len == 0) ++at;
        }
        kept_.clear();
        return {};
    }

private:
    static constexpr size_t kMaxVectors = 1024;  // IOV_MAX on Linux
    struct Piece {
        const char* data;  // referenced bytes, or null for bytes kept at `offset`
        size_t offset;
        size_t size;
    };
    int fd_;
    std::vector<Piece> pieces_;
    std::string kept_;
    size_t waiting_ = 0;
};

// Opens `path` for appending, creating it owner-only; `created` tells
// whether this call made the file.
Result<int> open_for_append(const std::filesystem::path& path, bool& created) {
    created = false;
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno != ENOENT) return Error(system_text(errno));
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return Error(system_text(errno));
    }
}

// Decodes one UTF-8 sequence at `i`; returns its code point and length, or
// length 0 for a byte that starts no valid sequence.
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0, 0};
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (d & 0x3F);
    }
    return {cp, len};
}

// White space and control characters, ASCII and Unicode: none of them may
// reach a From line, where a line break would forge a separator and a space
// would shift its words.
bool is_space_or_control(char32_t cp) {
    if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
    switch (cp) {
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200B;
    }
}

std::string clean_sender(std::string_view sender) {
    // The common case, printable ASCII without a space: nothing to trim or
    // replace, only the length to cut.
    if (!sender.empty() && std::all_of(sender.begin(), sender.end(), [](char c) { return c > ' ' && c < 0x7F; }))
        return std::string(sender.substr(0, kMaxSender));
    struct Piece {
        std::string_view bytes;
        bool blank;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < sender.size();) {
        auto [cp, len] = decode_utf8(sender, i);
        if (len == 0) {
            pieces.push_back({sender.substr(i, 1), false});
            i += 1;
        } else {
            pieces.push_back({sender.substr(i, len), is_space_or_control(cp)});
            i += len;
        }
    }
    size_t first = 0, last = pieces.size();
    while (first < last && pieces[first].blank) ++first;
    while (last > first && pieces[last - 1].blank) --last;
    std::string out;
    for (size_t i = first; i < last; ++i) {
        std::string_view bytes = pieces[i].blank ? std::string_view("_") : pieces[i].bytes;
        if (out.size() + bytes.size() > kMaxSender) break;
        out.append(bytes);
    }
    return out.empty() ? std::string("MAILER-DAEMON") : out;
}

std::string asctime_utc(time::Instant date) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto day_point = floor<days>(date);
    year_month_day ymd{day_point};
    hh_mm_ss<seconds> hms{floor<seconds>(date - day_point)};
    return fmt::format("{} {} {:02} {:02}:{:02}:{:02} {:04}", kDays[weekday{day_point}.c_encoding()],
                       kMonths[unsigned(ymd.month()) - 1], unsigned(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), int(ymd.year()));
}

// The next "From " at or after `at`, or npos. Its "F" is common in base64
// and its space is absent there but common in text, so each is looked for
// from where the other was found: an attachment is passed over in one
// search for a space, a text in searches for its few capital Fs.
size_t find_from_word(std::string_view raw, size_t at) {
    const char* data = raw.data();
    const size_t size = raw.size();
    while (at + 5 <= size) {
        const void* f = std::memchr(data + at, 'F', size - 4 - at);
        if (f == nullptr) return std::string_view::npos;
        const size_t word = size_t(static_cast<const char*>(f) - data);
        const void* s = std::memchr(data + word + 4, ' ', size - word - 4);
        if (s == nullptr) return std::string_view::npos;
        const size_t space = size_t(static_cast<const char*>(s) - data);
        if (space == word + 4) {
            if (std::memcmp(data + word + 1, "rom", 3) == 0) return word;
            at = word + 1;
        } else {
            // A word starting before this would end with a space before it.
            at = space - 4;
        }
    }
    return std::string_view::npos;
}

// Writes one message after `pos` (the current end of the file) and advances
// `pos` past it.
Result<Location> write_message(GatherWriter& out, const NewMessage& message, uint64_t& pos) {
    const std::string from = from_line(message.sender, message.date);
    out.put_copy(from);
    pos += from.size();
    Location at{pos, 0};
    // The message's own bytes in runs between the lines that need a ">"
    // before them.
    // Such a line holds "From " after nothing but ">"s, so only the places
    // of "From " are looked at, not every line.
    std::string_view raw = message.raw;
    size_t run = 0;
    for (size_t found = find_from_word(raw, 0); found != std::string_view::npos;
         found = find_from_word(raw, found + 5)) {
        size_t line = found;
        while (line > 0 && raw[line - 1] == '>') --line;
        if (line != 0 && raw[line - 1] != '\n') continue;
        out.put(raw.substr(run, line - run));
        out.put(">");
        at.length += 1;
        run = line;
    }
    out.put(raw.substr(run));
    at.length += raw.size();
    std::string_view tail = raw.ends_with('\n') ? "\n" : "\n\n";
    out.put(tail);
    pos += at.length + tail.size();
    return at;
}

// The file an append wrote to.
struct HeldFile {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Opens the file of the name for appending and takes its advisory lock. A
// rewrite may have renamed a new file over the one opened while this waited
// for the lock: then the file of the name is opened again.
Result<files::Fd> open_locked(const std::filesystem::path& path, bool& created, HeldFile* held_file) {
    for (;;) {
        LW_TRY(int raw_fd, open_for_append(path, created));
        files::Fd fd(raw_fd);
        LW_TRY_VOID(lock_file(fd.get()));  // released when the descriptor closes
        struct stat held {}, named {};
        if (::fstat(fd.get(), &held) != 0) return Error(system_text(errno));
        if (::stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            if (held_file != nullptr) *held_file = HeldFile{uint64_t(held.st_dev), uint64_t(held.st_ino)};
            return fd;
        }
    }
}

// Appends under the locks; `sync` puts the messages on disk before returning.
Result<std::vector<Location>> append_locked(const std::filesystem::path& path, std::span<const NewMessage> messages,
                                           bool sync = true) {
    bool created = false;
    LW_TRY(files::Fd fd, open_locked(path, created, nullptr));

    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return Error(system_text(errno));
    uint64_t start = uint64_t(end);

    auto write_all_messages = [&]() -> Result<std::vector<Location>> {
        GatherWriter out(fd.get());
        uint64_t pos = start;
        LW_TRY(std::string_view padding, padding_before_next(fd.get(), start));
        if (!padding.empty()) {
            LW_WARN("The mailbox file {} did not end with a blank line; starting the next message after one",
                    path.string());
            out.put(padding);
            pos += padding.size();
        }
        std::vector<Location> locations;
        locations.reserve(messages.size());
        for (const NewMessage& message : messages) {
            LW_TRY(Location at, write_message(out, message, pos));
            locations.push_back(at);
        }
        LW_TRY_VOID(out.flush());
        // On disk before any caller records these locations.
        if (sync && ::fdatasync(fd.get()) != 0) return Error(system_text(errno));
        return locations;
    };

    auto written = write_all_messages();
    if (!written.ok()) {
        // Leave no half message behind for the next append to follow.
        if (::ftruncate(fd.get(), end) != 0)
            LW_WARN("Could not cut {} back after a failed append: {}", path.string(), system_text(errno));
        return written;
    }
    if (created && path.has_parent_path()) {
        files::sync_folder(path.parent_path());  // the new file's name is durable too
    }
    return written;
}

Error rewritten_error(const std::filesystem::path& path) {
    return Error::format("The mailbox file {} was rewritten while messages were being added to it", path.string());
}

}  // namespace

Result<std::vector<Location>> append_messages_at(const std::filesystem::path& path,
                                                 std::span<const NewMessage> messages) {
    if (path.has_parent_path()) {
        LW_TRY_VOID(files::make_private_folder(path.parent_path()));
    }
    auto lock = write_lock_for(path);
    std::lock_guard guard(*lock);
    return append_locked(path, messages);
}

Result<Location> append_message_at(const std::filesystem::path& path, std::string_view sender, time::Instant date,
                                   std::string_view raw) {
    NewMessage message{sender, date, raw};
    LW_TRY(auto locations, append_messages_at(path, std::span<const NewMessage>(&message, 1)));
    return locations.front();
}

Result<Location> append_message_recorded(const std::filesystem::path& path, std::string_view sender,
                                         time::Instant date, std::string_view raw,
                                         const std::function<Result<void>(const Location&)>& record) {
    if (path.has_parent_path()) {
        LW_TRY_VOID(files::make_private_folder(path.parent_path()));
    }
    NewMessage message{sender, date, raw};
    auto lock = write_lock_for(path);
    std::lock_guard guard(*lock);
    LW_TRY(auto locations, append_locked(path, std::span<const NewMessage>(&message, 1)));
    LW_TRY_VOID(record(locations.front()));
    return locations.front();
}

GroupAppender::GroupAppender(std::filesystem::path path) : path_(std::move(path)) {}

Result<Location> GroupAppender::append(std::string_view sender, time::Instant date, std::string_view raw) {
    NewMessage message{sender, date, raw};
    auto results = append_all(std::span<const NewMessage>(&message, 1));
    return std::move(results.front());
}

std::vector<Result<Location>> GroupAppender::append_all(std::span<const NewMessage> messages) {
    std::vector<Result<Location>> results;
    results.reserve(messages.size());
    auto fail_all = [&](const Error& error) {
        while (results.size() < messages.size()) results.emplace_back(error);
        return std::move(results);
    };
    if (messages.empty()) return results;
    if (path_.has_parent_path()) {
        if (auto made = files::make_private_folder(path_.parent_path()); !made.ok()) return fail_all(made.error());
    }
    auto lock = write_lock_for(path_);
    std::lock_guard guard(*lock);
    bool created = false;
    HeldFile held;
    auto opened = open_locked(path_, created, &held);
    if (!opened.ok()) return fail_all(opened.error());
    files::Fd fd = std::move(*opened);
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return fail_all(Error(system_text(errno)));

    uint64_t pos = uint64_t(end);
    auto padding = padding_before_next(fd.get(), pos);
    if (!padding.ok()) return fail_all(padding.error());
    std::string_view pad = *padding;
    if (!pad.empty())
        LW_WARN("The mailbox file {} did not end with a blank line; starting the next message after one",
                path_.string());

    bool wrote = false;
    // All of them in one write. Only when that fails is the file cut back
    // and each written alone, so that a message that cannot be written is
    // the only one cut off again.
    {
        GatherWriter all(fd.get());
        uint64_t at = pos;
        std::vector<Result<Location>> placed;
        placed.reserve(messages.size());
        if (!pad.empty()) {
            all.put(pad);
            at += pad.size();
        }
        // Written out every few hundred kilobytes: the kernel copies each
        // piece into the page cache while the search for From lines has
        // just brought it into this core's cache, instead of reading a
        // whole batch back from memory.
        bool flushed = true;
        for (const NewMessage& message : messages) {
            placed.push_back(write_message(all, message, at));
            if (!placed.back().ok()) break;
            if (all.waiting() >= kWriteAfterBytes && !all.flush().ok()) {
                flushed = false;
                break;
            }
        }
        if (flushed && placed.size() == messages.size() && placed.back().ok() && all.flush().ok()) {
            results = std::move(placed);
            pos = at;
            pad = {};
            wrote = true;
        } else {
            all.discard();
            if (::ftruncate(fd.get(), off_t(pos)) != 0)
                LW_WARN("Could not cut {} back after a failed append: {}", path_.string(), system_text(errno));
        }
    }
    GatherWriter out(fd.get());
    for (const NewMessage& message : wrote ? std::span<const NewMessage>() : messages) {
        // Each message is written out whole before the next, so a failure
        // cuts back exactly that message.
        const uint64_t before = pos;
        auto written = [&]() -> Result<Location> {
            if (!pad.empty()) {
                out.put(pad);
                pos += pad.size();
            }
            LW_TRY(Location at, write_message(out, message, pos));
            LW_TRY_VOID(out.flush());
            return at;
        }();
        if (written.ok()) {
            pad = {};
            wrote = true;
        } else {
            out.discard();
            pos = before;
            if (::ftruncate(fd.get(), off_t(before)) != 0)
                LW_WARN("Could not cut {} back after a failed append: {}", path_.string(), system_text(errno));
        }
        results.push_back(std::move(written));
    }
    // The bytes start on their way to the disk now, without waiting: the
    // sync that commits their group later then finds most of them written.
    // Each sync of a download's group took a quarter less time.
    if (wrote && pos > uint64_t(end))
        (void)::sync_file_range(fd.get(), end, off_t(pos - uint64_t(end)), SYNC_FILE_RANGE_WRITE);
    if (created && path_.has_parent_path()) files::sync_folder(path_.parent_path());
    if (wrote) {
        if (group_.empty) {
            group_ = SealedGroup{false, false, held.device, held.inode};
        } else if (held.device != group_.device || held.inode != group_.inode) {
            group_.replaced = true;
        }
    }
    return results;
}

SealedGroup GroupAppender::seal() { return std::exchange(group_, SealedGroup{}); }

Result<void> GroupAppender::commit_sealed(const SealedGroup& group, const std::function<Result<void>()>& record) const {
    auto results = commit_sealed(std::span<const SealedGroup>(&group, 1), [&](size_t) { return record(); });
    return std::move(results.front());
}

std::vector<Result<void>> GroupAppender::commit_sealed(std::span<const SealedGroup> groups,
                                                       const std::function<Result<void>(size_t)>& record) const {
    return commit_sealed_together(groups, [&](std::span<const size_t> ready) {
        std::vector<Result<void>> recorded;
        recorded.reserve(ready.size());
        for (size_t i : ready) recorded.push_back(record(i));
        return recorded;
    });
}

std::vector<Result<void>> GroupAppender::commit_sealed_together(std::span<const SealedGroup> groups,
                                                                const RecordAll& record) const {
    std::vector<Result<void>> results(groups.size());
    // Groups whose bytes are in the file of the name, not yet recorded.
    std::vector<size_t> waiting;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].empty) continue;
        if (groups[i].replaced) results[i] = rewritten_error(path_);
        else waiting.push_back(i);
    }
    auto same_file = [](const SealedGroup& group, const struct stat& st) {
        return uint64_t(st.st_dev) == group.device && uint64_t(st.st_ino) == group.inode;
    };
    std::optional<files::Fd> fd;
    if (!waiting.empty()) {
        int raw_fd;
        do {
            raw_fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        } while (raw_fd < 0 && errno == EINTR);
        std::optional<Error> failed;
        struct stat opened {};
        if (raw_fd < 0) {
            failed = Error(system_text(errno)).context(fmt::format("Could not open {}", path_.string()));
        } else {
            fd.emplace(raw_fd);
            if (::fstat(fd->get(), &opened) != 0) failed = Error(system_text(errno));
        }
        // One sync for every group, before anything records where they
        // lie. It needs no lock: it covers the groups' bytes whatever else
        // is appended meanwhile.
        if (!failed && ::fdatasync(fd->get()) != 0)
            failed = Error(system_text(errno)).context("Could not sync the mailbox file");
        std::erase_if(waiting, [&](size_t i) {
            if (failed) results[i] = *failed;
            else if (!same_file(groups[i], opened)) results[i] = rewritten_error(path_);
            else return false;
            return true;
        });
    }

    auto lock = write_lock_for(path_);
    std::lock_guard guard(*lock);
    if (fd) {
        if (auto locked = lock_file(fd->get()); !locked.ok()) {
            for (size_t i : waiting) results[i] = locked.error();
            waiting.clear();
        }
    }
    // A rewrite that ran since the sync renamed a new file over this one:
    // the groups' places no longer hold their bytes.
    struct stat named {};
    const bool named_ok = ::stat(path_.c_str(), &named) == 0;
    std::vector<size_t> ready;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].empty) {
            ready.push_back(i);
        } else if (std::find(waiting.begin(), waiting.end(), i) != waiting.end()) {
            if (!named_ok || !same_file(groups[i], named)) results[i] = rewritten_error(path_);
            else ready.push_back(i);
        }
    }
    if (ready.empty()) return results;
    std::vector<Result<void>> recorded = record(ready);
    for (size_t k = 0; k < ready.size(); ++k)
        results[ready[k]] = k < recorded.size() ? std::move(recorded[k]) : Result<void>(Error("not recorded"));
    return results;
}

Result<void> GroupAppender::commit(const std::function<Result<void>()>& record) {
    return commit_sealed(seal(), record);
}

std::string from_line(std::string_view sender, time::Instant date) {
    return fmt::format("From {} {}\n", clean_sender(sender), asctime_utc(date));
}

}  // namespace lw::mbox
