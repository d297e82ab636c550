#include "storage/mod.hpp"

#include "paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw::storage {
namespace {

// Replaces bytes that are not valid UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

Error system_error() { return Error(std::strerror(errno)); }

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto made = paths::create_private_folder(folder); !made) return made;

    std::filesystem::path temp = folder / ("." + valid_utf8(path.filename().string()) + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return system_error();
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error e = system_error();
            ::close(fd);
            return e;
        }
        p += n;
        left -= size_t(n);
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

}  // namespace lw::storage
