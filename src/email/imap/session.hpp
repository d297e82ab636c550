// A signed-in IMAP connection and the commands the program sends on it:
// selecting and listing mailboxes, fetching headers, bodies, UIDs and flags,
// storing flags, copying, moving, deleting and appending messages.
//
// Mailbox names are UTF-8 everywhere in the program and modified UTF-7 on
// the wire; every command that carries one converts it with `wire_name`
// and sends it quoted (or as a literal) through the command builder, which
// refuses CR, LF and NUL.
//
// Servers differ, and the commands here absorb the differences: a SELECT
// without UIDNEXT asks for the highest UID, a missing MOVE or UIDPLUS falls
// back to COPY and a careful EXPUNGE, keywords are stored only where the
// mailbox keeps them, and expunges the session cannot account for mark the
// mailbox for a resynchronisation by UID instead of failing.
#pragma once

#include "base/error.hpp"
#include "email/imap/client.hpp"
#include "email/types.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::imap {

// What the program keeps of a SELECT answer.
struct MailboxStatus {
    uint32_t exists = 0;
    uint32_t recent = 0;
    std::optional<uint32_t> uid_validity;
    // From the answer, or else one past the highest UID in the mailbox.
    std::optional<uint32_t> uid_next;
    std::optional<uint64_t> highest_modseq;

    friend bool operator==(const MailboxStatus&, const MailboxStatus&) = default;
};

// One entry of a flag read.
struct UidFlags {
    uint32_t uid = 0;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool draft = false;

    friend bool operator==(const UidFlags&, const UidFlags&) = default;
};

// A FETCH response the parser could not read: that message is left out.
struct UnreadableMessage {
    std::optional<uint32_t> uid;
    Error error;
};

// The header records of one fetch, in the server's order, and the messages
// whose responses could not be read.
struct HeaderBatch {
    std::vector<types::MessageHeader> headers;
    std::vector<UnreadableMessage> unreadable;
};

// The flag item lists of the flag pass.
inline constexpr std::string_view kFlagItems = "(UID FLAGS)";
inline constexpr size_t kStoreChunk = 500;

// The server's (modified UTF-7) name of a mailbox path, and back. A name the
// server sent that is not valid modified UTF-7 is kept as it was and goes
// back to the server unchanged.
std::string wire_name(std::string_view path);
std::string text_name(std::string_view wire);

// A mailbox path as every command sends it: its wire name, refused when it
// holds CR, LF or NUL ("A mailbox name cannot contain a line break or NUL").
// The command builder then quotes it (or sends it as a literal).
Result<std::string> mailbox_argument(std::string_view path);
// The IMAP quoted string of a mailbox name as sent on the wire; refuses CR,
// LF and NUL.
Result<std::string> quoted_mailbox(std::string_view name);

// The mailbox record of one LIST entry (its name already in UTF-8); none for
// a name with a control character in it.
std::optional<types::Mailbox> mailbox_from_list(std::string_view account_id, const ListEntry& entry);

class ImapSession {
public:
    using HeaderSink = std::function<void(types::MessageHeader&&)>;

    explicit ImapSession(Client client);
    ImapSession(ImapSession&&) noexcept = default;
    ImapSession& operator=(ImapSession&&) noexcept = default;

    Client& client() { return client_; }
    bool is_tls() const { return client_.is_tls(); }
    bool broken() const { return client_.broken(); }
    bool stopped_answering() const { return client_.stopped_answering(); }
    // Why the connection broke, once it has.
    const std::optional<Error>& failure() const { return client_.failure(); }
    // The mailbox the last successful SELECT chose, if any.
    const std::optional<std::string>& selected() const { return selected_; }
    // The selected mailbox changed in a way the session could not follow
    // (expunges it was not told of, or a UID set refused after expunges):
    // resynchronise it by UID.
    bool resync_needed() const { return resync_needed_; }
    void clear_resync_needed() { resync_needed_ = false; }

    // --- Mailboxes
    runtime::Task<Result<MailboxStatus>> select_mailbox(std::string path);
    // SELECT with CONDSTORE; a server without it gets a plain SELECT.
    runtime::Task<Result<MailboxStatus>> select_mailbox_tracking_changes(std::string path);
    // Asks CAPABILITY afresh each time; a failure is logged and answers no.
    runtime::Task<bool> has_capability(std::string name);
    runtime::Task<bool> supports_condstore();
    // Every mailbox the server lists, up to kMaxMailboxes of them (the
    // inbox is kept wherever it comes); more are left out, and the text
    // saying so is logged and kept in list_warning() until the next list.
    static constexpr size_t kMaxMailboxes = 5000;
    runtime::Task<Result<std::vector<types::Mailbox>>> list_mailboxes(std::string account_id);
    const std::optional<std::string>& list_warning() const { return list_warning_; }
    // The mailboxes the last list left out for a line break or NUL in their
    // names, each said in a sentence that names it.
    const std::vector<std::string>& ignored_mailboxes() const { return ignored_mailboxes_; }
    runtime::Task<Result<void>> create_mailbox(std::string path);
    // The prefix new mailboxes take ("INBOX." on servers that keep every
    // mailbox under the inbox): the personal namespace where the server
    // offers NAMESPACE; empty otherwise or when it cannot be read.
    runtime::Task<std::string> personal_prefix();
    // CREATE marking the mailbox with a special-use attribute ("\\Trash")
    // where the server offers CREATE-SPECIAL-USE, else a plain CREATE.
    // Answers whether the attribute was given.
    runtime::Task<Result<bool>> create_special_mailbox(std::string path, std::string attribute);
    // Whether the last command the server completed was refused with this
    // response code ("TRYCREATE", "ALREADYEXISTS").
    bool last_refused_with(std::string_view code) const;
    // A \Noselect placeholder the server will not delete (`placeholder`) is
    // no failure: it simply leaves the tree.
    runtime::Task<Result<void>> delete_mailbox(std::string path, bool placeholder = false);
    runtime::Task<Result<void>> rename_mailbox(std::string from, std::string to);
    runtime::Task<Result<void>> expunge_selected_mailbox();
    runtime::Task<Result<void>> purge_selected_mailbox();
    // NOOP: the server's news of the selected mailbox (messages that
    // arrived since the SELECT become visible to UID commands).
    runtime::Task<Result<void>> noop();
    // LOGOUT; the connection is closed either way.
    static runtime::Task<Result<void>> logout(ImapSession session);
    runtime::Task<Result<void>> logout_in_place();

    // --- Messages (by UID in the selected mailbox)
    runtime::Task<Result<std::string>> fetch_message(uint32_t uid);
    // Whole messages of a UID set ("7,5,3") in one UID FETCH, each handed to
    // `sink` with its UID as it arrives. UIDs the server sends nothing for
    // are simply not handed over. Each message's bytes stay in the buffer
    // they were received in, held for as long as the sink keeps them.
    runtime::Task<Result<void>> fetch_messages(std::string set, std::function<void(uint32_t, HeldBytes&&)> sink);
    // The same in two steps, so that up to two can be on their way: the
    // UID FETCH is sent and its tag returned, and finish_messages_ahead
    // reads its answer. Answers read then may belong to the other one sent:
    // the sink tells them apart by UID. Finished in the order sent.
    runtime::Task<Result<std::string>> send_messages_ahead(std::string set);
    runtime::Task<Result<void>> finish_messages_ahead(std::string tag, std::function<void(uint32_t, HeldBytes&&)> sink);
    runtime::Task<Result<HeaderBatch>> fetch_headers_by_uid(std::string set, std::string account_id, std::string mailbox_id);
    runtime::Task<Result<HeaderBatch>> fetch_headers_by_uid_without_structure(std::string set, std::string account_id,
                                                                            std::string mailbox_id);
    runtime::Task<Result<HeaderBatch>> headers_by_uid_matching(std::string set, std::string items, std::string account_id,
                                                               std::string mailbox_id);
    // By message sequence numbers.
    runtime::Task<Result<HeaderBatch>> headers_matching(std::string set, std::string items, std::string account_id,
                                                        std::string mailbox_id);
    // headers_matching in two steps: the FETCH is sent at once and its
    // answer read by finish_headers_ahead, so that the server can be on it
    // while the caller stores the batch before. No other command may run in
    // between (Client::send_fetch_ahead).
    runtime::Task<Result<std::string>> send_headers_ahead(std::string set, std::string items);
    runtime::Task<Result<HeaderBatch>> finish_headers_ahead(std::string tag, std::string account_id,
                                                            std::string mailbox_id);
    // Each record goes to `sink` as its response arrives; nothing of the
    // answer is held. Returns the unreadable messages.
    runtime::Task<Result<std::vector<UnreadableMessage>>> each_header(bool by_uid, std::string set, std::string items,
                                                                      std::string account_id, std::string mailbox_id,
                                                                      HeaderSink sink);
    runtime::Task<Result<std::vector<uint32_t>>> uid_list();
    // The Message-ID header of every message of the selected mailbox from
    // UID `from_uid` on, by UID (empty for a message without one), read in
    // one pass.
    runtime::Task<Result<void>> each_message_id(std::function<void(uint32_t uid, std::string message_id)> sink,
                                                uint32_t from_uid = 1);
    runtime::Task<Result<std::vector<uint32_t>>> uid_search(std::string criteria);
    runtime::Task<Result<std::vector<UidFlags>>> uid_flags_matching(std::string set, std::string items);
    runtime::Task<Result<std::vector<UidFlags>>> fetch_uid_flags_changed_since(uint64_t modseq);
    runtime::Task<Result<void>> set_flags(uint32_t uid, std::vector<std::string> flags, bool add);
    runtime::Task<Result<void>> set_flags_many(std::vector<uint32_t> uids, std::vector<std::string> flags, bool add);
    runtime::Task<Result<void>> store_flags(std::string set, std::vector<std::string> flags, bool add);
    // Both answer where the copy went (COPYUID) when the server says.
    runtime::Task<Result<std::optional<CopyUid>>> copy_message(uint32_t uid, std::string target);
    runtime::Task<Result<std::optional<CopyUid>>> move_message(uint32_t uid, std::string target);
    runtime::Task<Result<void>> delete_message(uint32_t uid);
    runtime::Task<Result<void>> expunge_one(uint32_t uid);
    // APPEND (a server answering [TRYCREATE] gets the mailbox created and
    // the APPEND once more); the APPENDUID when the server gives one.
    runtime::Task<Result<std::optional<AppendUid>>> append(std::string target, std::string message,
                                                           std::vector<std::string> flags);
    // Whether append_many can be used: the server takes several messages
    // in one APPEND (MULTIAPPEND).
    bool can_append_many() const;
    // The messages in one APPEND, all stored or none ([TRYCREATE] handled as
    // by append). They must stay alive until the call ends.
    runtime::Task<Result<std::optional<AppendUid>>> append_many(std::string target,
                                                                std::vector<std::string_view> messages,
                                                                std::vector<std::string> flags);
    // Whether APPENDs of several can be sent before the one before has
    // ended (MULTIAPPEND and LITERAL+).
    bool can_send_appends_ahead() const { return client_.can_send_appends_ahead(); }
    // An APPEND of several sent without waiting for its end (the target must
    // exist); its tag, for finish_append. The messages must stay alive until
    // it is finished. APPENDs are finished in the order they were sent, and
    // nothing else uses the session while one is unfinished.
    runtime::Task<Result<std::string>> send_append_many(std::string target, std::vector<std::string_view> messages,
                                                        std::vector<std::string> flags);
    runtime::Task<Result<std::optional<AppendUid>>> finish_append(std::string tag);
    // Whether `target` (selected for this) holds a message with the
    // Message-ID of `message`; false for a message without one a SEARCH can
    // name, or a mailbox that cannot be selected.
    runtime::Task<Result<bool>> holds_message(std::string target, std::string message);
    // APPEND, then makes sure the flags stuck: a server may drop them
    // silently. Finds the new message by APPENDUID or by its Message-ID and
    // stores the missing flags; the mailbox selected before is selected again.
    runtime::Task<Result<void>> append_keeping_flags(std::string target, std::string message,
                                                     std::vector<std::string> flags);

    // Untagged responses no command used, oldest first; the queue is emptied.
    std::vector<Response> take_unsolicited();

private:
    // each_header, its FETCH either run now or, with `ahead`, sent before
    // under that tag.
    // With `range`, responses to sequence numbers outside it belong to a
    // later command sent ahead and are kept for it.
    runtime::Task<Result<std::vector<UnreadableMessage>>> headers_into(bool by_uid, std::optional<std::string> ahead,
                                                                       std::string set, std::string items,
                                                                       std::string account_id, std::string mailbox_id,
                                                                       HeaderSink sink,
                                                                       std::optional<std::pair<uint32_t, uint32_t>> range
                                                                       = std::nullopt);

    runtime::Task<Result<MailboxStatus>> select_like(std::string path, bool condstore);
    // Reads what the server said unasked: EXISTS and EXPUNGE keep the count.
    void absorb();
    bool keyword_allowed(std::string_view flag) const;
    // A BAD answer to a UID set after expunges: some UIDs are gone.
    bool gone_after_expunge();

    Client client_;
    std::optional<std::string> selected_;
    std::optional<std::vector<std::string>> permanent_flags_;
    std::optional<std::string> list_warning_;
    std::vector<std::string> ignored_mailboxes_;
    uint32_t exists_ = 0;
    uint32_t expunges_ = 0;
    bool expunge_seen_ = false;  // since the last SELECT, by us or announced
    bool resync_needed_ = false;
    bool keyword_refusal_reported_ = false;
    std::deque<Response> unsolicited_;
    // The sequence numbers each FETCH sent ahead asked for, by tag. A server
    // may work on pipelined FETCHes at once and mix their responses; those
    // of a later one that came in an earlier one's answer wait in
    // `early_fetches_` for it.
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> ahead_ranges_;
    std::vector<Fetch> early_fetches_;
};

}  // namespace lw::email::imap
