// A filter run: the user's rules applied to a batch of stored messages of
// one mailbox, and their actions carried out. The one driver for every
// stored-mail path: new mail found by an IMAP or POP3 sync (target
// incoming) and messages the user chose (target manual).
//
// A run never fails: every problem is logged and the run goes on. At most
// kExtraDataLimit messages per run have their body or raw headers loaded;
// past that, and when a load fails, rules that need that data are not
// tested on the message (so a "notContains" on a body never fires on a body
// that was never read). At most kRelayLimit forwards, redirects and
// automatic replies are sent per run.
#pragma once

#include "email/imap/session.hpp"
#include "filters/evaluate.hpp"
#include "mbox.hpp"
#include "runtime.hpp"
#include "storage/database/database.hpp"
#include "filters/front_effects.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace lw {
struct MailServices;
}

namespace lw::filters {

inline constexpr uint32_t kExtraDataLimit = 50;
inline constexpr uint32_t kRelayLimit = 25;
inline constexpr size_t kEffectLimit = 5;


// One message offered to a run.
struct FilterCandidate {
    std::optional<mbox::Location> location;  // its bytes in the mailbox's mbox file, when stored there
    std::string id;                          // "<accountId>:<path>:<uid>"
    std::string from;
    std::string to;
    std::string cc;
    std::string subject;
    std::map<std::string, std::string> headers;  // stored header values by lower-case name
    // The stored fields it was made with (every one for a message read from
    // the server): a run reads the others from the store when a rule or an
    // action needs them.
    storage::FilterColumns columns = storage::FilterColumns::all();
};

// Puts the record's `columns` into the candidate, as candidate_from_record
// makes them (the record's texts taken), and counts them as read.
void add_record_fields(FilterCandidate& candidate, storage::MessageRecord&& record,
                       const storage::FilterColumns& columns);

// The stored fields the conditions of the rules marked for `target` test
// (with the location where a rule needs the body or raw headers).
storage::FilterColumns condition_columns(const std::vector<Filter>& filters, FilterTarget target);

// What a run reports to its caller.
struct FilterOutcome {
    std::vector<FilterEffect> effects;  // at most kEffectLimit, in the order asked
    std::set<std::string> relocated;    // left their mailbox or were marked deleted
    std::set<std::string> notified;     // a "notify" action ran for them
    std::set<std::string> affected;     // the rules chose at least one action for them
    bool truncated = false;             // stopped loading bodies or raw headers at the limit
    bool relay_capped = false;          // stopped forwarding and replying at the limit
};

// The server side of a run: an IMAP session with the candidates' mailbox
// selected (borrowed for the run), or the mbox file of a POP3 account's
// mailbox (the server is never touched). Errors come back as results.
class FilterBackend {
public:
    static FilterBackend imap(email::imap::ImapSession& session) { return FilterBackend(&session); }
    static FilterBackend pop(std::filesystem::path mbox_file) { return FilterBackend(std::move(mbox_file)); }

    bool is_pop() const { return std::holds_alternative<std::filesystem::path>(side_); }

    runtime::Task<Result<void>> set_flags(uint32_t uid, std::vector<std::string> flags, bool add);
    // Where the copy went (COPYUID), when the server says.
    runtime::Task<Result<std::optional<email::imap::CopyUid>>> move_message(uint32_t uid, std::string target);
    runtime::Task<Result<std::optional<email::imap::CopyUid>>> copy_message(uint32_t uid, std::string target);
    runtime::Task<Result<std::string>> fetch_message(uint32_t uid, std::optional<mbox::Location> location);
    runtime::Task<Result<std::string>> fetch_raw_headers(uint32_t uid, std::optional<mbox::Location> location);

private:
    explicit FilterBackend(email::imap::ImapSession* session) : side_(session) {}
    explicit FilterBackend(std::filesystem::path file) : side_(std::move(file)) {}
    std::variant<email::imap::ImapSession*, std::filesystem::path> side_;
};

// Which extra data the rules' conditions need: (body, raw headers). A
// condition on a header the store keeps needs no raw headers.
struct DataNeeds {
    bool body = false;
    bool raw_headers = false;
};

// The rules of one run, made ready once for all its candidates: which
// actions they choose for each candidate, as evaluate_where does. Each
// field a condition names is lower-cased at most once per candidate, and
// each value once per run. One candidate at a time: it keeps the lowered
// texts of the last one.
class RunRules {
public:
    // What the run loaded of one message beyond its stored fields. A rule
    // that needs data that was not loaded is not tested on the message.
    struct Loaded {
        const std::string* body = nullptr;
        // Stands for the candidate's headers when given.
        const std::map<std::string, std::string>* headers = nullptr;
    };

    RunRules(std::vector<Filter> rules, FilterTarget target);

    bool empty() const { return rules_.empty(); }
    const DataNeeds& needs() const { return needs_; }
    // The stored fields the conditions test.
    const storage::FilterColumns& columns() const { return columns_; }
    std::vector<FilterAction> actions(const FilterCandidate& candidate, const Loaded& loaded);

private:
    enum class Op : uint8_t { Equals, Contains, StartsWith, EndsWith, NotContains, Never };
    enum class Source : uint8_t { From, To, Cc, Subject, Body, Header };
    struct Slot {
        Source source;
        std::string header;  // the name looked up, for Source::Header
    };
    struct Condition {
        size_t slot;
        Op op;
        std::string value;  // lower-cased
    };
    struct Rule {
        size_t filter;  // in filters_
        bool any;
        DataNeeds needs;
        std::vector<Condition> conditions;
    };

    bool holds(const Condition& condition, const FilterCandidate& candidate, const Loaded& loaded);
    // Points each header slot at the candidate's value, or at nothing.
    void find_headers(const std::map<std::string, std::string>& headers);

    std::vector<Filter> filters_;
    std::vector<Rule> rules_;  // those that take part, in list order
    std::vector<Slot> slots_;
    DataNeeds needs_;
    storage::FilterColumns columns_;
    // The lowered text of each slot for the candidate at hand (the field
    // itself when lower-casing leaves it as it is, else the slot's buffer),
    // valid where its mark is that candidate's number.
    std::vector<std::string_view> lowered_;
    std::vector<std::string> buffers_;
    std::vector<uint64_t> lowered_for_;
    uint64_t candidate_ = 0;
    // The header slots by name, and the value each found in the candidate
    // at hand: one walk over its headers instead of a lookup per slot.
    std::vector<std::pair<std::string, size_t>> header_slots_;
    std::vector<const std::string*> header_values_;
};

// Whether some rule is marked for `target`: without one, a run does
// nothing, and its caller need not build the candidates.
bool has_rules_for(MailServices& state, FilterTarget target);

// Runs the rules marked for `target` over the candidates, in order.
runtime::Task<FilterOutcome> run_filters_over(MailServices& state, std::string account_id, std::string mailbox_path,
                                              std::optional<std::string> trash_path,
                                              const std::vector<FilterCandidate>& candidates, FilterBackend& backend,
                                              FilterTarget target);

// What the program itself put into one mailbox (a filter run's move or
// copy, the user's move, delete to the Trash or restore), as the mailbox's
// next pass meets it among its new messages: the incoming filters pass it
// over, so that a message is filtered once, where it arrived (a rule that
// moves and then labels gives no label; a "delete" that moved a message to
// the Trash does not delete it there; two rules that move a message back
// and forth move it once; a forward is not sent again when the user files
// the message away).
class FilteredArrivals {
public:
    // The records of the mailbox, read before its new headers are fetched,
    // so that every message they name is among them. A record of another
    // UIDVALIDITY is matched by Message-ID only. None when unreadable.
    static FilteredArrivals read(storage::Database& database, std::string mailbox_id,
                                 std::optional<uint32_t> uid_validity);
    // Adds the records made since the read (a message the user moved while
    // the pass fetched), so that the pass passes them over too if it met
    // their messages; those it does not meet stay for the next pass.
    void catch_up(storage::Database& database);
    // The record of this new message, if it is one of them: by the UID its
    // copy got, else by its Message-ID and (where both are known) its size.
    // Each record stands for one message. Valid until the next catch_up.
    const storage::FilteredArrival* take(int64_t uid, const std::optional<std::string>& message_id,
                                         std::optional<int64_t> size = std::nullopt);
    // Drops the records read, and those caught up with that were taken,
    // once the pass has met every new message.
    void forget(storage::Database& database) const;
    bool empty() const { return records_.empty(); }

private:
    std::string mailbox_id_;
    std::optional<uint32_t> uid_validity_;
    std::vector<storage::FilteredArrival> records_;
    std::vector<bool> taken_;
    // The last rowid of the first read (every record up to it is dropped
    // once served), and the last of all records held.
    int64_t read_through_ = 0;
    int64_t held_through_ = 0;
};

// Records that the program put a message into `mailbox_id`: by the UID the
// server gave the copy (`copied`, when it said so for exactly one message),
// else by its Message-ID and size. Nothing is recorded when neither UID nor
// Message-ID is known; the message is then taken for an arrival.
Result<void> record_arrival(storage::Database& database, std::string mailbox_id,
                            const std::optional<email::imap::CopyUid>& copied,
                            const std::optional<std::string>& message_id, std::optional<int64_t> size, bool new_mail);

// A Message-ID as the arrivals compare it: white space and one pair of
// angle brackets taken off; nothing when that leaves nothing.
std::optional<std::string> arrival_message_id(std::string_view value);

// What the rules need of every message, taken together.
DataNeeds data_needs(const std::vector<Filter>& filters);

// A raw header block as a map from lower-case name to decoded value;
// continuation lines are joined with one space, repeated headers too, and
// the first blank line ends the block.
std::map<std::string, std::string> parse_raw_headers(std::string_view bytes);

// The leading header part of a whole message (through the line break that
// ends its last header line), or all of it when it has no blank line.
std::string_view header_part(std::string_view message);

// Inserts a stored header value (untrimmed) when it is present and not blank.
void known_headers_of(std::map<std::string, std::string>& map, std::string_view name,
                      const std::optional<std::string>& value);

}  // namespace lw::filters
