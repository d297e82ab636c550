// Messages the SMTP server accepted whose after-send work (the copy in
// Sent, the copies the outgoing filters asked for, the mark on the message
// answered) is not yet known to be done. Each is recorded in the data
// folder's "sent-copies" the moment the server accepts it, before the
// outbox lets go of its entry, and its record goes once the work is done.
// A process killed in between leaves the record: the next start or outbox
// pass finishes the work from it, and no outbox entry of a message it
// names is ever sent again.
//
// A record is two files: "<id>.eml", the bytes exactly as sent, written
// first, and "<id>.json", what is left to do, whose presence makes the
// record. Once the copies are filed only the small ".json" stays, for as
// long as an outbox entry of the same draft may still be there.
#pragma once

#include "base/error.hpp"
#include "messages/draft.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages::sent_copies {

inline constexpr std::string_view kFolderName = "sent-copies";
// Passes that try a record's pending work before it is given up.
inline constexpr uint32_t kMostAttempts = 30;

struct SentRecord {
    std::string id;
    std::string run;  // the process that sent it (this_run() there)
    std::string account_id;
    std::string accepted_at;
    std::optional<std::string> outbox_entry;  // the outbox entry it was sent from
    // What the after-send steps read of the draft: its id and the ids of
    // the message it answers, forwards or redirects. Nothing else is kept.
    DraftInput draft;
    std::vector<std::string> copy_targets;
    bool sent_copy_filed = false;
    bool copies_filed = false;
    bool source_marked = false;
    uint32_t attempts = 0;

    bool work_left() const { return !sent_copy_filed || !copies_filed || !source_marked; }
    friend bool operator==(const SentRecord&, const SentRecord&) = default;
};

// This process's mark, different for every run of the program.
const std::string& this_run();

// The draft as a record keeps it: `id`, `accountId` and the three source ids.
DraftInput kept_draft_fields(const DraftInput& draft);

Json to_json(const SentRecord& record);
Result<SentRecord> from_json(const Json& value);

// Writes a new record for a message just accepted (its bytes, then what is
// left to do) and returns it; it counts as in flight (below) until settled.
Result<SentRecord> record_accepted(const std::filesystem::path& data_folder, std::string account_id,
                                   std::string_view message, std::vector<std::string> copy_targets,
                                   const DraftInput& draft, std::optional<std::string> outbox_entry);

// Writes what is left to do again; once nothing is, the message's bytes go.
Result<void> save(const std::filesystem::path& data_folder, const SentRecord& record);
// Removes both files of the record.
void remove(const std::filesystem::path& data_folder, const SentRecord& record);
// The bytes of the message, as sent.
Result<std::string> message_of(const std::filesystem::path& data_folder, const SentRecord& record);

// Every record of the folder but those in flight, oldest first. A record
// that cannot be read is logged and left where it is; message files
// without a record (a process killed while writing one) are removed.
std::vector<SentRecord> load_all(const std::filesystem::path& data_folder);

// Records whose send is still running in this process: their work is that
// send's, and nothing else touches them.
bool in_flight(const std::string& id);
void settle(const std::string& id);

}  // namespace lw::messages::sent_copies
