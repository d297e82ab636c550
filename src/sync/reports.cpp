/*
 * Turns a running sync's state into window events, a saved mailbox list and short log texts. Every
 * sync-progress value is built by one helper, so the JSON form and the emitted events share the
 * same clamping and field order. The mailbox list makes a round trip through mailboxes.json:
 * keep_saved_uids reads the old file to fill gaps in a fresh list, and save_mailbox_list then
 * compares the new text with that file and may replace it. The filling therefore has to come
 * before the saving. Nothing is held in memory between calls.
 */
#include "sync/reports.hpp"
#include "json_text.hpp"

#include "base/ascii.hpp"
#include "desktop/badge.hpp"
#include "files.hpp"
#include "mailboxes/list.hpp"
#include "storage/config/record_form.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>

namespace lw::sync {
namespace {

// Caps instead of casting straight away: 4294967296 becomes 4294967295, where a bare cast would
// wrap to 0.
uint32_t clamp_u32(uint64_t n) {
    return uint32_t(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// A missing number is written as null, so the key is present in every entry.
Json optional_number(const std::optional<uint32_t>& n) { return n ? Json(*n) : Json(nullptr); }

SyncProgress progress_of(std::string_view account_id, std::string_view mailbox, uint64_t done, uint32_t total,
                         std::string_view phase, bool finished) {
    // The last member, `failed`, starts empty, and its record form then leaves the key out; only
    // report_finished sets it.
    return {std::string(account_id), std::string(mailbox), clamp_u32(done), total, std::string(phase), finished, {}};
}

}  // namespace

Json progress_json(std::string_view account_id, std::string_view mailbox, uint64_t done, uint32_t total,
                   std::string_view phase, bool finished) {
    return storage::config::json_with_nulls(progress_of(account_id, mailbox, done, total, phase, finished));
}

void report_progress(AppHandle& app, std::string_view account_id, std::string_view mailbox, uint64_t done,
                     uint32_t total, std::string_view phase) {
    emit_event(app, kSyncProgress, progress_of(account_id, mailbox, done, total, phase, false));
}

void report_finished(AppHandle& app, std::string_view account_id, bool failed) {
    SyncProgress closing = progress_of(account_id, "", 0, 0, "headers", true);
    // Set for a success too: false is still a value, so the key is sent, while an empty optional
    // would be omitted.
    closing.failed = failed;
    emit_event(app, kSyncProgress, closing);
}

void report_counts(AppHandle& app, std::string_view account_id, std::string_view mailbox_id, uint32_t total,
                   uint32_t unread) {
    emit_event(app, kMailboxCounts, MailboxCounts{std::string(account_id), std::string(mailbox_id), total, unread});
    // The launcher badge follows the counts, also when the event went nowhere.
    desktop::refresh_badge(app);
}

void report_mailboxes_updated(AppHandle& app, std::string_view account_id) {
    emit_event(app, mailboxes::kMailboxesUpdated, std::string(account_id));
}

// The text has to come out the same for the same list, since save_mailbox_list compares it byte
// for byte; a change to keys or indentation makes each saved file differ once.
std::string mailbox_list_json(const std::vector<email::types::Mailbox>& mailboxes) {
    Json list = Json::array();
    for (const auto& m : mailboxes) {
        Json entry = Json::object();
        entry["accountId"] = m.account_id;
        entry["delimiter"] = m.delimiter ? Json(*m.delimiter) : Json(nullptr);
        entry["id"] = m.id;
        entry["localPath"] = m.local_path;
        entry["name"] = m.name;
        entry["path"] = m.path;
        // The server's special-use attribute: what the resolved Trash and
        // the other special folders go by first after the user's choice.
        if (!m.special_use.empty()) entry["specialUse"] = m.special_use;
        entry["totalMessages"] = m.total_messages;
        entry["type"] = ascii::lower(email::types::mailbox_type_name(m.type));
        entry["uidNext"] = optional_number(m.uid_next);
        entry["uidValidity"] = optional_number(m.uid_validity);
        entry["unreadMessages"] = m.unread_messages;
        list.push_back(std::move(entry));
    }
    return json_text(list, 2);
}

Result<void> save_mailbox_list(const storage::StorageManager& storage, std::string_view account_id,
                               const std::vector<email::types::Mailbox>& mailboxes) {
    const auto path = storage.account_dir(account_id) / "mailboxes.json";
    // A file that can't be read counts as changed, so the first save of an account goes on to the
    // write.
    std::string text = mailbox_list_json(mailboxes);
    // An unchanged list is not written again: every write is synced to disk.
    if (auto old = files::read_file(path); old.ok() && *old == text) return {};
    return files::write_atomic(path, text);
}

std::map<std::string, std::pair<uint32_t, uint32_t>> previous_counts(const storage::StorageManager& storage,
                                                                    std::string_view account_id) {
    std::map<std::string, std::pair<uint32_t, uint32_t>> out;
    auto listed = mailboxes::load_mailboxes(storage, account_id);
    if (!listed.ok()) return out;
    // Should an id occur twice, the later entry's counts win.
    for (const mailboxes::Mailbox& m : *listed) out[m.id] = {m.total_messages, m.unread_messages};
    return out;
}

void keep_saved_uids(const storage::StorageManager& storage, std::string_view account_id,
                     std::vector<email::types::Mailbox>& mailboxes) {
    auto text = files::read_file(storage.account_dir(account_id) / "mailboxes.json");
    if (!text.ok()) return;
    // With exceptions off, malformed text gives a discarded value, which is not an array, so the
    // list is left as it was.
    Json saved = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!saved.is_array()) return;
    auto number = [](const Json& entry, const char* key) -> std::optional<uint32_t> {
        auto it = entry.find(key);
        // Null, negative, fractional and too large numbers all count as absent; 4294967296 is
        // refused here, not cut down to 0.
        if (it == entry.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
        return uint32_t(it->get<uint64_t>());
    };
    std::map<std::string, std::pair<std::optional<uint32_t>, std::optional<uint32_t>>> uids;
    for (const Json& entry : saved) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) continue;
        uids[id->get<std::string>()] = {number(entry, "uidValidity"), number(entry, "uidNext")};
    }
    for (auto& m : mailboxes) {
        auto it = uids.find(m.id);
        if (it == uids.end()) continue;
        // Only gaps are filled, each of the two on its own; a number the mailbox already has is
        // kept.
        if (!m.uid_validity) m.uid_validity = it->second.first;
        if (!m.uid_next) m.uid_next = it->second.second;
    }
}

std::string brief(std::string_view text) {
    constexpr size_t kLimit = 400;
    if (text.size() < kLimit) return std::string(text);
    // Looks at the first byte left out: if a three-byte character starts at 399, byte 400 is a
    // continuation byte and the cut moves back to 399. With exactly 400 bytes there is no such
    // byte, so the cut stays. The mark adds 16 bytes, giving at most 416.
    size_t cut = kLimit;
    // Back off to the start of a UTF-8 character.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + " \u2026 (truncated)";
}

std::string brief(const Error& error) { return brief(error.full()); }

}  // namespace lw::sync
