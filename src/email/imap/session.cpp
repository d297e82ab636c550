/*
 * Turns mailbox-level requests (list, select, fetch, flag, move, append) into commands on one IMAP
 * client, and keeps a running picture of the selected mailbox. Paths go out through
 * mailbox_argument and come back through text_name, with a process-wide map for names that do not
 * decode. Commands finish by calling absorb(), which moves what the server said unasked into a
 * queue and updates the message count, the expunge count and the resync mark; select_like resets
 * these for each new mailbox. UID and flag operations act on whatever mailbox is selected, so a
 * select comes first. A fetch or append sent ahead returns a tag that must be given to its finish
 * method.
 */
#include "email/imap/session.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/imap/command.hpp"
#include "email/imap/headers.hpp"
#include "email/imap/utf7.hpp"
#include "json_text.hpp"
#include "logging.hpp"
#include "special_folders.hpp"
#include "storage/mod.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

namespace lw::email::imap {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::email::imap";

// Names a server listed that are not valid modified UTF-7, by the text the
// program knows them by: sent back as the server wrote them, for the whole
// run.
struct RawNames {
    // Guards the map because the one instance is shared by all sessions in the process.
    std::mutex mutex;
    // The transparent comparator lets wire() look up a string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> wire_of_text;

    // Returns a copy made under the lock, so a later add() that replaces the entry cannot change
    // what the caller holds.
    std::optional<std::string> wire(std::string_view text) {
        std::lock_guard lock(mutex);
        auto it = wire_of_text.find(text);
        if (it == wire_of_text.end()) return std::nullopt;
        return it->second;
    }
    // The latest spelling wins when the same text is added again.
    void add(std::string text, std::string_view wire) {
        std::lock_guard lock(mutex);
        wire_of_text.insert_or_assign(std::move(text), std::string(wire));
    }
};

// A function-local static is built on first use, and C++ makes that first use safe across threads.
RawNames& raw_names() {
    static RawNames names;
    return names;
}

bool has_line_break_or_nul(std::string_view s) {
    // The length 3 is needed: built from the pointer alone, the view would stop at the NUL and
    // only look for CR and LF.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// IMAP system flags start with a backslash, as in \Seen; other flags are keywords. An empty flag
// counts as neither, and testing for it first keeps front() valid.
bool is_keyword(std::string_view flag) { return !flag.empty() && flag.front() != '\\'; }

std::optional<UidFlags> uid_flags_from_fetch(const Fetch& response) {
    // Flags are matched to messages by UID, so an answer without one is of no use here.
    if (!response.uid) return std::nullopt;
    return UidFlags{*response.uid, response.has_flag("\\Seen"), response.has_flag("\\Flagged"),
                    response.has_flag("\\Answered"), response.has_flag("\\Draft")};
}

// Builds the data item for UID STORE, which changes just the named flags: {\Seen, \Flagged} with
// add gives "+FLAGS (\Seen \Flagged)", without it "-FLAGS (\Seen \Flagged)".
std::string flag_item(const std::vector<std::string>& flags, bool add) {
    return fmt::format("{}FLAGS ({})", add ? '+' : '-', fmt::join(flags, " "));
}

// The special-use attribute of a LIST entry and the type it gives.
std::pair<std::string, types::MailboxType> type_from_attributes(const ListEntry& entry) {
    using T = types::MailboxType;
    // Order matters, since the first match wins: an entry with both \Sent and \All is Sent.
    // \Archive and \All give the same type, but the attribute returned still tells them apart.
    static constexpr std::pair<std::string_view, T> kSpecialUse[] = {
        {"\\Sent", T::Sent}, {"\\Drafts", T::Drafts}, {"\\Trash", T::Trash},
        {"\\Junk", T::Spam}, {"\\Archive", T::Archive}, {"\\All", T::Archive},
    };
    for (const auto& [attribute, type] : kSpecialUse)
        if (entry.has_attribute(attribute)) return {std::string(attribute), type};
    // An empty attribute with Custom tells mailbox_from_list to judge by the name instead.
    return {std::string(), T::Custom};
}

// By the last piece of the name being one of the role's known names, never
// by a piece of a word: "Undeleted stuff" and "Consent forms" are custom.
types::MailboxType type_from_name(std::string_view path) {
    using T = types::MailboxType;
    using special_folders::SpecialFolder;
    // INBOX is case-insensitive in IMAP. The whole path is compared, so "Work/Inbox" does not
    // match here and goes on to the role lookup.
    if (utf8::to_lower(path) == "inbox") return T::Inbox;
    auto role = special_folders::role_of_name(path);
    if (!role) return T::Custom;
    switch (*role) {
        case SpecialFolder::Sent: return T::Sent;
        case SpecialFolder::Drafts: return T::Drafts;
        case SpecialFolder::Trash: return T::Trash;
        case SpecialFolder::Junk: return T::Spam;
        case SpecialFolder::Archive: return T::Archive;
    }
    return T::Custom;
}

// Whether an answer carries at least one byte of the message's body section.
bool has_body_bytes(const Fetch& f) {
    for (const BodySection& s : f.sections) {
        // An empty section name is the whole message, BODY[]; named sections such as header fields
        // do not count.
        if (!s.section.empty()) continue;
        if (s.data && !s.data->empty()) return true;
        // The bytes arrive either as plain data or as held bytes, depending on how the fetch was
        // made, so both are looked at.
        if (s.held && !s.held->bytes.empty()) return true;
    }
    return f.rfc822 && !f.rfc822->empty();
}

// Whether a header record holds nothing a person would know the message by.
bool says_nothing(const types::MessageHeader& h) {
    return h.date.empty() && h.subject.empty() && h.from.empty() && h.to.empty() && h.message_id.empty();
}

// The Message-ID of a header block, when a SEARCH can name it in quotes.
std::optional<std::string> searchable_message_id(std::string_view block) {
    auto id = unfolded_header(block, "Message-ID");
    // Callers paste the ID straight between quotes in a SEARCH command. A quote or backslash would
    // need escaping there and a line break would end the command, so such an ID is given up and
    // the caller does without the search.
    if (!id || id->find_first_of("\"\\") != std::string::npos || has_line_break_or_nul(*id)) return std::nullopt;
    return id;
}

// The Message-ID of a message, for finding it again after APPEND.
std::optional<std::string> message_id_of(std::string_view message) {
    size_t end = message.find("\r\n\r\n");
    // Messages with bare LF line ends are tried second. With no blank line at all, end stays npos
    // and the whole text is taken as the header.
    if (end == std::string_view::npos) end = message.find("\n\n");
    return searchable_message_id(message.substr(0, end));
}

}  // namespace

// Inverse of text_name. The recorded raw names come first, because encoding such a text would give
// bytes the server never listed.
std::string wire_name(std::string_view path) {
    if (auto raw = raw_names().wire(path)) return std::move(*raw);
    auto encoded = encode_mailbox_name(path);
    // A path that cannot be encoded is sent unchanged rather than reported, since this function
    // has no way to return an error.
    return encoded.ok() ? std::move(*encoded) : std::string(path);
}

// Tries modified UTF-7 first, and only a name that fails to decode is recorded for wire_name.
std::string text_name(std::string_view wire) {
    auto decoded = decode_mailbox_name(wire);
    if (decoded.ok()) return std::move(*decoded);
    // Servers that skip modified UTF-7 write names in UTF-8, or in the
    // Latin-1 of an older system: bytes that are not UTF-8 are read so,
    // never stored as they came (they would not be text anywhere after).
    std::string text = utf8::valid(wire) ? std::string(wire) : utf8::from_latin1(wire);
    // Without this record wire_name would encode the text as modified UTF-7. A name listed in raw
    // Latin-1 bytes would then be asked for under a spelling the server does not have.
    raw_names().add(text, wire);
    return text;
}

// The way a caller's path becomes a command argument. The check comes before the conversion
// because a line break in an argument would end the command line early.
Result<std::string> mailbox_argument(std::string_view path) {
    if (has_line_break_or_nul(path)) return Error("A mailbox name cannot contain a line break or NUL");
    return wire_name(path);
}

Result<std::string> quoted_mailbox(std::string_view name) {
    LW_TRY(std::string wire, mailbox_argument(name));
    return quote(wire);
}

std::optional<types::Mailbox> mailbox_from_list(std::string_view account_id, const ListEntry& entry) {
    const std::string path = text_name(entry.name);
    // The test runs on the decoded text, since modified UTF-7 can spell a line break in plain
    // ASCII: "&AAo-" stands for U+000A. list_mailboxes counts and reports the entries refused
    // here.
    if (has_line_break_or_nul(path)) return std::nullopt;
    types::Mailbox m;
    m.account_id = std::string(account_id);
    // Built from the readable path, not the wire form, so a renamed mailbox gets a new id.
    m.id = fmt::format("{}:{}", account_id, path);
    m.path = path;
    std::string_view name = path;
    const std::string delimiter = entry.delimiter.empty() ? std::string() : text_name(entry.delimiter);
    // Without a delimiter from the server, "/" is used to shorten the display name only;
    // m.delimiter stays unset.
    const std::string_view cut = delimiter.empty() ? std::string_view("/") : std::string_view(delimiter);
    // Keeps what follows the last delimiter: "Work/2024/Invoices" shows as "Invoices". The cut
    // uses the delimiter's size because its decoded text can be longer than one byte.
    if (size_t at = name.rfind(cut); at != std::string_view::npos) name.remove_prefix(at + cut.size());
    m.name = std::string(name);
    // The one name the message store keeps this mailbox's messages under.
    m.local_path = storage::mbox_file_name(path);
    if (!entry.delimiter.empty()) m.delimiter = delimiter;
    std::tie(m.special_use, m.type) = type_from_attributes(entry);
    // The server's attribute outranks the name. When the name decides the type, special_use stays
    // empty, so the two cases can still be told apart.
    if (m.type == types::MailboxType::Custom) m.type = type_from_name(path);
    // \Noselect marks a name that can hold children but cannot be opened, and \NonExistent one
    // with no mailbox behind it. Both stay in the list so the tree keeps its parents.
    m.selectable = !entry.has_attribute("\\Noselect") && !entry.has_attribute("\\NonExistent");
    return m;
}

ImapSession::ImapSession(Client client) : client_(std::move(client)) {}

// Absorbs first, so responses still held by the client are included. The queue is emptied, so a
// response is handed out once.
std::vector<Response> ImapSession::take_unsolicited() {
    absorb();
    std::vector<Response> out(std::make_move_iterator(unsolicited_.begin()), std::make_move_iterator(unsolicited_.end()));
    unsolicited_.clear();
    return out;
}

// Applies the client's pending responses in arrival order. With exists_ at 10, two EXPUNGEs bring
// it to 8; a following EXISTS 8 is then expected, while EXISTS 7 means one removal went
// unannounced and asks for a resync.
void ImapSession::absorb() {
    for (Response& r : client_.take_unsolicited()) {
        if (std::holds_alternative<Expunge>(r)) {
            expunge_seen_ = true;
            ++expunges_;
            // The count is unsigned, so it stops at zero instead of wrapping.
            if (exists_ > 0) --exists_;
        } else if (auto* o = std::get_if<Other>(&r); o != nullptr && ascii::iequals(o->name, "VANISHED")) {
            // Expunges in a form this session does not read: how many is
            // not known, so the count is left for EXISTS to correct.
            expunge_seen_ = true;
        } else if (auto* x = std::get_if<Exists>(&r)) {
            // Fewer than the expunges we heard of explain: some were not announced.
            if (selected_ && x->count < exists_) {
                LW_DEBUG("The mailbox shrank from {} to {} messages without expunges to explain it", exists_, x->count);
                resync_needed_ = true;
            }
            // Taken as the truth in either direction: growth is just new mail and needs no resync.
            exists_ = x->count;
        }
        // Bounds memory when no one collects the queue. The oldest response goes; the counters
        // above have already taken it into account.
        if (unsolicited_.size() >= 10'000) unsolicited_.pop_front();
        unsolicited_.push_back(std::move(r));
    }
}

// Gives the server an occasion to report changes, which absorb() then applies.
runtime::Task<Result<void>> ImapSession::noop() {
    LW_CO_TRY_VOID(co_await client_.noop());
    absorb();
    co_return Result<void>();
}

// Tells whether a command was refused because its messages are gone. It must be called right after
// the failed command, since it reads the client's last completion. On true the caller treats the
// work as done as far as it got, and the resync mark makes up for the rest.
bool ImapSession::gone_after_expunge() {
    // The expunge may have arrived together with the refusal, so it has to be counted before
    // expunge_seen_ is tested.
    absorb();
    const auto& done = client_.last_completion();
    if (client_.broken() || !done || done->status != Status::Bad || !expunge_seen_) return false;
    LW_DEBUG("A UID set was refused after expunges; the mailbox will be read again by UID");
    resync_needed_ = true;
    return true;
}

bool ImapSession::keyword_allowed(std::string_view flag) const {
    if (!permanent_flags_) return true;  // not said: every flag is kept
    // In PERMANENTFLAGS "\*" means clients may create new keywords, so it admits any flag.
    return std::any_of(permanent_flags_->begin(), permanent_flags_->end(),
                       [&](const std::string& f) { return f == "\\*" || ascii::iequals(f, flag); });
}

// The common path for opening a mailbox. Per-mailbox state is replaced only after SELECT succeeds;
// if it fails, selected_ stays empty.
runtime::Task<Result<MailboxStatus>> ImapSession::select_like(std::string path, bool condstore) {
    selected_.reset();
    absorb();
    // Responses about the previous mailbox would be misread as being about the new one. A caller
    // that wants them must take them before selecting.
    unsolicited_.clear();
    LW_CO_TRY(std::string wire, mailbox_argument(path));
    LW_CO_TRY(SelectResult r, co_await client_.select(std::move(wire), condstore));
    MailboxStatus status{r.exists, r.recent, r.uid_validity, r.uid_next, r.highest_modseq};
    permanent_flags_.reset();
    // An empty list leaves the value unset, which keyword_allowed reads as no restriction.
    if (!r.permanent_flags.empty()) permanent_flags_ = r.permanent_flags;
    exists_ = r.exists;
    expunges_ = 0;
    expunge_seen_ = false;
    resync_needed_ = false;
    selected_ = path;
    if (!status.uid_next && r.exists > 0) {
        // No UIDNEXT: one past the highest UID there is.
        uint32_t highest = 0;
        // "*" is the last message, and UIDs rise with sequence numbers, so its UID is the highest.
        // The maximum is taken because the server may slip in FETCH data for other messages.
        auto asked = co_await client_.fetch("*", "(UID)", [&](Fetch&& f) { highest = std::max(highest, f.uid.value_or(0)); });
        // A failed lookup does not fail the select; uid_next just stays unset. The upper bound
        // keeps the addition from wrapping to 0: a highest UID of 41 gives 42.
        if (asked.ok() && highest > 0 && highest < UINT32_MAX) status.uid_next = highest + 1;
    }
    absorb();
    co_return status;
}

runtime::Task<Result<MailboxStatus>> ImapSession::select_mailbox(std::string path) {
    co_return co_await select_like(std::move(path), false);
}

// Asking with CONDSTORE gets a highest mod-sequence into the status, a value that can later be
// passed to fetch_uid_flags_changed_since.
runtime::Task<Result<MailboxStatus>> ImapSession::select_mailbox_tracking_changes(std::string path) {
    // (A co_await inside a condition trips g++ 12; the answer goes into a variable.)
    const bool condstore = co_await supports_condstore();
    co_return co_await select_like(std::move(path), condstore);
}

// A failed read counts as not having the capability, so callers take their fallback path instead
// of failing.
runtime::Task<bool> ImapSession::has_capability(std::string name) {
    auto names = co_await client_.capability();
    if (!names.ok()) {
        LW_WARN("Could not read server capabilities: {}", logging::redact_protocol_error(names.error()));
        co_return false;
    }
    co_return std::any_of(names->begin(), names->end(), [&](const std::string& c) { return ascii::iequals(c, name); });
}

runtime::Task<bool> ImapSession::supports_condstore() { co_return co_await has_capability("CONDSTORE"); }

runtime::Task<Result<std::vector<types::Mailbox>>> ImapSession::list_mailboxes(std::string account_id) {
    size_t listed = 0;
    // Both records describe the latest listing only, so they are cleared before the command, even
    // if it then fails.
    list_warning_.reset();
    ignored_mailboxes_.clear();
    LW_CO_TRY(auto entries, co_await client_.list("", "*", kMaxMailboxes, listed));
    absorb();
    // listed counts what the server sent while entries holds what was kept, so a difference means
    // the limit cut the list.
    if (listed > entries.size()) {
        list_warning_ = fmt::format("the server lists {} mailboxes; only the first {} are kept", listed, kMaxMailboxes);
        LW_WARN("{}", *list_warning_);
    }
    std::vector<types::Mailbox> out;
    out.reserve(entries.size());
    // A few are named; the rest are counted.
    constexpr size_t kMaxIgnoredNamed = 10;
    size_t ignored = 0;
    for (const ListEntry& entry : entries) {
        auto mailbox = mailbox_from_list(account_id, entry);
        if (!mailbox) {
            // JSON escapes the very line break or NUL that got the name refused, so it cannot
            // split the log line.
            const std::string said = fmt::format("Ignoring the mailbox {}: its name contains a line break or NUL",
                                                 json_text(nlohmann::json(text_name(entry.name))));
            LW_WARN("{}", said);
            // With 12 refused names, ten are recorded one by one and the closing entry says that 2
            // more were ignored.
            if (++ignored <= kMaxIgnoredNamed) ignored_mailboxes_.push_back(said);
            continue;
        }
        out.push_back(std::move(*mailbox));
    }
    if (ignored > kMaxIgnoredNamed)
        ignored_mailboxes_.push_back(fmt::format("{} more mailboxes were ignored for a line break or NUL in their names",
                                                 ignored - kMaxIgnoredNamed));
    co_return out;
}

runtime::Task<Result<void>> ImapSession::create_mailbox(std::string path) {
    LW_CO_TRY(std::string wire, mailbox_argument(path));
    co_return co_await client_.create(std::move(wire));
}

// An empty string covers no prefix, no NAMESPACE support and a failed read alike, so callers can
// put the result in front of a name without a test.
runtime::Task<std::string> ImapSession::personal_prefix() {
    if (!co_await has_capability("NAMESPACE")) co_return std::string();
    auto prefix = co_await client_.personal_namespace();
    absorb();
    if (prefix.ok()) co_return std::move(*prefix);
    LW_DEBUG("Could not read the server's namespace: {}", logging::redact_protocol_error(prefix.error()));
    co_return std::string();
}

// True means the server took the attribute as well; false means the mailbox was created without
// it.
runtime::Task<Result<bool>> ImapSession::create_special_mailbox(std::string path, std::string attribute) {
    LW_CO_TRY(std::string wire, mailbox_argument(path));
    if (co_await has_capability("CREATE-SPECIAL-USE")) {
        auto marked = co_await client_.create_special(wire, std::move(attribute));
        if (marked.ok()) co_return true;
        // [USEATTR]: it takes the mailbox, not the attribute.
        if (client_.broken() || !last_refused_with("USEATTR")) co_return std::move(marked).error();
    }
    LW_CO_TRY_VOID(co_await client_.create(std::move(wire)));
    co_return false;
}

// Looks at the last command only, and only at a NO; a BAD or an OK carrying the same code does not
// match.
bool ImapSession::last_refused_with(std::string_view code) const {
    const auto& done = client_.last_completion();
    return done && done->status == Status::No && done->code && ascii::iequals(done->code->name, code);
}

runtime::Task<Result<void>> ImapSession::delete_mailbox(std::string path, bool placeholder) {
    LW_CO_TRY(std::string wire, mailbox_argument(path));
    auto done = co_await client_.delete_mailbox(std::move(wire));
    // For a placeholder a refusal is turned into success, but a broken connection is still
    // reported.
    if (done.ok() || !placeholder || client_.broken()) co_return done;
    LW_DEBUG("The server kept an empty placeholder mailbox; it leaves the tree all the same");
    co_return Result<void>();
}

// Both names are checked before anything is sent, so a bad target leaves the mailbox untouched.
runtime::Task<Result<void>> ImapSession::rename_mailbox(std::string from, std::string to) {
    LW_CO_TRY(std::string wire_from, mailbox_argument(from));
    LW_CO_TRY(std::string wire_to, mailbox_argument(to));
    co_return co_await client_.rename(std::move(wire_from), std::move(wire_to));
}

// EXPUNGE removes every message flagged \Deleted in the mailbox, whoever flagged it. expunge_one
// checks for others before it comes here.
runtime::Task<Result<void>> ImapSession::expunge_selected_mailbox() {
    LW_CO_TRY(auto gone, co_await client_.expunge());
    expunge_seen_ = true;
    expunges_ += uint32_t(gone.size());
    // The minimum keeps the unsigned count from wrapping: 3 known messages and 5 reported gone
    // leave 0.
    exists_ -= std::min<uint32_t>(exists_, uint32_t(gone.size()));
    absorb();
    co_return Result<void>();
}

runtime::Task<Result<void>> ImapSession::purge_selected_mailbox() {
    // "1:*" covers what is in the mailbox at this moment. A message that arrives before the
    // EXPUNGE does not carry the flag and stays.
    LW_CO_TRY_VOID(co_await client_.uid_store("1:*", "+FLAGS (\\Deleted)"));
    co_return co_await expunge_selected_mailbox();
}

// Takes the session by value, so it lives in the coroutine's frame during the exchange and is
// destroyed with it.
runtime::Task<Result<void>> ImapSession::logout(ImapSession session) { co_return co_await session.client_.logout(); }

runtime::Task<Result<void>> ImapSession::logout_in_place() {
    selected_.reset();
    co_return co_await client_.logout();
}

runtime::Task<Result<std::string>> ImapSession::fetch_message(uint32_t uid) {
    std::optional<std::string> body;
    // PEEK reads the body without setting \Seen.
    LW_CO_TRY_VOID(co_await client_.uid_fetch(std::to_string(uid), "BODY.PEEK[]", [&](Fetch&& f) {
        // The first body found is kept; later FETCH data in the same answer cannot replace it.
        if (body) return;
        for (BodySection& s : f.sections) {
            if (s.section.empty() && !s.binary && s.data) {
                body = std::move(*s.data);
                return;
            }
        }
        if (f.rfc822) body = std::move(*f.rfc822);
    }));
    absorb();
    // Asking for a UID that no longer exists is answered OK with no data, so the missing message
    // has to be noticed here.
    if (!body) {
        LW_WARN("No message body found for uid {}", uid);
        co_return Error("Message not found");
    }
    co_return std::move(*body);
}

namespace {

// Hands a message's whole body, where the response has one, to `sink`.
void whole_body_to(Fetch&& f, const std::function<void(uint32_t, HeldBytes&&)>& sink) {
    // Without a UID the sink could not tell whose body it is.
    if (!f.uid) return;
    for (BodySection& s : f.sections) {
        if (!s.section.empty() || s.binary) continue;
        if (s.held) {
            sink(*f.uid, std::move(*s.held));
            return;
        }
        if (s.data) {
            sink(*f.uid, HeldBytes::take(std::move(*s.data)));
            return;
        }
    }
    if (f.rfc822) sink(*f.uid, HeldBytes::take(std::move(*f.rfc822)));
}

// Shared by the direct fetch and the one sent ahead, so both give whole_body_to the same shape of
// answer.
constexpr std::string_view kWholeBody = "(UID BODY.PEEK[])";

}  // namespace

// A message that is gone produces neither a sink call nor an error; a caller that needs all of the
// set must compare the UIDs it received.
runtime::Task<Result<void>> ImapSession::fetch_messages(std::string set,
                                                        std::function<void(uint32_t, HeldBytes&&)> sink) {
    LW_CO_TRY_VOID(co_await client_.uid_fetch_held(std::move(set), std::string(kWholeBody),
                                                   [&](Fetch&& f) { whole_body_to(std::move(f), sink); }));
    absorb();
    co_return Result<void>();
}

// Only sends the command. The returned tag has to go to finish_messages_ahead, which reads the
// answers.
runtime::Task<Result<std::string>> ImapSession::send_messages_ahead(std::string set) {
    client_.allow_fetches_ahead(2);
    co_return co_await client_.send_uid_fetch_ahead(std::move(set), std::string(kWholeBody));
}

runtime::Task<Result<void>> ImapSession::finish_messages_ahead(std::string tag,
                                                               std::function<void(uint32_t, HeldBytes&&)> sink) {
    auto done = co_await client_.finish_fetch_held(std::move(tag), [&](Fetch&& f) { whole_body_to(std::move(f), sink); });
    // Absorbed before the outcome is looked at, because unasked responses may have come in even
    // when the fetch failed.
    absorb();
    co_return done;
}

runtime::Task<Result<void>> ImapSession::each_message_id(std::function<void(uint32_t, std::string)> sink,
                                                          uint32_t from_uid) {
    // "n:*" names the highest message even when its UID is below n.
    const std::string set = fmt::format("{}:*", std::max<uint32_t>(from_uid, 1));
    LW_CO_TRY_VOID(co_await client_.uid_fetch(set, "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", [&](Fetch&& f) {
        // If the highest UID is 50, "60:*" still returns message 50, which the caller did not ask
        // for; this test drops it.
        if (!f.uid || *f.uid < from_uid) return;
        std::string id;
        if (const BodySection* fields = f.header_fields(); fields != nullptr && fields->data)
            id = unfolded_header(*fields->data, "Message-ID").value_or(std::string());
        // A message without a Message-ID is reported with an empty string, so the caller still
        // learns that its UID exists.
        sink(*f.uid, std::move(id));
    }));
    absorb();
    co_return Result<void>();
}

runtime::Task<Result<std::vector<UnreadableMessage>>> ImapSession::each_header(bool by_uid, std::string set,
                                                                               std::string items,
                                                                               std::string account_id,
                                                                               std::string mailbox_id,
                                                                               HeaderSink sink) {
    co_return co_await headers_into(by_uid, std::nullopt, std::move(set), std::move(items), std::move(account_id),
                                    std::move(mailbox_id), std::move(sink));
}

// Works in up to three commands: the main fetch, then header fields for envelopes with gaps, then
// one body byte for messages that still look blank. Complete records reach the sink during the
// first step, so the sink may have been called even if an error is returned. The main fetch is one
// already sent when ahead is set, otherwise one by UID or by sequence number.
runtime::Task<Result<std::vector<UnreadableMessage>>> ImapSession::headers_into(
    bool by_uid, std::optional<std::string> ahead, std::string set, std::string items, std::string account_id,
    std::string mailbox_id, HeaderSink sink, std::optional<std::pair<uint32_t, uint32_t>> range) {
    std::vector<UnreadableMessage> unreadable;
    // Records whose envelope left something out wait for the message's own
    // header fields, asked for them all in one command once this one ends.
    struct Waiting {
        types::MessageHeader header;
        uint32_t uid;
        MissingFromEnvelope missing;
    };
    std::vector<Waiting> waiting;
    auto take = [&](Fetch&& f) {
        // With several fetches under way, an answer to a later one can arrive while this one is
        // read. For the range 101 to 200, data for message 250 is kept for the call that finishes
        // that range.
        if (range && (f.sequence < range->first || f.sequence > range->second)) {
            early_fetches_.push_back(std::move(f));
            return;
        }
        // What is missing and the UID are noted first, because the next step moves the response
        // away.
        const MissingFromEnvelope missing = missing_from_envelope(f);
        const std::optional<uint32_t> uid = f.uid;
        auto header = header_from_fetch(std::move(f), account_id, mailbox_id);
        if (!header) return;
        // The second fetch goes by UID, so a record without one is handed on with its gaps.
        if (missing != MissingFromEnvelope::Nothing && uid)
            waiting.push_back(Waiting{std::move(*header), *uid, missing});
        else
            sink(std::move(*header));
    };
    // One unreadable answer is recorded and does not stop the others from being delivered.
    auto lost = [&](Malformed&& m) {
        LW_WARN("Could not read the server's answer for message {}: {}",
                m.fetch_uid ? std::to_string(*m.fetch_uid) : std::string("(unknown UID)"),
                logging::redact_protocol_error(m.error));
        unreadable.push_back(UnreadableMessage{m.fetch_uid, std::move(m.error)});
    };
    // Not one conditional expression around two co_awaits: GCC 12 destroys
    // a failed result of such an expression twice.
    if (range) {
        // The list is swapped out before the loop because take() may push an item back onto
        // early_fetches_, which would invalidate the iteration.
        std::vector<Fetch> kept = std::exchange(early_fetches_, {});
        for (Fetch& f : kept) take(std::move(f));
    }
    Result<void> done;
    if (ahead)
        done = co_await client_.finish_fetch(std::move(*ahead), take, lost);
    else if (by_uid)
        done = co_await client_.uid_fetch(std::move(set), std::move(items), take, lost);
    else
        done = co_await client_.fetch(std::move(set), std::move(items), take, lost);
    // What no command still waiting asked for was never asked for.
    if (client_.commands_ahead() == 0) early_fetches_.clear();
    if (!done.ok()) {
        // After expunges a refused UID set ends normally with what was read. Sequence-number and
        // sent-ahead fetches report the error instead.
        if (by_uid && gone_after_expunge()) co_return unreadable;
        co_return std::move(done).error();
    }
    absorb();
    if (waiting.empty()) co_return unreadable;
    // The header fields can only be asked for once no command sent after
    // this one waits: the caller asks for the whole range again then.
    if (client_.commands_ahead() > 0)
        co_return Error(fmt::format("{} envelope(s) left out fields that their header fields fill in, which can "
                                    "only be asked for once the commands sent after this one are answered",
                                    waiting.size()));

    std::vector<uint32_t> uids;
    for (const Waiting& w : waiting) uids.push_back(w.uid);
    // Kept apart from the header itself: an answer with empty fields and no answer at all are
    // treated differently below.
    std::vector<bool> answered(waiting.size(), false);
    auto fill = [&](Fetch&& f) {
        for (size_t i = 0; i < waiting.size(); ++i)
            if (f.uid && waiting[i].uid == *f.uid) {
                fill_from_header_fields(waiting[i].header, f, waiting[i].missing);
                answered[i] = true;
            }
    };
    auto fields = co_await client_.uid_fetch(fmt::format("{}", fmt::join(uids, ",")), std::string(kEnvelopeFallbackItems),
                                             fill);
    // A refusal on a working connection is not fatal here. Records with some envelope data are
    // still delivered, and the wholly empty ones become unreadable with this error.
    if (!fields.ok() && client_.broken()) co_return std::move(fields).error();
    absorb();

    // Described as empty and with no header fields either: a message of no
    // bytes, or one the server could not read (some servers answer so for
    // a message they cannot parse). Its first byte tells.
    std::vector<uint32_t> blank;
    for (size_t i = 0; i < waiting.size(); ++i)
        if (waiting[i].missing == MissingFromEnvelope::Everything && answered[i] && says_nothing(waiting[i].header))
            blank.push_back(waiting[i].uid);
    std::set<uint32_t> truly_empty;
    if (!blank.empty()) {
        std::set<uint32_t> holding;
        // "<0.1>" asks for one byte from offset 0, enough to tell an empty message from one with
        // content without downloading it.
        auto peeked = co_await client_.uid_fetch(fmt::format("{}", fmt::join(blank, ",")), "(UID BODY.PEEK[]<0.1>)",
                                                 [&](Fetch&& f) {
                                                     if (f.uid && has_body_bytes(f)) holding.insert(*f.uid);
                                                     else if (f.uid) truly_empty.insert(*f.uid);
                                                 });
        if (!peeked.ok() && client_.broken()) co_return std::move(peeked).error();
        absorb();
        // A message can be answered more than once, for instance by a FETCH with flags alone,
        // which lands in truly_empty. An answer with bytes outweighs that.
        for (uint32_t uid : holding) truly_empty.erase(uid);
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
        // A message described as empty whose header fields could not be read,
        // or that is not as empty as described, is not stored as empty: it
        // is tried again by the next sync.
        const bool blank_record = answered[i] && says_nothing(waiting[i].header);
        // Records missing only part of the envelope always pass. One missing everything passes if
        // the header fields filled it in, or if the one-byte check showed the message to be empty.
        if (waiting[i].missing == MissingFromEnvelope::Everything &&
            (!answered[i] || (blank_record && !truly_empty.contains(waiting[i].uid)))) {
            unreadable.push_back(UnreadableMessage{
                waiting[i].uid, fields.ok() ? Error("The server described the message as empty and sent no header")
                                            : fields.error()});
            continue;
        }
        sink(std::move(waiting[i].header));
    }
    co_return unreadable;
}

// Collects the sink's records into one batch; the set is read as UIDs, which stay put when other
// messages are expunged.
runtime::Task<Result<HeaderBatch>> ImapSession::headers_by_uid_matching(std::string set, std::string items,
                                                                        std::string account_id, std::string mailbox_id) {
    HeaderBatch batch;
    LW_CO_TRY(batch.unreadable, co_await each_header(true, std::move(set), std::move(items), std::move(account_id),
                                                     std::move(mailbox_id),
                                                     [&](types::MessageHeader&& h) { batch.headers.push_back(std::move(h)); }));
    co_return std::move(batch);
}

// The set is read as sequence numbers, which shift after an expunge, so they only hold for the
// mailbox as last reported.
runtime::Task<Result<HeaderBatch>> ImapSession::headers_matching(std::string set, std::string items,
                                                                 std::string account_id, std::string mailbox_id) {
    HeaderBatch batch;
    LW_CO_TRY(batch.unreadable, co_await each_header(false, std::move(set), std::move(items), std::move(account_id),
                                                     std::move(mailbox_id),
                                                     [&](types::MessageHeader&& h) { batch.headers.push_back(std::move(h)); }));
    co_return std::move(batch);
}

namespace {

// The sequence numbers of a set "lo:hi" (or one number), or nothing for any
// other set.
std::optional<std::pair<uint32_t, uint32_t>> range_of(std::string_view set) {
    auto number = [](std::string_view digits) -> std::optional<uint32_t> {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole piece must be digits that fit in 32 bits, so "*", "1,3" and an overflowing
        // number give nothing.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
        return value;
    };
    const size_t colon = set.find(':');
    // With no colon, substr takes the whole set, and the single number serves as both ends.
    auto lo = number(set.substr(0, colon));
    auto hi = colon == std::string_view::npos ? lo : number(set.substr(colon + 1));
    if (!lo || !hi) return std::nullopt;
    // IMAP allows the ends in either order: "200:101" gives 101 and 200.
    return std::pair{std::min(*lo, *hi), std::max(*lo, *hi)};
}

}  // namespace

runtime::Task<Result<std::string>> ImapSession::send_headers_ahead(std::string set, std::string items) {
    client_.allow_fetches_ahead(2);
    // Read before the set is moved into the command.
    const auto range = range_of(set);
    auto sent = co_await client_.send_fetch_ahead(std::move(set), std::move(items));
    // Remembered by tag so finish_headers_ahead can tell its own answers from those of another
    // fetch. A set that is no simple range gets no entry, and its answers are then not sorted out
    // by number.
    if (sent.ok() && range) ahead_ranges_.emplace_back(*sent, *range);
    co_return sent;
}

runtime::Task<Result<HeaderBatch>> ImapSession::finish_headers_ahead(std::string tag, std::string account_id,
                                                                     std::string mailbox_id) {
    HeaderBatch batch;
    std::optional<std::pair<uint32_t, uint32_t>> range;
    for (auto it = ahead_ranges_.begin(); it != ahead_ranges_.end(); ++it)
        if (it->first == tag) {
            range = it->second;
            // The entry has served once its command is being finished; removing it keeps the list
            // to commands still under way.
            ahead_ranges_.erase(it);
            break;
        }
    // Moved only now, since the loop above compares against the tag. The set and items passed next
    // are empty because a command already sent does not use them.
    std::optional<std::string> ahead(std::move(tag));
    LW_CO_TRY(batch.unreadable,
              co_await headers_into(false, std::move(ahead), std::string(), std::string(), std::move(account_id),
                                    std::move(mailbox_id),
                                    [&](types::MessageHeader&& h) { batch.headers.push_back(std::move(h)); }, range));
    co_return std::move(batch);
}

runtime::Task<Result<HeaderBatch>> ImapSession::fetch_headers_by_uid(std::string set, std::string account_id,
                                                                     std::string mailbox_id) {
    co_return co_await headers_by_uid_matching(std::move(set), kHeaderItemsWithStructure, std::move(account_id),
                                               std::move(mailbox_id));
}

runtime::Task<Result<HeaderBatch>> ImapSession::fetch_headers_by_uid_without_structure(std::string set,
                                                                                       std::string account_id,
                                                                                       std::string mailbox_id) {
    co_return co_await headers_by_uid_matching(std::move(set), kHeaderItemsWithoutStructure, std::move(account_id),
                                               std::move(mailbox_id));
}

runtime::Task<Result<std::vector<uint32_t>>> ImapSession::uid_search(std::string criteria) {
    LW_CO_TRY(SearchResult found, co_await client_.uid_search(std::move(criteria)));
    absorb();
    // std::unique drops only neighbouring duplicates, so the sort must come first.
    // append_keeping_flags also counts on the order, taking the last entry as the highest UID.
    std::sort(found.numbers.begin(), found.numbers.end());
    found.numbers.erase(std::unique(found.numbers.begin(), found.numbers.end()), found.numbers.end());
    co_return std::move(found.numbers);
}

runtime::Task<Result<std::vector<uint32_t>>> ImapSession::uid_list() { co_return co_await uid_search("ALL"); }

runtime::Task<Result<std::vector<UidFlags>>> ImapSession::uid_flags_matching(std::string set, std::string items) {
    std::vector<UidFlags> out;
    auto done = co_await client_.uid_fetch(std::move(set), std::move(items), [&](Fetch&& f) {
        if (auto flags = uid_flags_from_fetch(f)) out.push_back(*flags);
    });
    // If the set was refused after expunges, the flags gathered so far are returned and the resync
    // mark covers the rest.
    if (!done.ok() && !gone_after_expunge()) co_return std::move(done).error();
    absorb();
    co_return out;
}

// CHANGEDSINCE is a fetch modifier and follows the items in its own parentheses: "(UID FLAGS)
// (CHANGEDSINCE 715)". Only messages changed after that value are reported; removed ones do not
// show up.
runtime::Task<Result<std::vector<UidFlags>>> ImapSession::fetch_uid_flags_changed_since(uint64_t modseq) {
    co_return co_await uid_flags_matching("1:*", fmt::format("(UID FLAGS) (CHANGEDSINCE {})", modseq));
}

// Stores flags with two fallbacks for keywords: those the mailbox does not keep are left out
// beforehand, and if the server refuses the rest, the system flags are tried alone.
runtime::Task<Result<void>> ImapSession::store_flags(std::string set, std::vector<std::string> flags, bool add) {
    // An empty sequence set is not valid IMAP, and there is nothing to change.
    if (set.empty()) co_return Result<void>();
    // Keywords only where the mailbox keeps them.
    std::vector<std::string> kept;
    for (std::string& flag : flags) {
        // Only adding is filtered; removing a keyword is passed on to the server.
        if (is_keyword(flag) && add && !keyword_allowed(flag)) {
            LW_DEBUG("The mailbox keeps no keyword {}; it is not stored", flag);
            continue;
        }
        kept.push_back(std::move(flag));
    }
    if (kept.empty() && !flags.empty()) co_return Result<void>();
    auto done = co_await client_.uid_store(set, flag_item(kept, add));
    if (done.ok()) {
        absorb();
        co_return done;
    }
    // Flags for messages that no longer exist need no storing, so this counts as success.
    if (gone_after_expunge()) co_return Result<void>();
    // A server may refuse a keyword outright: go on with the system flags.
    std::vector<std::string> system;
    std::copy_if(kept.begin(), kept.end(), std::back_inserter(system), [](const std::string& f) { return !is_keyword(f); });
    // If the list held no keyword, a keyword cannot be the cause and the first error stands. With
    // {\Seen, Work} refused, sizes 1 and 2 differ and \Seen goes out alone.
    if (client_.broken() || system.size() == kept.size()) co_return done;
    // Warns once per session, since the same refusal may come back with each store.
    if (!keyword_refusal_reported_) {
        keyword_refusal_reported_ = true;
        LW_WARN("The server would not store a keyword ({}); going on without it",
                logging::redact_protocol_error(done.error()));
    }
    if (system.empty()) co_return Result<void>();
    LW_CO_TRY_VOID(co_await client_.uid_store(std::move(set), flag_item(system, add)));
    absorb();
    co_return Result<void>();
}

runtime::Task<Result<void>> ImapSession::set_flags(uint32_t uid, std::vector<std::string> flags, bool add) {
    co_return co_await store_flags(std::to_string(uid), std::move(flags), add);
}

// Sends the UIDs in pieces to limit the length of each command. If one piece fails, the pieces
// before it stay stored.
runtime::Task<Result<void>> ImapSession::set_flags_many(std::vector<uint32_t> uids, std::vector<std::string> flags,
                                                        bool add) {
    for (size_t start = 0; start < uids.size(); start += kStoreChunk) {
        const size_t end = std::min(uids.size(), start + kStoreChunk);
        std::string set = fmt::format("{}", fmt::join(uids.begin() + long(start), uids.begin() + long(end), ","));
        LW_CO_TRY_VOID(co_await store_flags(std::move(set), flags, add));
    }
    co_return Result<void>();
}

runtime::Task<Result<std::optional<CopyUid>>> ImapSession::copy_message(uint32_t uid, std::string target) {
    LW_CO_TRY(std::string wire, mailbox_argument(target));
    LW_CO_TRY(auto copied, co_await client_.uid_copy(std::to_string(uid), std::move(wire)));
    absorb();
    co_return copied;
}

// Uses MOVE where the server has it. Otherwise it copies, checks the copy where it can, flags the
// original and expunges it, in that order, so a failure partway leaves the original in the
// mailbox.
runtime::Task<Result<std::optional<CopyUid>>> ImapSession::move_message(uint32_t uid, std::string target) {
    LW_CO_TRY(std::string wire, mailbox_argument(target));
    const bool has_move = co_await has_capability("MOVE");
    if (has_move) {
        LW_CO_TRY(auto moved, co_await client_.uid_move(std::to_string(uid), std::move(wire)));
        expunge_seen_ = true;
        ++expunges_;
        if (exists_ > 0) --exists_;
        absorb();
        co_return moved;
    }
    // COPY, then the original goes. Without COPYUID to show where the copy
    // went, the copy is first looked for by Message-ID: a COPY answered OK
    // that left nothing behind must not cost the original.
    std::optional<std::string> message_id;
    {
        // Read while the source is still selected, since the UID means nothing in another mailbox.
        LW_CO_TRY(auto fields, co_await client_.uid_fetch(std::to_string(uid), "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"));
        absorb();
        for (const Fetch& f : fields)
            if (const BodySection* block = f.header_fields(); f.uid == uid && block != nullptr && block->data)
                message_id = searchable_message_id(*block->data);
    }
    LW_CO_TRY(auto copied, co_await client_.uid_copy(std::to_string(uid), std::move(wire)));
    absorb();
    if (!copied && message_id) {
        // A copy is needed, because select_like clears selected_.
        const std::optional<std::string> source = selected_;
        LW_CO_TRY_VOID(co_await select_mailbox(target));
        auto found = co_await uid_search(fmt::format("HEADER Message-ID \"{}\"", *message_id));
        // The source is opened again before the search result is examined, so the session is back
        // there even when the copy was not found, and the UID STORE below reaches the right
        // mailbox.
        if (source) LW_CO_TRY_VOID(co_await select_mailbox(*source));
        if (!found) co_return std::move(found).error().context(fmt::format("Could not find the copy in {}", target));
        if (found->empty())
            co_return Error::format("The server reported the message copied to {}, but the copy is not there; the "
                                    "message stays where it was",
                                    target);
    }
    LW_CO_TRY_VOID(co_await client_.uid_store(std::to_string(uid), "+FLAGS (\\Deleted)"));
    LW_CO_TRY_VOID(co_await expunge_one(uid));
    co_return copied;
}

// False also covers a message without a usable Message-ID and a target that cannot be opened; only
// a broken connection or a failed search is an error. The target stays selected afterwards.
runtime::Task<Result<bool>> ImapSession::holds_message(std::string target, std::string message) {
    const auto message_id = message_id_of(message);
    if (!message_id) co_return false;
    auto selected = co_await select_mailbox(std::move(target));
    if (!selected.ok()) {
        if (broken()) co_return std::move(selected).error();
        co_return false;
    }
    LW_CO_TRY(auto found, co_await uid_search(fmt::format("HEADER Message-ID \"{}\"", *message_id)));
    co_return !found.empty();
}

runtime::Task<Result<void>> ImapSession::delete_message(uint32_t uid) {
    LW_CO_TRY_VOID(co_await client_.uid_store(std::to_string(uid), "+FLAGS (\\Deleted)"));
    co_return co_await expunge_one(uid);
}

// Expects the message to be flagged \Deleted already. When it cannot be removed alone, it is left
// flagged and the result is still success, with a warning in the log.
runtime::Task<Result<void>> ImapSession::expunge_one(uint32_t uid) {
    constexpr std::string_view kLeftInPlace =
        "This server cannot expunge one message, and others in the mailbox are flagged for deletion. Message {} is "
        "flagged and left in place rather than expunging theirs as well; Compact removes it when you mean to.";
    const bool has_uidplus = co_await has_capability("UIDPLUS");
    if (has_uidplus) {
        // UID EXPUNGE removes only flagged messages within the given set, so others awaiting
        // deletion are untouched.
        LW_CO_TRY(auto gone, co_await client_.uid_expunge(std::to_string(uid)));
        expunge_seen_ = true;
        expunges_ += uint32_t(gone.size());
        exists_ -= std::min<uint32_t>(exists_, uint32_t(gone.size()));
        absorb();
        co_return Result<void>();
    }
    // Plain EXPUNGE would take all flagged messages, so it is first established which ones there
    // are.
    auto deleted = co_await client_.uid_search("DELETED");
    if (!deleted.ok()) {
        LW_WARN("Could not check what else is flagged for deletion: {}", logging::redact_protocol_error(deleted.error()));
        LW_WARN(fmt::runtime(kLeftInPlace), uid);
        co_return Result<void>();
    }
    const auto& numbers = deleted->numbers;
    // For UID 42, a result of {42} lets the expunge go ahead, while {42, 77} leaves both in place.
    if (!std::all_of(numbers.begin(), numbers.end(), [&](uint32_t n) { return n == uid; })) {
        LW_WARN(fmt::runtime(kLeftInPlace), uid);
        co_return Result<void>();
    }
    co_return co_await expunge_selected_mailbox();
}

runtime::Task<Result<std::optional<AppendUid>>> ImapSession::append(std::string target, std::string message,
                                                                    std::vector<std::string> flags) {
    LW_CO_TRY(const std::string wire, mailbox_argument(target));
    // The message is copied here, not moved, because a TRYCREATE refusal needs it a second time.
    auto appended = co_await client_.append(wire, message, flags);
    const auto& done = client_.last_completion();
    // TRYCREATE is the server's hint that creating the mailbox would help. The append is repeated
    // once; if that fails too, its error is returned.
    if (!appended.ok() && !client_.broken() && done && done->status == Status::No && done->code &&
        done->code->name == "TRYCREATE") {
        LW_INFO("The server has no mailbox to append to yet; creating it");
        LW_CO_TRY_VOID(co_await client_.create(wire));
        appended = co_await client_.append(wire, std::move(message), std::move(flags));
    }
    absorb();
    co_return appended;
}

// Not a coroutine, so it answers from what the client already knows, unlike has_capability, which
// awaits the capability list.
bool ImapSession::can_append_many() const { return client_.has_capability("MULTIAPPEND"); }

// The messages are views, so their text must stay alive until the task has finished, including a
// possible second attempt.
runtime::Task<Result<std::optional<AppendUid>>> ImapSession::append_many(std::string target,
                                                                         std::vector<std::string_view> messages,
                                                                         std::vector<std::string> flags) {
    LW_CO_TRY(const std::string wire, mailbox_argument(target));
    auto appended = co_await client_.append_many(wire, messages, flags);
    const auto& done = client_.last_completion();
    if (!appended.ok() && !client_.broken() && done && done->status == Status::No && done->code &&
        done->code->name == "TRYCREATE") {
        LW_INFO("The server has no mailbox to append to yet; creating it");
        LW_CO_TRY_VOID(co_await client_.create(wire));
        appended = co_await client_.append_many(wire, std::move(messages), std::move(flags));
    }
    absorb();
    co_return appended;
}

// Sends without waiting for the outcome; the tag goes to finish_append. There is no
// create-and-retry on this path, so a missing target shows up as an error there.
runtime::Task<Result<std::string>> ImapSession::send_append_many(std::string target,
                                                                 std::vector<std::string_view> messages,
                                                                 std::vector<std::string> flags) {
    LW_CO_TRY(const std::string wire, mailbox_argument(target));
    co_return co_await client_.send_append_many(wire, std::move(messages), std::move(flags));
}

runtime::Task<Result<std::optional<AppendUid>>> ImapSession::finish_append(std::string tag) {
    auto appended = co_await client_.finish_append(std::move(tag));
    absorb();
    co_return appended;
}

// Appends, then reads the flags back and stores those the server dropped. A failed check is only
// logged, because the message itself has already been stored and an error might make the caller
// append it again.
runtime::Task<Result<void>> ImapSession::append_keeping_flags(std::string target, std::string message,
                                                              std::vector<std::string> flags) {
    // Taken before the message is moved into append().
    const auto message_id = message_id_of(message);
    LW_CO_TRY(auto appended, co_await append(target, std::move(message), flags));
    if (flags.empty()) co_return Result<void>();

    const std::optional<std::string> before = selected_;
    auto restore = [&]() -> runtime::Task<Result<void>> {
        // If nothing was selected before, the target may be left selected.
        if (before && *before != target) LW_CO_TRY_VOID(co_await select_mailbox(*before));
        co_return Result<void>();
    };
    auto check = [&]() -> runtime::Task<Result<void>> {
        if (selected_ != target) LW_CO_TRY_VOID(co_await select_mailbox(target));
        std::optional<uint32_t> uid;
        // Only a single plain number is used as the UID. A set such as "12:13", or no APPENDUID at
        // all, falls through to the search by Message-ID.
        if (appended && appended->uids.find_first_not_of("0123456789") == std::string::npos && !appended->uids.empty())
            uid = uint32_t(std::stoul(appended->uids));
        if (!uid && message_id) {
            LW_CO_TRY(auto found, co_await uid_search(fmt::format("HEADER Message-ID \"{}\"", *message_id)));
            // The results are in ascending order, so the last is the newest message with this ID.
            if (!found.empty()) uid = found.back();
        }
        // A message that cannot be found again is left as the server stored it.
        if (!uid) co_return Result<void>();
        LW_CO_TRY(auto got, co_await client_.uid_fetch(std::to_string(*uid), "(UID FLAGS)"));
        if (got.empty()) co_return Result<void>();
        std::vector<std::string> missing;
        // Only the missing flags are stored: if \Seen and \Flagged were given and \Seen is there,
        // just \Flagged is sent.
        for (const std::string& flag : flags)
            if (!got.front().has_flag(flag)) missing.push_back(flag);
        if (missing.empty()) co_return Result<void>();
        LW_DEBUG("The server dropped flags given to APPEND; storing them again");
        co_return co_await set_flags(*uid, std::move(missing), true);
    };
    auto checked = co_await check();
    if (!checked.ok()) LW_WARN("Could not check the flags of an appended message: {}", logging::redact_protocol_error(checked.error()));
    // Runs whether or not the check succeeded, so the caller gets its earlier mailbox back;
    // failing to reopen it is an error.
    co_return co_await restore();
}

}  // namespace lw::email::imap
