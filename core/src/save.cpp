#include "save.hpp"

#include "base/ascii.hpp"
#include "rfc2047.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace lw::mail {
namespace {

constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_replaced(char32_t c) {
    switch (c) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return true;
        default:
            return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

// The name as text. Raw 8-bit bytes that are not UTF-8 are read as
// Latin-1, which is what the programs that write such names mostly meant;
// encoded words are then decoded in their own charsets.
std::string name_text(std::string_view raw) {
    std::string text;
    if (utf8::lossy(raw) == raw) {
        text = raw;
    } else {
        for (char c : raw) utf8::append(text, char32_t(static_cast<unsigned char>(c)));
    }
    if (text.find("=?") == std::string::npos) return text;
    return rfc2047::decode_rfc2047_words(text);
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
    std::string text = name_text(name);
    std::string replaced;
    replaced.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = utf8::next(text, pos);
        if (is_replaced(c))
            replaced += '_';
        else
            utf8::append(replaced, c);
    }
    std::string_view trimmed = utf8::trim(replaced);
    if (trimmed.find_first_not_of('.') == std::string_view::npos) return "attachment";

    std::string stem = ascii::lower(trimmed.substr(0, trimmed.find('.')));
    if (std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), stem) != kReservedDeviceNames.end())
        return "_" + std::string(trimmed);
    return std::string(trimmed);
}

Result<std::filesystem::path> unique_path(const std::filesystem::path& dir, std::string_view name) {
    // Stem and extension split at the last "." unless that "." starts the name.
    size_t dot = name.rfind('.');
    bool has_extension = dot != std::string_view::npos && dot != 0;
    for (uint64_t n = 1;; ++n) {
        std::string candidate;
        if (n == 1)
            candidate = std::string(name);
        else if (has_extension)
            candidate = fmt::format("{}-{}.{}", name.substr(0, dot), n, name.substr(dot + 1));
        else
            candidate = fmt::format("{}-{}", name, n);
        std::filesystem::path path = dir / candidate;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // EEXIST: taken (a dangling symbolic link included); ELOOP: a link.
        if (errno != EEXIST && errno != ELOOP)
            return Error::format("Could not create {}: {}", path.string(), std::strerror(errno));
    }
}

}  // namespace lw::mail
