#include "files.hpp"

#include "utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw::files {
namespace {

Error system_error() { return Error(std::strerror(errno)); }

// The system's reason when `folder` could not be made, or "".
std::string make_private(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) return "";
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        // Missing parents lie inside the user's home and are ours too.
        if (std::string reason = make_private(folder.parent_path()); !reason.empty()) return reason;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    if (!std::filesystem::is_directory(folder, ec)) return std::strerror(ENOTDIR);
    return "";
}

}  // namespace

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

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto made = create_private_folder(folder); !made) return made;

    std::filesystem::path temp = folder / ("." + utf8::lossy(path.filename().string()) + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return system_error();
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    if (::fsync(fd) != 0) {
        Error e = system_error();
        ::close(fd);
        return e;
    }
    if (::close(fd) != 0) return system_error();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        Error e = system_error();
        ::unlink(temp.c_str());
        return e;
    }
    // Make the rename itself durable too; failing here changes nothing the caller can act on.
    if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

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

Result<void> create_private_folder(const std::filesystem::path& folder) {
    if (std::string reason = make_private(folder); !reason.empty())
        return Error::format("Could not create {}: {}", folder.string(), reason);
    return {};
}

}  // namespace lw::files
