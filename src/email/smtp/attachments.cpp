/*
 * Turns a file on disk into one attachment part, appended to a string the caller is building. The
 * content type is settled first, from the draft or else from the extension, and checked; then come
 * the part's headers, and last the file's bytes, read in chunks and encoded straight into that
 * string. A failed read cuts the string back to its earlier length, so the caller gets either a
 * whole part or an error and an unchanged text.
 */
#include "email/smtp/attachments.hpp"

#include "base64.hpp"
#include "email/smtp/headers.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace lw::email::smtp {

namespace {

// Keys are lower case and have no dot, so a lookup must lower its extension first. The views point
// at string literals, which live as long as the program.
const std::unordered_map<std::string_view, std::string_view>& extension_table() {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"pdf", "application/pdf"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"txt", "text/plain"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"xml", "application/xml"},
        {"json", "application/json"},
        {"js", "application/javascript"},
        {"zip", "application/zip"},
        {"tar", "application/x-tar"},
        {"gz", "application/gzip"},
        {"gzip", "application/gzip"},
        {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"avi", "video/x-msvideo"},
        {"mov", "video/quicktime"},
    };
    return table;
}

// Takes the errno value as an argument, so that it is captured before formatting the text can
// change errno.
Error read_error(const std::string& path, int err) {
    return Error::format("Failed to read attachment '{}': {}", path, std::strerror(err));
}

// Reads the file in pieces of whole base64 lines, so the file is never held
// beside its encoding.
Result<void> append_file_as_base64(std::string& out, const std::string& path) {
    int fd;
    // A signal can interrupt open before it finishes; that is no failure of the file, so the call
    // is repeated.
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return read_error(path, errno);
    // Closes the descriptor on each way out of the function, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Opening a directory read-only succeeds, so it is caught here and reported with the reason
    // read would give. A failed fstat is not an error in itself: the size only serves the
    // reservation below.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return read_error(path, EISDIR);
    // Room for the closing boundary lines too, so they cause no second copy.
    size_t need = out.size() + base64::lines_size(size_t(std::max<off_t>(st.st_size, 0))) + 4096;
    if (out.capacity() < need) out.reserve(need);

    // A whole number of lines per chunk means each flush but the last ends at a line end, so no
    // padding or short line appears in the middle of the data.
    constexpr size_t kChunk = base64::kLineBytes * 4096;
    std::vector<char> buf(kChunk);
    size_t filled = 0;
    while (true) {
        // A read may return less than asked, so pieces collect in the buffer until it is full or
        // the file ends. The requested length is never zero, because a full buffer is flushed and
        // reset at once; a result of 0 therefore means end of file.
        ssize_t n = ::read(fd, buf.data() + filled, kChunk - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return read_error(path, errno);
        }
        filled += size_t(n);
        if (n == 0 || filled == kChunk) {
            base64::append_lines(out, std::string_view(buf.data(), filled));
            filled = 0;
        }
        if (n == 0) break;
    }
    return ok();
}

}  // namespace

// "report.PDF" is looked up as "pdf" and "a.tar.gz" as "gz". A name without a dot is looked up
// whole, so a file called "zip" counts as an archive, while "README" falls back to
// application/octet-stream.
std::string content_type_for_name(std::string_view name) {
    size_t dot = name.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    std::string lower = utf8::to_lower(utf8::lossy(extension));
    auto it = extension_table().find(lower);
    return std::string(it == extension_table().end() ? "application/octet-stream" : it->second);
}

void append_attachment_headers(std::string& out, std::string_view content_type, std::string_view file_name,
                               std::string_view transfer_encoding) {
    // The result carries no quotes of its own; the two formats below supply them. A line break in
    // the name cannot end the header, since such a name comes back as encoded words.
    std::string name = quoted_parameter(file_name);
    out += fmt::format("Content-Type: {}; name=\"{}\"\r\n", content_type, name);
    out += fmt::format("Content-Transfer-Encoding: {}\r\n", transfer_encoding);
    out += fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n", name);
    out += "\r\n";
}

Result<void> build_attachment_part(std::string& out, const DraftAttachment& attachment) {
    std::string type = attachment.mime_type ? *attachment.mime_type : content_type_for_name(attachment.name);
    // Checked before anything is appended, because the type goes into the header line as it
    // stands.
    LW_TRY_VOID(refuse_controls("The content type", type)
                    .context(fmt::format("Failed to attach '{}'", attachment.path)));
    // The headers are written before the file is opened, so a failure has to take them back as
    // well.
    size_t start = out.size();
    append_attachment_headers(out, type, attachment.name);
    auto read = append_file_as_base64(out, attachment.path);
    if (!read.ok()) {
        out.resize(start);
        return read;
    }
    return ok();
}

}  // namespace lw::email::smtp
