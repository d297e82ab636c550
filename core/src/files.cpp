/*
 * Reads, writes and locks files through POSIX calls, turning errno into an Error. An atomic write
 * runs the registered checks, makes the folder, fills a locked temporary beside the target and
 * renames it into place; the sweep for stale temporaries relies on that same name pattern and
 * lock. FileLock and Fd each own one descriptor, with -1 for none, and close it when destroyed.
 */
#include "files.hpp"

#include "utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace lw::files {
namespace {

// Must run before any clean-up, since a later close or unlink may overwrite errno.
Error system_error() { return Error(std::strerror(errno)); }

// The system's reason when `folder` could not be made, or "".
std::string make_private(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return "";
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        // Missing parents lie inside the user's home and are ours too.
        if (std::string reason = make_private(folder.parent_path()); !reason.empty()) return reason;
    }
    // The mode applies only to folders made here; one that exists keeps its own. EEXIST passes
    // because another process may have made the folder since the test above, and the next test
    // refuses anything that is not a directory.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    if (!std::filesystem::is_directory(folder, ec)) return std::strerror(ENOTDIR);
    return "";
}

std::mutex checks_mutex;
std::vector<WriteCheck>& write_checks() {
    // Built at first use, so a check can be added even while other static objects are being
    // initialised.
    static std::vector<WriteCheck> checks;
    return checks;
}

Result<void> check_write(const std::filesystem::path& folder) {
    // Held while the checks run, so a check must not itself call write_atomic or add_write_check:
    // the mutex is not recursive.
    std::lock_guard lock(checks_mutex);
    for (const WriteCheck& check : write_checks()) LW_TRY_VOID(check(folder));
    return {};
}

// "." + a name + "." + six of mkstemp's letters and digits.
bool temporary_name(std::string_view name) {
    // The shortest match has nine characters, as in ".x.a1B2c3": two dots, one letter of name and
    // six at the end.
    if (name.size() < 9 || name.front() != '.' || name[name.size() - 7] != '.') return false;
    return std::all_of(name.end() - 6, name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Removes a temporary no write holds: it is opened without following a
// link, locked without waiting, checked to be the same regular file, and
// unlinked under the lock.
bool remove_unlocked(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging if the name belongs to a FIFO.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // a write in progress
    struct stat opened {}, named {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    // The name may have been renamed away or reused between open and lock; equal inode and device
    // show that unlink will hit the file that is locked.
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
        return false;
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

// Only write_atomic runs these checks, before it creates the folder; write_in_place and
// FileLock::lock do not.
void add_write_check(WriteCheck check) {
    std::lock_guard lock(checks_mutex);
    write_checks().push_back(std::move(check));
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error();
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = system_error();
            ::close(fd);
            return e;
        }
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return text;
}

// Readers of the path see either the old file or the complete new one, because rename swaps the
// name in one step. A symbolic link at the path is itself replaced; follow_links finds its target.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, ReplacedMode mode) {
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    LW_TRY_VOID(check_write(folder));
    if (auto made = create_private_folder(folder); !made) return made;

    // Kept in the target's folder because rename cannot cross file systems. For "notes.txt" the
    // template is ".notes.txt.XXXXXX", whose last six letters mkostemp overwrites in place.
    std::string temp = (folder / ("." + utf8::lossy(path.filename().string()) + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // owner-only
    if (fd < 0) return system_error();
    // `open` tells whether the descriptor still has to be closed; it is false once close has been
    // called, even if that failed.
    auto fail = [&](bool open) {
        Error e = system_error();
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        return e;
    };
    // Held while the bytes go in: the sweep leaves a locked temporary alone.
    if (::flock(fd, LOCK_EX) != 0) return fail(true);
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        ::unlink(temp.c_str());
        return written;
    }
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. Without an
    // existing regular file the temporary stays owner-only.
    struct stat before {};
    if (mode == ReplacedMode::Kept && ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
        ::fchmod(fd, before.st_mode & 07777) != 0)
        return fail(true);
    // The bytes must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail(true);
    if (::close(fd) != 0) return fail(false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(false);
    // Make the rename itself durable too; failing here changes nothing the caller can act on.
    sync_folder(folder);
    return {};
}

// The old content is gone as soon as the file opens, so a failure midway leaves a partial file. In
// return an existing file keeps its inode, mode and links. The folder must already exist.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return system_error();
    LW_TRY_VOID(write_all(fd.get(), bytes));
    return fd.close();
}

Result<std::filesystem::path> follow_links(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    // As many links as the system itself follows in one path.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return at;
        std::filesystem::path target = std::filesystem::read_symlink(at, ec);
        if (ec) return Error(ec.message());
        // A relative target counts from the link's own folder: "/a/link" pointing to "b/x" becomes
        // "/a/b/x".
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return Error(std::strerror(ELOOP));
}

// Waits until the lock is free. It sits on a separate ".name.lock" file because write_atomic
// replaces the target's inode, and a lock on the target would stay with the old one. It holds off
// only those who also take it.
Result<FileLock> FileLock::lock(const std::filesystem::path& path) {
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    LW_TRY_VOID(create_private_folder(folder));
    std::filesystem::path name = folder / ("." + utf8::lossy(path.filename().string()) + ".lock");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return system_error();
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        Error e = system_error();
        ::close(fd);
        return e;
    }
    return FileLock(fd);
}

// Closing the held descriptor first releases its lock; the source is set to -1 so that its
// destructor does not close the moved one.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases its lock.
    if (fd_ >= 0) ::close(fd_);
}

// A write may take only part: if 4 of 10 bytes go in, the next round offers the remaining 6.
Result<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error();
        }
        p += n;
        left -= size_t(n);
    }
    return {};
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> Fd::close() {
    int fd = fd_;
    // Cleared before closing, so the destructor never closes the number again, even after a
    // failure, when it may already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return system_error();
    return {};
}

Result<Fd> open_read(const std::filesystem::path& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return system_error();
    }
}

// Leaves the descriptor's own position alone, so reads at different offsets do not disturb each
// other. A count below size means the file ended there.
Result<size_t> read_at(int fd, char* out, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, out + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error();
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return done;
}

Result<std::string> read_exactly(int fd, uint64_t offset, uint64_t size) {
    std::string out(size_t(size), '\0');
    // Asking for 100 bytes where 80 remain is an error, not a shorter string.
    LW_TRY(size_t got, read_at(fd, out.data(), out.size(), offset));
    if (got < out.size()) return Error("unexpected end of file");
    return out;
}

void sync_folder(const std::filesystem::path& folder) {
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds older_than,
                                std::optional<std::string> of_name) {
    const std::optional<std::string> prefix = of_name ? std::optional<std::string>("." + *of_name + ".") : std::nullopt;
    const auto now = std::filesystem::file_time_type::clock::now();
    size_t removed = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code item_ec;
        if (!item.is_regular_file(item_ec) || item.is_symlink(item_ec)) continue;
        const std::string name = item.path().filename().string();
        if (!temporary_name(name)) continue;
        // The length test tells names apart that share a beginning: for "a", ".a.b.x1Y2z3" starts
        // with ".a." but belongs to "a.b".
        if (prefix && (name.size() != prefix->size() + 6 || !name.starts_with(*prefix))) continue;
        const auto written = item.last_write_time(item_ec);
        // Age protects a temporary while it has no lock, just after mkostemp and between close and
        // rename, so older_than must outlast those moments.
        if (item_ec || now - written < older_than) continue;
        if (remove_unlocked(item.path())) ++removed;
    }
    if (removed > 0) sync_folder(folder);
    return removed;
}

Result<void> create_private_folder(const std::filesystem::path& folder) {
    if (std::string reason = make_private(folder); !reason.empty())
        return Error::format("Could not create {}: {}", folder.string(), reason);
    return {};
}

// Differs from create_private_folder only in the error, which is the bare reason without the
// folder's path.
Result<void> make_private_folder(const std::filesystem::path& folder) {
    if (std::string reason = make_private(folder); !reason.empty()) return Error(std::move(reason));
    return {};
}

}  // namespace lw::files
