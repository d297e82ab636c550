#include "import/late_copies.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "files.hpp"
#include "import/mailbox_import.hpp"
#include "json_text.hpp"
#include "logging.hpp"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

namespace lw::mailbox_import {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::import";

using email::imap::ImapSession;

// How many messages without a Message-ID are fetched at once to digest.
constexpr size_t kDigestBatch = 50;

std::string sha256_hex(std::string_view text, size_t bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size && i < bytes; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

nlohmann::json watch_json(const LateCopyWatch& watch) {
    nlohmann::json keys = nlohmann::json::object();
    for (const auto& [digest, copies] : watch.keys)
        keys[digest] = {{"allowed", copies.allowed}, {"held", copies.held}, {"pending", copies.pending}};
    return {{"mailbox", watch.mailbox},
            {"uidValidity", watch.uid_validity},
            {"seenUpTo", watch.seen_up_to},
            {"until", watch.until},
            {"keys", std::move(keys)}};
}

std::optional<LateCopyWatch> read_watch(const std::filesystem::path& file) {
    auto text = files::read_file(file);
    if (!text.ok()) return std::nullopt;
    const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    try {
        LateCopyWatch watch;
        watch.mailbox = record.at("mailbox").get<std::string>();
        watch.uid_validity = record.at("uidValidity").get<uint32_t>();
        watch.seen_up_to = record.at("seenUpTo").get<uint32_t>();
        watch.until = record.at("until").get<int64_t>();
        for (const auto& [digest, copies] : record.at("keys").items())
            watch.keys[digest] = {copies.at("allowed").get<uint32_t>(), copies.at("held").get<uint32_t>(),
                                  copies.at("pending").get<uint32_t>()};
        return watch;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void end_watch(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::remove(file, ec)) files::sync_folder(file.parent_path());
}

// What arrived in a watched mailbox past its last look (selected for this).
struct Arrivals {
    bool selected = false;  // false: the mailbox cannot be selected
    uint32_t uid_validity = 0;
    std::optional<uint32_t> uid_next;
    std::vector<std::pair<uint32_t, std::string>> messages;  // (UID, key_digest) in UID order
};

runtime::Task<Result<Arrivals>> arrivals_since(ImapSession& session, const LateCopyWatch& watch) {
    Arrivals out;
    auto selected = co_await session.select_mailbox(watch.mailbox);
    if (!selected.ok()) {
        if (session.broken()) co_return std::move(selected).error();
        co_return out;
    }
    out.selected = true;
    out.uid_validity = selected->uid_validity.value_or(0);
    out.uid_next = selected->uid_next;
    if (selected->exists == 0 || out.uid_validity != watch.uid_validity) co_return out;
    if (out.uid_next && *out.uid_next <= watch.seen_up_to + 1) co_return out;
    const bool digests = std::any_of(watch.keys.begin(), watch.keys.end(),
                                     [](const auto& entry) { return entry.first.starts_with('d'); });
    std::vector<uint32_t> without;
    std::function<void(uint32_t, std::string)> by_id = [&](uint32_t uid, std::string id) {
        if (!id.empty())
            out.messages.emplace_back(uid, key_digest(message_key_of_id(normalized_message_id(id))));
        else if (digests)
            without.push_back(uid);
    };
    LW_CO_TRY_VOID(co_await session.each_message_id(std::move(by_id), watch.seen_up_to + 1));
    for (size_t at = 0; at < without.size(); at += kDigestBatch) {
        const auto from = without.begin() + std::ptrdiff_t(at);
        const auto to = without.begin() + std::ptrdiff_t(std::min(without.size(), at + kDigestBatch));
        std::function<void(uint32_t, email::imap::HeldBytes&&)> by_bytes = [&](uint32_t uid,
                                                                                email::imap::HeldBytes&& raw) {
            out.messages.emplace_back(uid, key_digest(message_key_of_digest(message_digest(raw.bytes))));
        };
        LW_CO_TRY_VOID(co_await session.fetch_messages(fmt::format("{}", fmt::join(from, to, ",")), std::move(by_bytes)));
    }
    std::sort(out.messages.begin(), out.messages.end());
    co_return out;
}

// One watch's look; the record is rewritten, or removed once it is done.
runtime::Task<void> look_once(ImapSession& session, const std::filesystem::path& file, LateCopyWatch watch,
                              int64_t now) {
    const bool last_look = now >= watch.until;
    auto arrived = co_await arrivals_since(session, watch);
    if (!arrived.ok()) {
        LW_WARN("Could not look for late copies of an import in {}: {}", watch.mailbox,
                logging::redact_protocol_error(arrived.error()));
        co_return;
    }
    if (!arrived->selected) {
        // Gone, or not there for now: the next sync looks again while the
        // watch lasts.
        if (last_look) end_watch(file);
        co_return;
    }
    if (arrived->uid_validity != watch.uid_validity) {
        LW_INFO("{} was renumbered since it was imported into; its watch for late copies ends", watch.mailbox);
        end_watch(file);
        co_return;
    }
    const LateCopyWatch before = watch;
    const std::vector<uint32_t> doomed = take_arrivals(watch, arrived->messages);
    if (arrived->uid_next) watch.seen_up_to = std::max(watch.seen_up_to, *arrived->uid_next - 1);
    uint32_t removed = 0;
    for (uint32_t uid : doomed) {
        auto deleted = co_await session.delete_message(uid);
        if (!deleted.ok()) {
            // The record stays as it was: the next sync looks again.
            LW_WARN("Could not remove a late copy of an imported message from {}: {}", watch.mailbox,
                    logging::redact_protocol_error(deleted.error()));
            co_return;
        }
        ++removed;
    }
    if (removed > 0)
        LW_WARN("{} message(s) that an interrupted import had sent reached {} after it was imported again; the later "
                "copies were removed",
                removed, watch.mailbox);
    if (last_look || watch.keys.empty()) {
        end_watch(file);
        co_return;
    }
    if (watch == before) co_return;
    if (auto written = files::write_atomic(file, json_text(watch_json(watch), 2)); !written.ok())
        LW_WARN("Could not update the watch for late copies in {}: {}", watch.mailbox, written.error().full());
}

}  // namespace

std::filesystem::path records_folder(const std::filesystem::path& account_dir) { return account_dir / "imports"; }

std::string key_digest(std::string_view key) {
    return (key.starts_with("digest:") ? "d" : "i") + sha256_hex(key, 16);
}

UploadJournal::UploadJournal(const std::filesystem::path& account_dir, std::string_view mailbox)
    : file_(records_folder(account_dir) / (sha256_hex(mailbox, 16) + ".sent")) {}

std::unordered_map<std::string, uint32_t> UploadJournal::left_behind() const {
    std::unordered_map<std::string, int64_t> balance;
    auto text = files::read_file(file_);
    if (!text.ok()) return {};
    std::string_view rest = *text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // A line cut short by a kill says nothing.
        if (end == std::string_view::npos) break;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.size() < 2) continue;
        if (line.front() == '+') ++balance[std::string(line.substr(1))];
        if (line.front() == '-') --balance[std::string(line.substr(1))];
    }
    std::unordered_map<std::string, uint32_t> out;
    for (const auto& [digest, sent] : balance)
        if (sent > 0) out.emplace(digest, uint32_t(sent));
    return out;
}

void UploadJournal::sending(std::span<const std::string> digests) const { append("+", digests); }

void UploadJournal::answered(std::span<const std::string> digests) const { append("-", digests); }

void UploadJournal::append(std::string_view mark, std::span<const std::string> digests) const {
    if (digests.empty()) return;
    std::string lines;
    for (const std::string& digest : digests) lines.append(mark).append(digest).append("\n");
    Result<void> written = ok();
    if (!fd_.valid()) {
        written = files::make_private_folder(file_.parent_path());
        if (written.ok()) {
            fd_ = files::Fd(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (!fd_.valid()) written = Error(std::strerror(errno));
        }
    }
    if (written.ok()) written = files::write_all(fd_.get(), lines);
    if (!written.ok())
        LW_WARN("Could not note the uploads under way in {}: {}", file_.string(), written.error().full());
}

void UploadJournal::clear() const {
    (void)fd_.close();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

std::vector<uint32_t> take_arrivals(LateCopyWatch& watch, std::span<const std::pair<uint32_t, std::string>> arrived) {
    std::vector<uint32_t> doomed;
    for (const auto& [uid, digest] : arrived) {
        watch.seen_up_to = std::max(watch.seen_up_to, uid);
        auto it = watch.keys.find(digest);
        if (it == watch.keys.end()) continue;
        LateCopyWatch::Copies& copies = it->second;
        if (copies.held < copies.allowed)
            ++copies.held;
        else
            doomed.push_back(uid);
        if (copies.pending <= 1)
            watch.keys.erase(it);
        else
            --copies.pending;
    }
    return doomed;
}

Result<void> start_watch(const std::filesystem::path& account_dir, const LateCopyWatch& watch) {
    const auto file = records_folder(account_dir) / (new_uuid_v4() + ".json");
    return files::write_atomic(file, json_text(watch_json(watch), 2));
}

runtime::Task<void> remove_late_copies(ImapSession& session, std::filesystem::path account_dir) {
    const auto folder = records_folder(account_dir);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) co_return;
    std::vector<std::filesystem::path> watches;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (item.path().extension() == ".json" && !name.starts_with('.')) watches.push_back(item.path());
    }
    std::sort(watches.begin(), watches.end());
    const int64_t now = time::unix_seconds(time::now());
    for (const auto& file : watches) {
        std::optional<LateCopyWatch> watch = read_watch(file);
        if (!watch) {
            LW_WARN("{} is no watch for late copies of an import; it is removed", file.string());
            end_watch(file);
            continue;
        }
        co_await look_once(session, file, std::move(*watch), now);
        // The sync makes a new connection.
        if (session.broken()) co_return;
    }
}

}  // namespace lw::mailbox_import
