/*
 * Applies the user's rules to a batch of stored messages and carries out the actions they choose.
 * run_filters_over copies the rules into a RunRules, which works out once what stored fields and
 * extra data their conditions need. A candidate then gets its missing fields from the database
 * and, within a limit, its body or raw headers through the FilterBackend. RunRules::actions picks
 * the actions, and the handlers carry them out through one RunContext shared by the batch. What
 * the handlers left to be stored is written after the last candidate.
 */
#include "filters/run.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "filters/run_context.hpp"
#include "mail_services.hpp"
#include "logging.hpp"
#include "mend.hpp"
#include "messages/ids.hpp"
#include "read_message.hpp"
#include "search/index_doc.hpp"
#include "rfc2047.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lw::filters {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::filters";

// The header names whose values the store keeps with every message.
// X-Original-To is not one: the store keeps it only in place of a missing
// Delivered-To, so a rule on it reads the message's own headers.
constexpr std::string_view kStoredHeaders[] = {"list-id",     "list-unsubscribe",       "delivered-to",
                                                "return-path", "authentication-results", "message-id",
                                                "in-reply-to", "references"};

// The column of a header whose value the store keeps, by lower-case name.
bool storage::FilterColumns::* stored_header_column(std::string_view name) {
    // Must name the same headers as kStoredHeaders and the table in add_record_fields. A name
    // found there but not here would ask for no column and no raw headers either, so its value
    // would be missing from the test.
    static const std::pair<std::string_view, bool storage::FilterColumns::*> kColumns[] = {
        {"list-id", &storage::FilterColumns::list_id},
        {"list-unsubscribe", &storage::FilterColumns::list_unsubscribe},
        {"delivered-to", &storage::FilterColumns::delivered_to},
        {"return-path", &storage::FilterColumns::return_path},
        {"authentication-results", &storage::FilterColumns::auth_results},
        {"message-id", &storage::FilterColumns::message_id},
        {"in-reply-to", &storage::FilterColumns::in_reply_to},
        {"references", &storage::FilterColumns::references},
    };
    // The comparison is exact, so the caller passes a name already in lower case.
    for (const auto& [header, column] : kColumns)
        if (header == name) return column;
    return nullptr;
}

// The stored fields the actions need beyond the id: the Message-ID to
// record where a move or copy put the message, the sender and subject to
// speak, the location to fetch the message from a local mailbox to relay it.
storage::FilterColumns action_columns(const std::vector<FilterAction>& actions) {
    // The needs of all the actions add up: a "move" followed by a "speak" asks for the Message-ID,
    // the sender and the subject in one read. An action not named here asks for nothing more.
    storage::FilterColumns out;
    for (const FilterAction& action : actions) {
        const std::string& name = action.action;
        if (name == "move" || name == "copy" || name == "delete") out.message_id = true;
        else if (name == "speak") out.from = out.subject = true;
        else if (name == "forwardTo" || name == "redirectTo" || name == "replyWith") out.location = true;
    }
    return out;
}

// The five names a condition can use for something other than a header. RunRules sorts its sources
// by the same five, and the two must agree, or a rule would wait for data its conditions do not
// use.
bool is_envelope_field(std::string_view field) {
    for (std::string_view name : {"from", "to", "cc", "subject", "body"})
        if (ascii::iequals(field, name)) return true;
    return false;
}

bool needs_body(const FilterCondition& c) { return ascii::iequals(c.field, "body"); }

// True for a header the store does not keep: "X-Mailer" needs the raw headers, while "List-Id" and
// "subject" do not.
bool needs_raw_headers(const FilterCondition& c) {
    if (is_envelope_field(c.field)) return false;
    const std::string_view trimmed = utf8::trim(c.field);
    return std::none_of(std::begin(kStoredHeaders), std::end(kStoredHeaders),
                        [&](std::string_view name) { return ascii::iequals(trimmed, name); });
}

// One condition is enough to make the whole rule need the data, even in an "any" rule whose other
// conditions could be decided without it. RunRules::actions then skips that rule for a message
// whose data was not loaded.
DataNeeds needs_of(const Filter& filter) {
    DataNeeds out;
    for (const FilterCondition& c : filter.conditions) {
        out.body = out.body || needs_body(c);
        out.raw_headers = out.raw_headers || needs_raw_headers(c);
    }
    return out;
}

// The rules of the run: enabled, with a condition, marked for the target.
// None when the configuration cannot be read.
std::vector<Filter> kept_rules(MailServices& state, FilterTarget target) {
    // The rules are copied out under the configuration lock, which ends with this function. The
    // run can then wait on the server without holding it, and works to the end with the rules as
    // they were at its start.
    std::vector<Filter> out;
    auto config = state.storage.config.lock();
    if (!config.ok()) return out;
    for (const Filter& filter : config->get().config.filters)
        if (applies_to(filter, target)) out.push_back(filter);
    return out;
}

// Files the finished header under its name and empties `pending`, so a second call does nothing.
// Decoding waits until here because the continuation lines have been joined by now. Two headers of
// one name with the values "a" and "b" end as "a b".
void store_header(std::map<std::string, std::string>& map, std::optional<std::pair<std::string, std::string>>& pending) {
    if (!pending) return;
    std::string value = rfc2047::decode_header_value(pending->second);
    auto [it, inserted] = map.try_emplace(pending->first, value);
    if (!inserted) it->second += " " + value;
    pending.reset();
}

}  // namespace

// ---- the backend ----

runtime::Task<Result<void>> FilterBackend::set_flags(uint32_t uid, std::vector<std::string> flags, bool add) {
    // A POP account has no server flags to change, so this counts as done, unlike a move or copy,
    // which is refused with an error.
    if (is_pop()) co_return Result<void>();
    co_return co_await std::get<email::imap::ImapSession*>(side_)->set_flags(uid, std::move(flags), add);
}

runtime::Task<Result<std::optional<email::imap::CopyUid>>> FilterBackend::move_message(uint32_t uid,
                                                                                       std::string target) {
    if (is_pop()) co_return Error("POP accounts have a single mailbox, so there is nowhere to move to");
    co_return co_await std::get<email::imap::ImapSession*>(side_)->move_message(uid, std::move(target));
}

runtime::Task<Result<std::optional<email::imap::CopyUid>>> FilterBackend::copy_message(uint32_t uid,
                                                                                       std::string target) {
    if (is_pop()) co_return Error("POP accounts have a single mailbox, so there is nowhere to copy to");
    co_return co_await std::get<email::imap::ImapSession*>(side_)->copy_message(uid, std::move(target));
}

runtime::Task<Result<std::string>> FilterBackend::fetch_message(uint32_t uid, std::optional<mbox::Location> location) {
    if (!is_pop()) co_return co_await std::get<email::imap::ImapSession*>(side_)->fetch_message(uid);
    // A POP message is read from the mbox file, which takes its place and length there. This is
    // why conditions and actions that need the message ask for the location column.
    if (!location) co_return Error("the message is not in local storage");
    const auto& file = std::get<std::filesystem::path>(side_);
    // The file is read off the async thread. The lambda may capture by reference because this
    // coroutine's frame, which holds `location`, stays alive while it waits.
    co_return co_await runtime::spawn_blocking([&] { return mbox::read_message_at(file, *location); });
}

runtime::Task<Result<std::string>> FilterBackend::fetch_raw_headers(uint32_t uid,
                                                                    std::optional<mbox::Location> location) {
    if (is_pop()) {
        // The mbox file gives whole messages, so the header part is cut out here. It is a view
        // into `whole` and has to be copied into a string before `whole` goes away.
        LW_CO_TRY(std::string whole, co_await fetch_message(uid, location));
        co_return std::string(header_part(whole));
    }
    // BODY.PEEK leaves the message unseen. Untagged news the server sends
    // meanwhile stays queued for the session's next command.
    auto& client = std::get<email::imap::ImapSession*>(side_)->client();
    LW_CO_TRY(auto answers, co_await client.uid_fetch(std::to_string(uid), "BODY.PEEK[HEADER]"));
    // The answers are searched for the first header section that carries data. Finding none is an
    // error, so the caller treats the headers as not loaded instead of as empty.
    for (auto& answer : answers)
        for (auto& section : answer.sections)
            if (ascii::iequals(section.section, "HEADER") && section.data) co_return std::move(*section.data);
    co_return Error("Message headers not found");
}

// ---- the rules of a run ----

RunRules::RunRules(std::vector<Filter> rules, FilterTarget target) : filters_(std::move(rules)) {
    for (size_t at = 0; at < filters_.size(); ++at) {
        const Filter& filter = filters_[at];
        // Checked here too because condition_columns passes the full list of filters. The rule
        // keeps its index into filters_, since skipped filters make the positions in rules_ and
        // filters_ differ.
        if (!applies_to(filter, target)) continue;
        // A match type other than "any", in whatever case, means that all conditions must hold.
        Rule rule{at, filter.match_type.size() == 3 && ascii::iequals(filter.match_type, "any"), needs_of(filter), {}};
        for (const FilterCondition& c : filter.conditions) {
            const std::string name = ascii::lower(c.field);
            const Source source = name == "from"      ? Source::From
                                  : name == "to"      ? Source::To
                                  : name == "cc"      ? Source::Cc
                                  : name == "subject" ? Source::Subject
                                  : name == "body"    ? Source::Body
                                                      : Source::Header;
            // Left empty for the other sources, so that the slot search below can compare source
            // and header together.
            const std::string header = source == Source::Header ? name : std::string();
            switch (source) {
                case Source::From: columns_.from = true; break;
                case Source::To: columns_.to = true; break;
                case Source::Cc: columns_.cc = true; break;
                case Source::Subject: columns_.subject = true; break;
                // The body is not a stored field. What the store can give is the place of the
                // message, from which a POP backend reads it.
                case Source::Body: columns_.location = true; break;
                case Source::Header:
                    if (auto column = stored_header_column(utf8::trim(header))) columns_.*column = true;
                    else columns_.location = true;  // the raw headers, read from the message
                    break;
            }
            // Conditions on the same field share a slot, so its text is lowered once per
            // candidate. "From contains a" and "from endsWith b" both get the slot of From, while
            // two different header names get two slots.
            size_t slot = 0;
            while (slot < slots_.size() && !(slots_[slot].source == source && slots_[slot].header == header)) ++slot;
            if (slot == slots_.size()) slots_.push_back({source, header});
            // Operator names are compared with their case. An unknown one becomes Never, which
            // fails an "all" rule and adds nothing to an "any" rule.
            const Op op = c.op == "equals"        ? Op::Equals
                          : c.op == "contains"    ? Op::Contains
                          : c.op == "startsWith"  ? Op::StartsWith
                          : c.op == "endsWith"    ? Op::EndsWith
                          : c.op == "notContains" ? Op::NotContains
                                                  : Op::Never;
            rule.conditions.push_back({slot, op, utf8::to_lower_full(c.value)});
        }
        needs_.body = needs_.body || rule.needs.body;
        needs_.raw_headers = needs_.raw_headers || rule.needs.raw_headers;
        rules_.push_back(std::move(rule));
    }
    // Sized once all slots are known. lowered_ can hold views into the strings of buffers_, so
    // buffers_ must not be resized while those views are in use.
    lowered_.resize(slots_.size());
    buffers_.resize(slots_.size());
    // Zero marks a slot as not yet lowered: actions raises candidate_ before its first test, so
    // the first candidate is number 1.
    lowered_for_.assign(slots_.size(), 0);
    header_values_.assign(slots_.size(), nullptr);
    for (size_t slot = 0; slot < slots_.size(); ++slot)
        if (slots_[slot].source == Source::Header) header_slots_.emplace_back(slots_[slot].header, slot);
    // Sorted by name, the order in which a std::map is walked. find_headers depends on this to get
    // by with a single pass.
    std::sort(header_slots_.begin(), header_slots_.end());
}

// Walks the sorted slots and the sorted map side by side. With slots "list-id" and "references"
// and a message that has "delivered-to" and "list-id", it steps over "delivered-to", points the
// first slot at its value, then reaches the end and sets the second to null. The pointers lead
// into the map given, which must outlive the tests on this candidate.
void RunRules::find_headers(const std::map<std::string, std::string>& headers) {
    auto it = headers.begin();
    for (const auto& [name, slot] : header_slots_) {
        while (it != headers.end() && it->first < name) ++it;
        header_values_[slot] = it != headers.end() && it->first == name ? &it->second : nullptr;
    }
}

bool RunRules::holds(const Condition& condition, const FilterCandidate& candidate, const Loaded& loaded) {
    if (condition.op == Op::Never) return false;
    std::string_view& text = lowered_[condition.slot];
    // The candidate is told by its number and not by its address, because the run may build the
    // completed copies of two messages at the same address.
    if (lowered_for_[condition.slot] != candidate_) {
        static const std::string empty;
        const Slot& slot = slots_[condition.slot];
        const std::string* field = &empty;
        switch (slot.source) {
            case Source::From: field = &candidate.from; break;
            case Source::To: field = &candidate.to; break;
            case Source::Cc: field = &candidate.cc; break;
            case Source::Subject: field = &candidate.subject; break;
            case Source::Body: field = loaded.body ? loaded.body : &empty; break;
            case Source::Header:
                // A missing header is tested as empty text, so "notContains" with a value such as
                // "news" holds for a message without that header.
                if (header_values_[condition.slot]) field = header_values_[condition.slot];
                break;
        }
        // Addresses, ids and most header values are lower-case already:
        // those are read where they are.
        text = utf8::to_lower_full(*field, buffers_[condition.slot]);
        lowered_for_[condition.slot] = candidate_;
    }
    const std::string_view value = condition.value;
    switch (condition.op) {
        case Op::Equals: return text == value;
        case Op::Contains: return text.find(value) != std::string_view::npos;
        case Op::StartsWith: return text.starts_with(value);
        case Op::EndsWith: return text.ends_with(value);
        case Op::NotContains: return text.find(value) == std::string_view::npos;
        case Op::Never: break;
    }
    return false;
}

std::vector<FilterAction> RunRules::actions(const FilterCandidate& candidate, const Loaded& loaded) {
    // The new number makes the lowered text of the previous candidate stale in all slots at once,
    // without clearing them.
    ++candidate_;
    if (!header_slots_.empty()) find_headers(loaded.headers ? *loaded.headers : candidate.headers);
    std::vector<FilterAction> out;
    for (const Rule& rule : rules_) {
        // A rule is tested only on the data it needs.
        if ((rule.needs.body && !loaded.body) || (rule.needs.raw_headers && !loaded.headers)) continue;
        // An "any" rule starts as not matched and an "all" rule as matched. The first condition
        // whose result equals rule.any settles it: true for "any", false for "all". For an "all"
        // rule with the results true, false, the second one sets `matches` to false and ends the
        // loop.
        bool matches = !rule.any;
        for (const Condition& condition : rule.conditions) {
            if (holds(condition, candidate, loaded) == rule.any) {
                matches = rule.any;
                break;
            }
        }
        // Actions are added for a matching rule, in list order. When append_actions returns true,
        // the later rules are not looked at, and the actions gathered so far stay.
        if (matches && append_actions(filters_[rule.filter], out)) break;
    }
    return out;
}

// ---- the helpers ----

DataNeeds data_needs(const std::vector<Filter>& filters) {
    // Takes the filters as given, without regard to their target, so a caller interested in one
    // target passes just those rules.
    DataNeeds out;
    for (const Filter& filter : filters) {
        DataNeeds one = needs_of(filter);
        out.body = out.body || one.body;
        out.raw_headers = out.raw_headers || one.raw_headers;
    }
    return out;
}

std::map<std::string, std::string> parse_raw_headers(std::string_view bytes) {
    // Read as the message reader reads a header block: a byte-order mark
    // before it dropped, lines ended by CR alone taken as lines.
    const std::optional<std::string> mended = mail::mended_bytes(bytes);
    const std::string text = utf8::lossy(mended ? std::string_view(*mended) : bytes);
    std::map<std::string, std::string> out;
    std::optional<std::pair<std::string, std::string>> pending;
    size_t start = 0;
    // The bound includes text.size(), so a text ending in a line break yields one last empty line,
    // which ends the block. A last line without a break is still read, and `start` then moves past
    // the end.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Has to come before the look at line.front(), which an empty line does not have. A line
        // of nothing but white space also ends the block here and is not taken as a continuation.
        if (utf8::trim(line).empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // Without a pending header, as at the start of the block or after a line with no
            // colon, there is nothing to continue and the line is dropped.
            if (pending) pending->second += " " + std::string(utf8::trim(line));
            continue;
        }
        // A line that is not a continuation shows that the header before it is complete. "Subject:
        // Hi" followed by " there" has become "Hi there" by the time it is stored.
        store_header(out, pending);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        pending.emplace(ascii::lower(utf8::trim(line.substr(0, colon))), std::string(utf8::trim(line.substr(colon + 1))));
    }
    // The last header has no following header line to complete it, so it is stored here, also when
    // a blank line ended the loop.
    store_header(out, pending);
    return out;
}

std::string_view header_part(std::string_view message) {
    // Keeps the line break of the last header line and leaves out the blank line: "A:
    // 1\r\n\r\nbody" is found at 4 and gives the first 6 bytes. The result is a view into
    // `message`.
    if (size_t blank = message.find("\r\n\r\n"); blank != std::string_view::npos) return message.substr(0, blank + 2);
    if (size_t blank = message.find("\n\n"); blank != std::string_view::npos) return message.substr(0, blank + 1);
    return message;
}

void known_headers_of(std::map<std::string, std::string>& map, std::string_view name,
                      const std::optional<std::string>& value) {
    // A blank value leaves an entry already in the map as it was, whereas add_record_fields
    // removes it.
    if (!value || utf8::trim(*value).empty()) return;
    map[std::string(name)] = *value;
}

// Touches the fields named in `columns` and leaves the others as they are, so a candidate can be
// completed in several steps. The texts are moved out of the record, which should not be read
// afterwards.
void add_record_fields(FilterCandidate& c, storage::MessageRecord&& r, const storage::FilterColumns& columns) {
    if (columns.location) {
        c.location.reset();
        // Both numbers must be present and in range before the casts, since a negative offset
        // would turn into a huge unsigned one. Otherwise the candidate has no location.
        if (r.mbox_offset && r.mbox_length && *r.mbox_offset >= 0 && *r.mbox_length > 0)
            c.location = mbox::Location{uint64_t(*r.mbox_offset), uint64_t(*r.mbox_length)};
    }
    if (columns.from) {
        c.from.clear();
        if (r.from_email) {
            if (r.from_name) (c.from = std::move(*r.from_name)) += ' ';
            c.from += *r.from_email;
        }
    }
    if (columns.to) c.to = search::addresses_to_string(r.to_addresses);
    if (columns.cc) c.cc = search::addresses_to_string(r.cc_addresses);
    if (columns.subject) c.subject = r.subject ? std::move(*r.subject) : std::string();
    const std::pair<bool storage::FilterColumns::*, std::pair<std::string_view, std::optional<std::string>*>>
        headers[] = {
            {&storage::FilterColumns::list_id, {"list-id", &r.list_id}},
            {&storage::FilterColumns::list_unsubscribe, {"list-unsubscribe", &r.list_unsubscribe}},
            {&storage::FilterColumns::delivered_to, {"delivered-to", &r.delivered_to}},
            {&storage::FilterColumns::auth_results, {"authentication-results", &r.auth_results}},
            {&storage::FilterColumns::return_path, {"return-path", &r.return_path}},
            {&storage::FilterColumns::message_id, {"message-id", &r.message_id}},
            {&storage::FilterColumns::in_reply_to, {"in-reply-to", &r.in_reply_to}},
            {&storage::FilterColumns::references, {"references", &r.references_header}},
        };
    for (const auto& [column, header] : headers) {
        if (!(columns.*column)) continue;
        const std::optional<std::string>& value = *header.second;
        // A header not stored, or blank, is no header at all.
        if (!value || utf8::trim(*value).empty()) {
            // Removes a value the candidate may have had from before, so that the map agrees with
            // the record.
            if (!c.headers.empty()) c.headers.erase(std::string(header.first));
            continue;
        }
        c.headers.insert_or_assign(std::string(header.first), std::move(**header.second));
    }
    // Columns found empty count as read too, so with_columns does not ask the store for them
    // again.
    c.columns |= columns;
}

storage::FilterColumns condition_columns(const std::vector<Filter>& filters, FilterTarget target) {
    // Asks a short-lived RunRules, so a caller that builds candidates gets the same columns the
    // run will test.
    return RunRules(filters, target).columns();
}

// ---- the run ----

namespace {

// The candidate with the stored fields `wanted` it lacks read from the
// store: `completed` holds the copy, when one was needed. Null when the
// message is no longer stored or its row cannot be read.
const FilterCandidate* with_columns(storage::Database& database, const FilterCandidate& candidate,
                                    const storage::FilterColumns& wanted, std::optional<FilterCandidate>& completed) {
    // A second call for the same message builds on the copy made by the first, so the fields read
    // for the conditions are not read again for the actions.
    const FilterCandidate& have = completed ? *completed : candidate;
    const storage::FilterColumns missing = have.columns.missing(wanted);
    if (!missing.any()) return &have;
    auto row = database.get_filter_fields(have.id, missing);
    if (!row.ok() || !*row) {
        if (!row.ok()) LW_WARN("Filters could not read {}: {}", have.id, row.error().full());
        else LW_DEBUG("Filters passed over {}: it is no longer stored", have.id);
        return nullptr;
    }
    // The offered candidate is const and belongs to the caller, so the fields are added to a copy,
    // made when the first missing field turns up.
    if (!completed) completed = candidate;
    add_record_fields(*completed, std::move(**row), missing);
    return &*completed;
}

}  // namespace

bool has_rules_for(MailServices& state, FilterTarget target) {
    auto config = state.storage.config.lock();
    // An unreadable configuration counts as no rules, which agrees with the run: kept_rules gives
    // it an empty list then.
    if (!config.ok()) return false;
    const auto& filters = config->get().config.filters;
    return std::any_of(filters.begin(), filters.end(), [&](const Filter& filter) { return applies_to(filter, target); });
}

runtime::Task<FilterOutcome> run_filters_over(MailServices& state, std::string account_id, std::string mailbox_path,
                                              std::optional<std::string> trash_path,
                                              const std::vector<FilterCandidate>& candidates, FilterBackend& backend,
                                              FilterTarget target) {
    FilterOutcome outcome;
    if (candidates.empty()) co_return outcome;
    // Candidates and rules are checked before the database is opened, so a run with nothing to do
    // does not open it.
    RunRules rules(kept_rules(state, target), target);
    if (rules.empty()) co_return outcome;
    auto database = state.storage.open_database(account_id);
    if (!database.ok()) {
        LW_WARN("Filters skipped, database unavailable: {}", database.error().full());
        co_return outcome;
    }
    const DataNeeds needs = rules.needs();

    // The values go in by position and must follow the order of the members of RunContext. The
    // run's counters live here, so the limits hold for the whole batch and not per message.
    RunContext run{state,  account_id, mailbox_path, std::move(trash_path), backend, *database, outcome,
                   target, 0,          0,            std::nullopt};
    for (const FilterCandidate& offered : candidates) {
        // The UID follows the last colon, so a mailbox path may contain colons itself:
        // "acc:a:b:42" gives 42. An id with no colon would be parsed as a whole, which is why the
        // next line checks for one.
        const auto uid = messages::parse_uid(offered.id.substr(offered.id.rfind(':') + 1));
        if (offered.id.find(':') == std::string::npos || !uid || *uid == 0) continue;
        // A candidate made of fewer stored fields than the rules test gets
        // the others from the store first.
        std::optional<FilterCandidate> completed;
        const FilterCandidate* tested = with_columns(*database, offered, rules.columns(), completed);
        if (tested == nullptr) continue;

        // The body and raw headers, for the messages they were loaded for.
        std::string body;
        std::map<std::string, std::string> headers;
        RunRules::Loaded loaded;
        if (needs.body) {
            if (run.extra_data < kExtraDataLimit) {
                // Counted before the fetch, so a failed one uses up the limit too. The first 50
                // messages that reach this point are tried, and from the next one on the rules
                // that need the data are skipped.
                ++run.extra_data;
                auto whole = co_await backend.fetch_message(*uid, tested->location);
                if (whole.ok()) {
                    // Set even when the message cannot be parsed or has no text. The body then
                    // counts as read and empty, and rules on it are tested; after a failed fetch
                    // the pointer stays null and they are not.
                    loaded.body = &body;
                    if (auto read = mail::read_message(*whole); read && read->text_body) body = *read->text_body;
                    if (needs.raw_headers) {
                        headers = parse_raw_headers(header_part(*whole));
                        loaded.headers = &headers;
                    }
                } else {
                    LW_WARN("Filter body fetch failed for {}: {}", tested->id, logging::redact_protocol_error(whole.error().full()));
                }
            } else {
                outcome.truncated = true;
            }
        }
        // When the body is needed as well, the block above has taken the headers from the whole
        // message, so a second fetch would cost time and count twice.
        if (needs.raw_headers && !needs.body) {
            if (run.extra_data >= kExtraDataLimit) {
                outcome.truncated = true;
            } else {
                ++run.extra_data;
                auto raw = co_await backend.fetch_raw_headers(*uid, tested->location);
                if (raw.ok()) {
                    // The loaded map replaces the candidate's headers in the tests, so it starts
                    // from the stored ones. Values read from the message win for names that occur
                    // in both.
                    headers = tested->headers;
                    for (auto& [name, value] : parse_raw_headers(*raw)) headers[name] = std::move(value);
                    loaded.headers = &headers;
                } else {
                    LW_WARN("Filter header fetch failed for {}: {}", tested->id, raw.error().full());
                }
            }
        }

        const std::vector<FilterAction> actions = rules.actions(*tested, loaded);
        if (actions.empty()) continue;
        // Entered before the second read from the store, so a message counts as affected even if
        // its actions then cannot be carried out.
        outcome.affected.insert(offered.id);
        // ... and what the actions need of it.
        const FilterCandidate* candidate = with_columns(*database, offered, action_columns(actions), completed);
        if (candidate == nullptr) continue;

        const Subject subject{*candidate, *uid};
        for (const FilterAction& action : actions) {
            // The handlers are asked in turn, and an empty answer means that the action is not one
            // of this handler's. Stop drops the remaining actions of this message, and the run
            // goes on with the next one.
            if (auto then = co_await message_action(run, action, subject)) {
                if (*then == Then::Stop) break;
                continue;
            }
            if (effect_action(run, action, subject)) continue;
            if (co_await relay_action(run, action, subject)) continue;
            // A known name with nothing to do in this run, passed over so that it does not cause
            // the warning below.
            if (action.action == "serverOptions") continue;
            LW_WARN("Unknown filter action '{}' ignored", action.action);
        }
    }

    // Reached once, after all candidates. A problem with one message must therefore skip to the
    // next with `continue`, because returning from inside the loop would lose what is still to be
    // stored.
    store_changes(run);
    store_labels(run);
    if (outcome.relay_capped)
        LW_WARN("A filter stopped relaying after {} messages in {}; re-run it over the rest once you're sure the rule "
                "is right",
                kRelayLimit, mailbox_path);
    // Done after the loop because a message can be moved after its effect was queued, as with an
    // "open" followed by a "move". Its id then no longer leads to it, so open and print effects
    // are dropped, while other kinds are kept.
    std::erase_if(outcome.effects, [&](const FilterEffect& effect) {
        if (const auto* open = std::get_if<OpenEffect>(&effect)) return outcome.relocated.count(open->message_id) > 0;
        if (const auto* print = std::get_if<PrintEffect>(&effect))
            return outcome.relocated.count(print->message_id) > 0;
        return false;
    });
    if (outcome.truncated)
        LW_WARN("Filters needing extra message data stopped after {} messages in {}; the rest were matched on "
                "envelope fields only",
                kExtraDataLimit, mailbox_path);
    co_return outcome;
}

}  // namespace lw::filters
