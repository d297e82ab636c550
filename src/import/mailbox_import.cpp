#include "import/mailbox_import.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/session.hpp"
#include "files.hpp"
#include "logging.hpp"
#include "mbox_reader.hpp"
#include "pst.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace lw::mailbox_import {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::import";

using email::imap::ImapSession;

// How much of a file without separator lines is looked at to tell a saved
// message from anything else.
constexpr size_t kSniffBytes = 64 * 1024;

// The first `limit` bytes of the file (all of a shorter one).
Result<std::string> read_head(const std::filesystem::path& file, const std::string& path, size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Error::format("Could not open {}: {}", path, std::strerror(errno));
    std::string head(limit, '\0');
    in.read(head.data(), std::streamsize(limit));
    if (in.bad()) return Error::format("Could not read {}", path);
    head.resize(size_t(in.gcount()));
    return head;
}

runtime::Task<Result<ImportResult>> import_mbox(ImapSession& session, std::string mailbox, std::filesystem::path file,
                                                std::string file_path) {
    ImportResult result;
    LW_CO_TRY(auto reader, mbox::MboxReader::open(file));
    for (;;) {
        auto item = reader.next();
        if (!item.ok()) {
            LW_WARN("Stopped reading {}: {}", file_path, item.error().full());
            result.fail(fmt::format("Could not read message: {}", item.error().full()));
            co_return result;
        }
        if (!*item) break;
        if ((*item)->bytes.empty()) continue;
        co_await append_imported(session, mailbox, std::move((*item)->bytes), result);
    }
    if (reader.found_separator()) co_return result;

    // No separator line anywhere: a single saved message (an .eml file) is
    // imported as it is; a file of white space holds nothing to import.
    LW_CO_TRY(std::string head, read_head(file, file_path, kSniffBytes));
    if (head.find_first_not_of(" \t\r\n") == std::string::npos) co_return result;
    if (!mbox::looks_like_single_message(head))
        co_return Error::format("Could not import {}: it is not an mbox file (no line starts a message with "
                                "\"From \") and does not read as a single message",
                                file_path);
    auto whole = files::read_file(file);
    if (!whole.ok()) co_return whole.error().context(fmt::format("Could not read {}", file_path));
    co_await append_imported(session, std::move(mailbox), std::move(*whole), result);
    co_return result;
}

runtime::Task<Result<ImportResult>> import_pst(ImapSession& session, std::string mailbox, pst::PstReader reader) {
    ImportResult result;
    for (;;) {
        auto message = reader.next();
        if (!message.ok()) {
            LW_WARN("Stopped reading {}: {}", reader.label(), message.error().full());
            result.fail(fmt::format("Could not read message: {}", message.error().full()));
            break;
        }
        if (!*message) break;
        co_await append_imported(session, mailbox, std::move(**message), result);
    }
    LW_INFO("Read {} messages from {}", reader.converted(), reader.label());
    co_return result;
}

}  // namespace

ArchiveFormat format_of(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    if (extension.starts_with('.')) extension.erase(0, 1);
    extension = ascii::lower(extension);
    return extension == "pst" || extension == "ost" ? ArchiveFormat::Pst : ArchiveFormat::Mbox;
}

std::string_view format_name(ArchiveFormat format) { return format == ArchiveFormat::Pst ? "Pst" : "Mbox"; }

void ImportResult::fail(std::string text) {
    ++failed;
    if (errors.size() < kKeptErrors) errors.push_back(std::move(text));
}

Json ImportResult::to_json() const {
    Json out = Json::object();
    out["imported"] = imported;
    out["failed"] = failed;
    out["errors"] = errors;
    return out;
}

runtime::Task<void> append_imported(ImapSession& session, std::string mailbox, std::string message,
                                    ImportResult& result) {
    // Imported mail arrives as read; the server gives it the time of upload.
    std::vector<std::string> flags(1, "\\Seen");
    auto appended = co_await session.append(mailbox, std::move(message), std::move(flags));
    if (appended.ok()) {
        // Once the target exists it stays selected: the server then keeps
        // the mailbox open between uploads instead of opening it for every
        // APPEND (Dovecot's Maildir re-reads the whole UID list each time,
        // which makes a long import quadratic in the server's time). The
        // uploads go on the same way if it cannot be selected.
        if (++result.imported == 1) (void)co_await session.select_mailbox(std::move(mailbox));
        co_return;
    }
    LW_WARN("Failed to append an imported message: {}", logging::redact_protocol_error(appended.error()));
    result.fail(appended.error().full());
}

runtime::Task<Result<ImportResult>> import_mailbox_from_path(storage::StorageManager& storage,
                                                             std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth,
                                                             std::string account_id, std::string mailbox_path,
                                                             std::filesystem::path file) {
    // The file's name as text for messages; the name itself opens the file.
    const std::string file_path = utf8::lossy(file.string());
    const ArchiveFormat format = format_of(file);
    LW_INFO("Importing {} archive {} into {}:{}", format_name(format), file_path, account_id, mailbox_path);
    // The same refusal every command applies to a mailbox name, before any work.
    LW_CO_TRY_VOID(email::imap::mailbox_argument(mailbox_path));

    storage::config::AccountConfig account;
    {
        LW_CO_TRY(auto locked, storage.config.lock());
        auto loaded = storage.load_account(account_id);
        if (!loaded.ok()) co_return std::move(loaded).error().context("Failed to load account");
        account = std::move(*loaded);
    }
    if (!ascii::iequals(account.protocol, "imap")) co_return Error("Importing is only supported for IMAP accounts");

    // A PST store is opened and its mail folders found before connecting;
    // its messages are then converted one at a time during the upload.
    std::optional<pst::PstReader> store;
    if (format == ArchiveFormat::Pst) {
        LW_CO_TRY(auto opened, pst::PstReader::open(file));
        store.emplace(std::move(opened));
    }

    auto connected = co_await email::session::connect_imap(account, std::move(oauth));
    if (!connected.ok()) co_return Error::format("Failed to connect: {}", connected.error().full());
    ImapSession session = std::move(*connected);

    // (Not one conditional expression: g++ 12 mishandles co_await in both arms.)
    Result<ImportResult> result = ImportResult{};
    if (store)
        result = co_await import_pst(session, mailbox_path, std::move(*store));
    else
        result = co_await import_mbox(session, mailbox_path, file, file_path);
    (void)co_await ImapSession::logout(std::move(session));
    if (!result.ok()) co_return result;
    LW_INFO("Import finished: {} imported, {} failed", result->imported, result->failed);
    co_return result;
}

OpenDialogOptions import_dialog(std::optional<std::string> parent) {
    // Extensions match in any letter case, as the format is chosen.
    auto any_case = [](std::string_view extension) {
        std::string pattern = "*.";
        for (char c : extension) pattern += fmt::format("[{}{}]", c, ascii::to_upper(c));
        return pattern;
    };
    auto filter = [&](std::string name, std::initializer_list<std::string_view> extensions) {
        FileFilter f{std::move(name), {}};
        for (std::string_view e : extensions) f.patterns.push_back(any_case(e));
        return f;
    };
    OpenDialogOptions options;
    options.title = "Choose a mailbox file to import";
    options.filters = {filter("Mail archives", {"mbox", "mbx", "pst", "ost", "eml"}), filter("Unix mbox", {"mbox"}),
                       filter("MBX mailbox", {"mbx"}), filter("Outlook archive", {"pst", "ost"})};
    options.parent = std::move(parent);
    return options;
}

}  // namespace lw::mailbox_import
