/*
 * Keeps the unfinished work of an accepted message on disk as a pair of files named after one id.
 * record_accepted marks the id as in flight and writes the pair, save rewrites the JSON as steps
 * get done, and settle releases the id, after which load_all hands the record out if its JSON is
 * still there. The set of in-flight ids is shared by these functions and lives in memory, so it
 * knows nothing of records left by an earlier process.
 */
#include "messages/sent_copies.hpp"

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "files.hpp"
#include "json_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace lw::messages::sent_copies {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::messages";

std::filesystem::path folder_of(const std::filesystem::path& data_folder) { return data_folder / kFolderName; }
std::filesystem::path record_file(const std::filesystem::path& data_folder, std::string_view id) {
    return folder_of(data_folder) / fmt::format("{}.json", id);
}
std::filesystem::path message_file(const std::filesystem::path& data_folder, std::string_view id) {
    return folder_of(data_folder) / fmt::format("{}.eml", id);
}

// Holds the ids between record_accepted and settle. It is reached through lock(), since one thread
// may list the folder while another is recording a send.
Guarded<std::set<std::string>>& flying() {
    static Guarded<std::set<std::string>> ids;
    return ids;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Result<std::string> text_at(const Json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return Error::format("`{}` is not a string", key);
    return it->get<std::string>();
}

// A missing key and a null both give no value, but a wrong type such as 7 is an error, so
// from_json rejects the record instead of quietly losing the link to a source message.
Result<std::optional<std::string>> optional_at(const Json& value, const char* key) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return Error::format("`{}` is neither a string nor null", key);
    return std::optional<std::string>(it->get<std::string>());
}

// Only a JSON true counts. A missing key, a null or the text "true" reads as false, which leaves
// the step pending rather than skipped.
bool flag_at(const Json& value, const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The first call makes the id and later calls return the same string. Initialisation of a local
// static is thread-safe, so concurrent first calls agree on one value.
const std::string& this_run() {
    static const std::string run = new_uuid_v4();
    return run;
}

// Starts from an empty draft and copies fields in, so a field added to DraftInput stays out of
// records until it is named here, in to_json and in from_json.
DraftInput kept_draft_fields(const DraftInput& draft) {
    DraftInput kept;
    kept.id = draft.id;
    kept.account_id = draft.account_id;
    kept.reply_to_message_id = draft.reply_to_message_id;
    kept.forward_message_id = draft.forward_message_id;
    kept.redirect_message_id = draft.redirect_message_id;
    return kept;
}

// The keys must match those from_json reads. Absent ids are written as null, which optional_at
// turns back into no value.
Json to_json(const SentRecord& r) {
    Json out = Json::object();
    out["id"] = r.id;
    out["run"] = r.run;
    out["accountId"] = r.account_id;
    out["acceptedAt"] = r.accepted_at;
    out["outboxEntry"] = optional_json(r.outbox_entry);
    out["draftId"] = optional_json(r.draft.id);
    out["replyToMessageId"] = optional_json(r.draft.reply_to_message_id);
    out["forwardMessageId"] = optional_json(r.draft.forward_message_id);
    out["redirectMessageId"] = optional_json(r.draft.redirect_message_id);
    out["copyTargets"] = r.copy_targets;
    out["sentCopyFiled"] = r.sent_copy_filed;
    out["copiesFiled"] = r.copies_filed;
    out["sourceMarked"] = r.source_marked;
    out["attempts"] = r.attempts;
    return out;
}

Result<SentRecord> from_json(const Json& value) {
    if (!value.is_object()) return Error("a sent record is not an object");
    SentRecord r;
    LW_TRY(r.id, text_at(value, "id"));
    LW_TRY(r.run, text_at(value, "run"));
    LW_TRY(r.account_id, text_at(value, "accountId"));
    LW_TRY(r.accepted_at, text_at(value, "acceptedAt"));
    LW_TRY(r.outbox_entry, optional_at(value, "outboxEntry"));
    LW_TRY(r.draft.id, optional_at(value, "draftId"));
    LW_TRY(r.draft.reply_to_message_id, optional_at(value, "replyToMessageId"));
    LW_TRY(r.draft.forward_message_id, optional_at(value, "forwardMessageId"));
    LW_TRY(r.draft.redirect_message_id, optional_at(value, "redirectMessageId"));
    // The JSON holds the account id once, so the draft's own copy is filled from it.
    r.draft.account_id = r.account_id;
    if (auto it = value.find("copyTargets"); it != value.end() && it->is_array())
        for (const Json& target : *it)
            if (target.is_string()) r.copy_targets.push_back(target.get<std::string>());
    r.sent_copy_filed = flag_at(value, "sentCopyFiled");
    r.copies_filed = flag_at(value, "copiesFiled");
    r.source_marked = flag_at(value, "sourceMarked");
    // The cap is applied in 64 bits, before the narrowing: 4294967296 becomes 30, where a bare
    // cast to uint32_t would give 0 and start the count afresh.
    if (auto it = value.find("attempts"); it != value.end() && it->is_number_unsigned())
        r.attempts = uint32_t(std::min<uint64_t>(it->get<uint64_t>(), kMostAttempts));
    return r;
}

// On success the id is still in flight, and the caller has to settle it; until then load_all
// passes over both files. On failure nothing is left for the caller to settle.
Result<SentRecord> record_accepted(const std::filesystem::path& data_folder, std::string account_id,
                                   std::string_view message, std::vector<std::string> copy_targets,
                                   const DraftInput& draft, std::optional<std::string> outbox_entry) {
    SentRecord r;
    r.id = new_uuid_v4();
    r.run = this_run();
    r.account_id = std::move(account_id);
    r.accepted_at = time::rfc3339_exact(time::now());
    r.outbox_entry = std::move(outbox_entry);
    r.draft = kept_draft_fields(draft);
    r.copy_targets = std::move(copy_targets);
    // In flight before its first file exists: a pass that lists the folder
    // meanwhile neither finishes it nor takes its bytes for a stray file.
    if (auto ids = flying().lock(); ids.ok()) (*ids)->insert(r.id);
    // A process killed between the two writes leaves bytes without a record, which load_all clears
    // away. The other order could leave a record whose bytes were never written.
    auto written = files::write_atomic(message_file(data_folder, r.id), message);
    if (written.ok()) written = save(data_folder, r);
    if (!written.ok()) {
        // The files go before the id is settled, so that a pass listing the folder meanwhile does
        // not pick up a half-made record.
        remove(data_folder, r);
        settle(r.id);
        return written.error();
    }
    return r;
}

Result<void> save(const std::filesystem::path& data_folder, const SentRecord& record) {
    // The JSON is replaced before the bytes are deleted, and a failed write returns here with the
    // bytes still in place. A record on disk that still has work left therefore keeps the message
    // it needs.
    LW_TRY_VOID(files::write_atomic(record_file(data_folder, record.id), json_text(to_json(record), 2)));
    if (!record.work_left()) {
        std::error_code ec;
        std::filesystem::remove(message_file(data_folder, record.id), ec);
    }
    return {};
}

void remove(const std::filesystem::path& data_folder, const SentRecord& record) {
    std::error_code ec;
    // The record first: bytes without one are a stray file, never work.
    std::filesystem::remove(record_file(data_folder, record.id), ec);
    std::filesystem::remove(message_file(data_folder, record.id), ec);
    files::sync_folder(folder_of(data_folder));
}

// Call it while the record has work left; after save has seen the last step done, the file is gone
// and the read fails.
Result<std::string> message_of(const std::filesystem::path& data_folder, const SentRecord& record) {
    return files::read_file(message_file(data_folder, record.id));
}

std::vector<SentRecord> load_all(const std::filesystem::path& data_folder) {
    std::vector<SentRecord> out;
    const auto folder = folder_of(data_folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return out;
    std::set<std::string> recorded;
    // Message files are judged after the loop, because a directory is listed in no fixed order and
    // "x.eml" may turn up before "x.json".
    std::vector<std::filesystem::path> messages;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const auto path = item.path();
        const std::string stem = path.stem().string();
        if (in_flight(stem)) continue;
        if (path.extension() == ".eml") {
            messages.push_back(path);
            continue;
        }
        if (path.extension() != ".json") continue;
        auto text = files::read_file(path);
        // With exceptions off, bad JSON gives a discarded value. A file that could not be read
        // becomes a null, which from_json refuses as not an object.
        Json parsed = text.ok() ? Json::parse(*text, nullptr, false) : Json();
        auto record = parsed.is_discarded() ? Result<SentRecord>(Error("it is not JSON")) : from_json(parsed);
        // The id must equal the file's stem because save and remove build their paths from the id:
        // a record "a" found in "b.json" would otherwise rewrite or delete the files of "a".
        if (!record.ok() || record->id != stem) {
            LW_WARN("A record of a sent message could not be read and is left as it is: {}: {}", path.string(),
                    record.ok() ? "its id is not its name" : record.error().full());
            // Counting the unreadable record as present spares its message file from the clean-up
            // below.
            recorded.insert(stem);
            continue;
        }
        recorded.insert(stem);
        out.push_back(std::move(*record));
    }
    for (const auto& path : messages)
        if (!recorded.contains(path.stem().string())) std::filesystem::remove(path, ec);
    std::sort(out.begin(), out.end(),
              [](const SentRecord& a, const SentRecord& b) { return a.accepted_at < b.accepted_at; });
    return out;
}

bool in_flight(const std::string& id) {
    auto ids = flying().lock();
    return ids.ok() && (*ids)->contains(id);
}

// Settling an id that is not in the set does nothing.
void settle(const std::string& id) {
    if (auto ids = flying().lock(); ids.ok()) (*ids)->erase(id);
}

}  // namespace lw::messages::sent_copies
