/*
 * Keeps writers of one mbox file apart, inside the process through a mutex shared per path and
 * between processes through flock, and reads the file's last two bytes to tell which line ends
 * must come before an appended message.
 */
#include "mbox_file.hpp"

#include "files.hpp"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace lw::mbox {

std::string system_text(int error) { return std::strerror(error); }

std::shared_ptr<std::mutex> write_lock_for(const std::filesystem::path& path) {
    static std::mutex map_mutex;
    static std::map<std::filesystem::path, std::shared_ptr<std::mutex>> locks;
    std::lock_guard guard(map_mutex);
    auto& entry = locks[path];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

Result<void> lock_file(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return Error(system_text(errno));
    }
    return {};
}

Result<std::string_view> padding_before_next(int fd, uint64_t end) {
    if (end == 0) return std::string_view();
    char tail[2] = {0, 0};
    uint64_t from = end >= 2 ? end - 2 : 0;
    LW_TRY(size_t got, files::read_at(fd, tail, size_t(end - from), from));
    std::string_view last(tail, got);
    if (last == "\n\n" || (end == 1 && last == "\n")) return std::string_view();
    // With "x\n" at the end one more line end makes the blank line; with "xy" two are needed.
    return last.ends_with('\n') ? std::string_view("\n") : std::string_view("\n\n");
}

}  // namespace lw::mbox
