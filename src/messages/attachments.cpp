#include "messages/attachments.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "crypto/open.hpp"
#include "files.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/ids.hpp"
#include "messages/reader.hpp"
#include "paths.hpp"
#include "save.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::messages::attachments";

// Extensions of files the desktop would run: Windows and macOS programs and
// scripts, packages and shortcuts.
constexpr std::array<std::string_view, 91> kRunnableExtensions = {
    "ade", "adp", "app", "appimage", "application", "bas", "bat", "cgi", "chm", "cmd", "com", "cpl", "crt",
    "csh", "deb", "desktop", "dll", "dmg", "exe", "fxp", "gadget", "hlp", "hta", "inf", "ins", "isp", "its",
    "jar", "job", "js", "jse", "ksh", "lnk", "mad", "maf", "mag", "mam", "maq", "mar", "mas", "mat", "mau",
    "mav", "maw", "mda", "mdb", "mde", "mdt", "mdw", "mdz", "msc", "msh", "msh1", "msh2", "msi", "msp", "mst",
    "ops", "osx", "pcd", "pif", "pkg", "prf", "prg", "ps1", "ps2", "psc1", "psc2", "py", "pyc", "pyo", "reg",
    "rpm", "scf", "scr", "sct", "shb", "shs", "url", "vb", "vbe", "vbs", "vsmacros", "vss", "vst", "vsw", "ws",
    "wsc", "wsf", "wsh", "xbap"};

// And on this desktop: Unix scripts and programs, launchers, and documents
// that open as local web pages with their scripts.
constexpr std::array<std::string_view, 30> kUnixRunnableExtensions = {
    "sh",  "bash", "zsh",  "fish",  "run",   "bin",   "elf",  "so",   "out",   "pl",
    "pm",  "rb",   "php",  "phar",  "lua",   "tcl",   "jnlp", "kdelnk", "command", "html",
    "htm", "xhtml", "xht", "shtml", "mht",   "mhtml", "svg",  "svgz", "xml",   "xsl"};

constexpr std::array<std::string_view, 22> kRunnableTypes = {
    "text/html", "application/xhtml+xml", "image/svg+xml", "application/xml", "text/xml",
    "application/x-sh", "application/x-shellscript", "text/x-shellscript", "application/x-executable",
    "application/x-elf", "application/x-sharedlib", "application/x-pie-executable", "application/x-desktop",
    "application/x-msdownload", "application/x-msdos-program", "application/java-archive", "application/x-perl",
    "application/x-python", "text/x-python", "application/javascript", "text/javascript", "application/x-ruby"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// What the first bytes say: "#!" scripts, ELF and PE programs, launchers, markup.
bool starts_like_program(std::string_view contents) {
    if (contents.starts_with("#!") || contents.starts_with("\x7f" "ELF") || contents.starts_with("MZ")) return true;
    if (contents.starts_with("\xef\xbb\xbf")) contents.remove_prefix(3);
    size_t first = contents.find_first_not_of(" \t\r\n\f");
    if (first == std::string_view::npos) return false;
    std::string head = ascii::lower(contents.substr(first, 64));
    if (head.starts_with("[desktop entry]")) return true;
    for (std::string_view tag : {"<!doctype html", "<html", "<svg", "<?xml", "<head", "<body", "<script", "<!--"})
        if (head.starts_with(tag)) return true;
    return false;
}

// Types the desktop runs, or shows as a web page with its scripts, beyond
// the declared ones above; a subtype of any of them counts as well.
constexpr std::array<std::string_view, 12> kDesktopRunnableTypes = {
    "application/x-ms-dos-executable", "application/x-msi", "application/x-php", "application/x-python-code",
    "text/x-python3", "application/x-csh", "application/x-bat", "application/x-ms-shortcut",
    "application/x-java-jnlp-file", "application/x-mimearchive", "application/xslt+xml", "application/vnd.ms-htmlhelp"};

bool runs_or_renders(const char* type) {
    auto is_a = [type](std::string_view listed) { return g_content_type_is_a(type, std::string(listed).c_str()) != 0; };
    return std::any_of(kRunnableTypes.begin(), kRunnableTypes.end(), is_a) ||
           std::any_of(kDesktopRunnableTypes.begin(), kDesktopRunnableTypes.end(), is_a);
}

// The type the desktop's MIME database gives a file of this name (none:
// unnamed) and these first bytes, as the file manager and the opener guess
// it; "uncertain" when the name and bytes say nothing.
std::string desktop_type(const std::optional<std::string>& name, std::string_view contents, bool* uncertain = nullptr) {
    gboolean unsure = FALSE;
    gchar* guessed = g_content_type_guess(name ? name->c_str() : nullptr, reinterpret_cast<const guchar*>(contents.data()),
                                          std::min<size_t>(contents.size(), 64 * 1024), &unsure);
    std::string type = guessed ? guessed : "";
    g_free(guessed);
    if (uncertain) *uncertain = unsure != 0 || type.empty() || g_content_type_is_unknown(type.c_str());
    return type;
}

// What a web engine takes for a page when the name says nothing: the first
// tag is an HTML element it knows (its sniffing table).
bool starts_like_page(std::string_view contents) {
    if (contents.starts_with("\xef\xbb\xbf")) contents.remove_prefix(3);
    size_t first = contents.find_first_not_of(" \t\r\n\f");
    if (first == std::string_view::npos) return false;
    std::string head = ascii::lower(contents.substr(first, 16));
    for (std::string_view tag : {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font",
                                 "<table", "<a", "<style", "<title", "<b", "<body", "<br", "<p", "<!--", "<svg",
                                 "<?xml", "<meta", "<img", "<object", "<embed", "<form", "<link"}) {
        if (!head.starts_with(tag)) continue;
        char after = head.size() > tag.size() ? head[tag.size()] : ' ';
        if (tag == "<!--" || after == ' ' || after == '>' || after == '/' || after == '\t' || after == '\n' ||
            after == '\r' || after == '\f')
            return true;
    }
    return false;
}

// The name as the desktop may read it: trailing dots and spaces dropped
// ("page.html." opens as "page.html" would).
std::string_view without_trailing_dots(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    return name;
}

std::string system_text(int error) { return std::generic_category().message(error); }

Result<void> write_fd(int fd, std::string_view contents, Access access = Access::FollowUmask) {
    if (access == Access::OwnerOnly && ::fchmod(fd, 0600) != 0) return Error(system_text(errno));
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 0111) != 0 && ::fchmod(fd, info.st_mode & 07666) != 0)
        return Error(system_text(errno));
    return files::write_all(fd, contents);
}

// The written paths, or "Could not save {}" when every write failed.
Result<std::vector<std::filesystem::path>> write_parts(const std::vector<mail::AttachmentPart>& parts,
                                                       const std::filesystem::path& folder,
                                                       const std::string& message_id, bool summary,
                                                       Access access) {
    std::vector<std::filesystem::path> written;
    std::vector<std::string> failed;
    for (const mail::AttachmentPart& part : parts) {
        std::string name = mail::sanitize_filename(part.name.value_or("attachment"));
        auto path = write_new_file(folder, name, part.contents, access);
        if (!path.ok()) {
            LW_WARN("{}", path.error().full());
            failed.push_back(std::move(name));
            continue;
        }
        hand_out(*path);
        written.push_back(std::move(*path));
    }
    std::string names = fmt::format("{}", fmt::join(failed, ", "));
    if (written.empty() && !failed.empty()) return Error::format("Could not save {}", names);
    if (summary && !failed.empty())
        LW_WARN("Saved {} of {} attachments from {}; {} could not be written", written.size(),
                written.size() + failed.size(), message_id, names);
    return written;
}

Result<void> create_folder(const std::filesystem::path& folder, Access access) {
    if (access == Access::OwnerOnly) {
        // The program's own folder, owner-only even when an older run made
        // it as the umask said.
        LW_TRY_VOID(files::create_private_folder(folder));
        if (::chmod(folder.c_str(), 0700) != 0)
            return Error::format("Could not create {}: {}", path_text(folder), system_text(errno));
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error::format("Could not create {}: {}", path_text(folder), ec.message());
    return {};
}

// Owner-only inside the program's own data and cache folders; as the umask
// says in the reader's (Downloads, a folder of their choosing).
Access access_in(const storage::StorageManager& storage, const std::filesystem::path& folder) {
    auto inside = [&](const std::filesystem::path& root) {
        auto relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
        return !relative.empty() && *relative.begin() != "..";
    };
    if (inside(storage.data_folder()) || inside(storage.config_folder())) return Access::OwnerOnly;
    if (auto cache = paths::cache_folder(); cache.ok() && inside(*cache)) return Access::OwnerOnly;
    return Access::FollowUmask;
}

}  // namespace

std::optional<std::uint64_t> parse_attachment_id(std::string_view id) {
    if (id.starts_with('+')) id.remove_prefix(1);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    if (error != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return value;
}

runtime::Task<Result<std::vector<mail::AttachmentPart>>> message_attachments(MailServices& state, std::string message_id) {
    LW_CO_TRY(std::string raw, co_await raw_message_bytes(state, std::move(message_id)));
    crypto::pgp::Opened opened = open_for_display(state, std::move(raw));
    auto read = mail::read_message(opened.bytes);
    if (!read) co_return Error("Could not parse the message");
    co_return std::move(read->attachments);
}

runtime::Task<Result<AttachmentFile>> attachment_contents(MailServices& state, std::string message_id,
                                                          std::string attachment_id) {
    auto position = parse_attachment_id(attachment_id);
    if (!position) co_return Error::format("Unknown attachment id: {}", attachment_id);
    LW_CO_TRY(auto parts, co_await message_attachments(state, std::move(message_id)));
    if (*position >= parts.size()) co_return Error("The message has no such attachment");
    mail::AttachmentPart& part = parts[size_t(*position)];
    co_return AttachmentFile{mail::sanitize_filename(part.name.value_or("attachment")), std::move(part.mime_type),
                             std::move(part.contents)};
}

bool opens_as_program(std::string_view name, std::string_view mime_type, std::string_view contents) {
    const std::string_view trimmed = without_trailing_dots(name);
    for (std::string_view n : {name, trimmed}) {
        size_t dot = n.rfind('.');
        if (dot == std::string_view::npos) continue;
        std::string extension = ascii::lower(utf8::trim(n.substr(dot + 1)));
        if (!extension.empty() && (listed(kRunnableExtensions, extension) || listed(kUnixRunnableExtensions, extension)))
            return true;
    }
    std::string type = ascii::lower(ascii::trim(mime_type.substr(0, mime_type.find(';'))));
    if (listed(kRunnableTypes, type) || starts_like_program(contents)) return true;
    // The type the desktop would give the file, by its name as written and
    // as the desktop may read it, with its bytes, and by its bytes alone.
    bool name_says_nothing = true;
    for (const std::optional<std::string>& n :
         {std::optional<std::string>(std::string(name)), std::optional<std::string>(std::string(trimmed)),
          std::optional<std::string>()}) {
        if (n && n->empty()) continue;
        if (runs_or_renders(desktop_type(n, contents).c_str())) return true;
        if (n) {
            bool uncertain = true;
            (void)desktop_type(n, std::string_view(), &uncertain);
            if (!uncertain) name_says_nothing = false;
        }
    }
    // A name without a type the desktop knows leaves the bytes to decide,
    // as a browser's sniffing does.
    return name_says_nothing && starts_like_page(contents);
}

Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view name,
                                             std::string_view contents, Access access) {
    auto path = mail::unique_path(folder, name);
    if (!path.ok()) return Error::format("Could not write {}: {}", path_text(folder / std::string(name)), path.error().full());
    int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::format("Could not write {}: {}", path_text(*path), system_text(errno));
    auto written = write_fd(fd, contents, access);
    ::close(fd);
    if (!written.ok()) return Error::format("Could not write {}: {}", path_text(*path), written.error().full());
    return path;
}

Result<void> write_chosen_file(const std::filesystem::path& path, std::string_view contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::format("Could not write {}: {}", path_text(path), system_text(errno));
    auto written = write_fd(fd, contents);
    ::close(fd);
    if (!written.ok()) return Error::format("Could not write {}: {}", path_text(path), written.error().full());
    return {};
}

runtime::Task<Result<std::filesystem::path>> download_attachment(MailServices& state, std::string message_id,
                                                                 std::string attachment_id,
                                                                 std::optional<std::string> forward) {
    std::filesystem::path folder;
    if (forward) {
        LW_CO_TRY(auto id, parse_message_id(message_id));
        LW_CO_TRY(folder, forwarded_attachment_folder(state.storage, id.account, *forward));
    }
    LW_CO_TRY(AttachmentFile file, co_await attachment_contents(state, message_id, std::move(attachment_id)));
    if (!forward) folder = resolve_attachment_folder(state.storage);
    const Access access = forward ? Access::OwnerOnly : access_in(state.storage, folder);
    LW_CO_TRY_VOID(create_folder(folder, access));
    LW_CO_TRY(std::filesystem::path path, write_new_file(folder, file.name, file.contents, access));
    LW_INFO("Saved attachment {} from {} to {}", file.name, message_id, path_text(path));
    hand_out(path);
    co_return path;
}

runtime::Task<Result<std::optional<std::filesystem::path>>> save_attachment_as(AppHandle& app, MailServices& state,
                                                                               std::string message_id,
                                                                               std::string attachment_id) {
    LW_CO_TRY(AttachmentFile file, co_await attachment_contents(state, message_id, std::move(attachment_id)));
    auto path = co_await pick_save_path(app, state.storage, file.name);
    if (!path) co_return std::optional<std::filesystem::path>();
    LW_CO_TRY_VOID(write_chosen_file(*path, file.contents));
    LW_INFO("Saved attachment {} from {}", file.name, message_id);
    co_return path;
}

runtime::Task<Result<std::vector<std::filesystem::path>>> save_all_attachments(AppHandle& app, MailServices& state,
                                                                               std::string message_id) {
    LW_CO_TRY(auto parts, co_await message_attachments(state, message_id));
    auto folder = co_await pick_folder(app);
    if (!folder) co_return std::vector<std::filesystem::path>();
    co_return write_parts(parts, *folder, message_id, true, access_in(state.storage, *folder));
}

runtime::Task<Result<std::vector<std::filesystem::path>>> save_all_attachments_to_folder(MailServices& state,
                                                                                         std::string message_id) {
    LW_CO_TRY(auto parts, co_await message_attachments(state, message_id));
    std::filesystem::path folder = resolve_attachment_folder(state.storage);
    const Access access = access_in(state.storage, folder);
    LW_CO_TRY_VOID(create_folder(folder, access));
    co_return write_parts(parts, folder, message_id, false, access);
}

runtime::Task<Result<void>> open_attachment(AppHandle& app, MailServices& state, std::string message_id,
                                            std::string attachment_id) {
    LW_CO_TRY(AttachmentFile file, co_await attachment_contents(state, message_id, std::move(attachment_id)));
    if (opens_as_program(file.name, file.mime_type, file.contents))
        co_return Error::format(
            "{} is a kind of file this computer would run rather than open. Save it first if you are sure you want it.",
            file.name);
    auto cache = paths::cache_folder();
    if (!cache.ok()) co_return Error::format("Could not find anywhere to put the file: {}", cache.error().full());
    std::filesystem::path folder = *cache / "opened-attachments";
    LW_CO_TRY_VOID(create_folder(folder, Access::OwnerOnly));
    LW_CO_TRY(std::filesystem::path path, write_new_file(folder, file.name, file.contents, Access::OwnerOnly));
    LW_INFO("Opening attachment {} from {}", file.name, message_id);
    if (auto opened = app.open_path(path); !opened.ok())
        co_return Error::format("Could not open {}: {}", file.name, opened.error().full());
    co_return Result<void>();
}

}  // namespace lw::messages
