// What follows an accepted message: the copy filed in Sent (on the IMAP
// server, or for a POP3 account in its local Sent mailbox), the copies the
// outgoing filters asked for, and the mark on the message that was replied
// to, forwarded or redirected. Every step that talks to a server runs under
// a time limit, and no step can turn the send into a failure: each logs its
// own trouble as a warning.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "event.hpp"
#include "storage/config/fields.hpp"
#include "mail_services.hpp"
#include "messages/draft.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw::messages {

struct AfterSend {
    storage::config::AccountConfig account;
    std::string message;                    // the bytes exactly as sent
    std::vector<std::string> copy_targets;  // mailbox paths the filters asked for
    DraftInput draft;
    std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
    bool refresh_sent = true;
    // The steps to run: an interrupted send's are run again only where they
    // were not done.
    bool file_sent_copy = true;
    bool file_filter_copies = true;
    bool mark_source = true;
    // Finishing the work of an interrupted send: a copy the killed process
    // may have filed already is looked for (by its Message-ID) first.
    bool look_before_filing = false;
};

// Which steps are done: run to their end (a failure logged is not done), or
// not asked for.
struct AfterSendDone {
    bool sent_copy = false;
    bool filter_copies = false;
    bool source_mark = false;
};

runtime::Task<AfterSendDone> after_sending_steps(AppHandle& app, std::shared_ptr<MailServices> state, AfterSend work);

// The message the send answered and how it is marked: the first of the
// reply, forward and redirect ids that is present.
enum class SourceAction { Answered, Forwarded, Redirected };
struct SourceMark {
    std::string message_id;
    SourceAction action = SourceAction::Answered;
};
std::optional<SourceMark> source_mark_of(const DraftInput& draft);

// A message the send answered, forwarded or redirected, and which of the
// three marks it now carries: that one true, the other two empty.
struct MessageFlagsChanged {
    std::optional<bool> answered;
    std::optional<bool> forwarded;
    std::string message_id;
    std::optional<bool> redirected;
};

inline constexpr Event<MessageFlagsChanged> kMessageFlagsChanged{"message-flags-changed"};

MessageFlagsChanged flags_changed(const SourceMark& mark);
// Its JSON: the chosen field true, the other two null.
Json flags_changed_payload(const SourceMark& mark);

// Stores the sent copy of a POP3 account in its local Sent mailbox: the
// mbox file, its row (UID one above the mailbox's highest, taken under the
// file's write lock), its index document and mailboxes.json. Returns the
// new message's id. Errors: "Could not parse the message that was just
// sent", "Failed to open storage: {}", "Could not save the sent message:
// {}", "Could not record the sent message: {}", mailboxes.json's.
Result<std::string> store_sent_locally(MailServices& state, const std::string& account_id, const std::string& message);

}  // namespace lw::messages

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<messages::MessageFlagsChanged> = record("MessageFlagsChanged",
    optional("answered", &messages::MessageFlagsChanged::answered),
    optional("forwarded", &messages::MessageFlagsChanged::forwarded),
    required("messageId", &messages::MessageFlagsChanged::message_id),
    optional("redirected", &messages::MessageFlagsChanged::redirected));

}  // namespace lw::storage::config
