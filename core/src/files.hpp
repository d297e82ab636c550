// Whole-file reads and writes, and owner-only folders: the few file-system
// steps every part of the program shares.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lw::files {

// The whole content of a file; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// What becomes of the mode of a file that write_atomic replaces.
enum class ReplacedMode {
    OwnerOnly,  // 0600, whatever it was
    Kept,       // the mode the file had (a new file is owner-only)
};

// Writes a whole file so that a reader sees either the old or the new
// content, never a mixture: the bytes go to a temporary file of a unique
// name (".<name>.XXXXXX") beside the target, are synced to disk, and the
// temporary file is renamed over the target; a failed write removes it, so
// two processes writing the same file never share or leave one. The
// temporary file is locked (flock) while it is written and synced, so that
// a sweep of stale temporaries can tell it from one a killed process left.
// Missing folders are created; new folders and files are owner-only. Errors
// are the system's text for the failing step, or a write check's (below).
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                          ReplacedMode mode = ReplacedMode::OwnerOnly);

// A check write_atomic makes of the folder of every target before it
// writes: an error refuses the write. A program adds one that knows the
// folders its start-up sweep clears of stale temporaries, so that no write
// can leave one where the sweep does not look.
using WriteCheck = std::function<Result<void>(const std::filesystem::path& folder)>;
void add_write_check(WriteCheck check);

// Writes a file the user chose where it is: a new one is created with the
// mode the umask leaves of 0666, an existing one (also at the end of
// symbolic links) keeps its mode and has its content replaced. No folder is
// created. The error is the system's text.
Result<void> write_in_place(const std::filesystem::path& path, std::string_view bytes);

// The file `path` names once the symbolic links at its end are followed:
// `path` itself when it is no link or does not exist, else the link's target
// (relative targets taken from the link's folder), followed again while it
// is a link. A write to the result replaces the target and keeps the link.
// Fails with the system's text on a loop.
Result<std::filesystem::path> follow_links(const std::filesystem::path& path);

// An advisory lock (flock) on the file ".<name>.lock" beside `path`, for
// read-change-write sequences of `path` that other processes may run at the
// same time: lock() waits until no other holder is left. The lock file is
// created owner-only, with its folder, and stays. Released when dropped.
class FileLock {
public:
    static Result<FileLock> lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Writes all of `bytes` to an open file, going on after interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// An open file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, reporting the failure.
    Result<void> close();

private:
    int fd_ = -1;
};

// Opens `path` read-only (going on after interruptions); the error is the
// system's text.
Result<Fd> open_read(const std::filesystem::path& path);

// Reads up to `size` bytes at `offset` into `out`; fewer only at the end of
// the file. The error is the system's text.
Result<size_t> read_at(int fd, char* out, size_t size, uint64_t offset);

// Exactly `size` bytes at `offset`; "unexpected end of file" when the file
// ends before them.
Result<std::string> read_exactly(int fd, uint64_t offset, uint64_t size);

// Makes the creations, renames and removals inside `folder` durable (fsync
// of the folder); a folder that cannot be opened or synced is left as it is.
void sync_folder(const std::filesystem::path& folder);

// Removes the temporary files write_atomic leaves beside its targets when
// the process dies half-way (".<name>.XXXXXX"), in `folder` itself (not
// below it): regular files only, and only those older than `older_than`
// that no write holds locked, so a write in progress in any process is
// left alone. `of_name`: only the temporaries of that target. Returns how
// many went.
size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds older_than,
                                std::optional<std::string> of_name = std::nullopt);

// Creates `folder` with its missing parents. Folders this call creates are
// owner-only (0700); existing ones are left as they are. The error names the
// folder: "Could not create <folder>: <the system's text>".
Result<void> create_private_folder(const std::filesystem::path& folder);
// The same, the error being the system's text alone.
Result<void> make_private_folder(const std::filesystem::path& folder);

}  // namespace lw::files
