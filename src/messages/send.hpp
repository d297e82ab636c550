// Sending a composed message: the one send path of the program. The
// composer's Send and the outbox both call send_draft. It expands contact
// groups and nicknames, checks the draft, chooses the sender, runs the
// outgoing filters, builds the message (or redirects a stored one), hands
// it to a new SMTP connection and then files the sent copy (after_send.hpp).
//
// Once the server has accepted the message the send has succeeded: nothing
// after that turns it into a failure.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "contacts/contact.hpp"
#include "mail_services.hpp"
#include "messages/draft.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"
#include "storage/config/lists.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages {

// Who a new message is from. It gives From, Reply-To and the signer, never
// the envelope sender, which is always the account's own address.
struct ResolvedSender {
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> reply_to;

    friend bool operator==(const ResolvedSender&, const ResolvedSender&) = default;
};

// The identity of that id (trimmed, compared exactly), else the account.
// An unknown id is logged and sends as the account. An identity's From
// name is its display name, else the account's, else its own name (its
// label), so that a message from it never goes out under a bare address
// while it has a name.
ResolvedSender resolve_sender(const storage::config::AccountConfig& account,
                              const std::optional<std::string>& identity_id);

// One address list with contact groups and nicknames expanded through the
// address book. Never fails; an entry whose address comes out empty stays.
// An address met twice is listed once, where it came first, under the
// first name either copy gave it (a group's bare member takes the name the
// same address was typed with).
std::vector<Address> expand_group_addresses(const contacts::ContactBook& book, const std::vector<Address>& list);

// The addresses the typed recipients stand for, as the send will write to
// them: group names and nicknames expanded, each address once.
std::vector<std::string> recipient_addresses(const contacts::ContactBook& book, const std::vector<std::string>& typed);

// "name <email>" (name trimmed, when not blank), else the address alone;
// and the reverse, for the texts the address book hands back.
std::string recipient_text(const Address& address);
Address address_from_text(std::string_view text);

// What the outgoing filters asked of one message.
struct OutgoingChanges {
    std::optional<std::uint8_t> priority;  // the last valid setPriority, 1 to 5
    std::vector<std::string> copy_targets;  // mailbox paths, in order, no repeats
};
// Walks the actions of the matching outgoing filters: "setPriority" with 1
// to 5 (a leading "+" and white space allowed) sets the priority, "move"
// and "copy" add the path after the first ':' of their mailbox id, any
// other action is logged and skipped.
OutgoingChanges apply_outgoing_actions(const std::vector<storage::config::FilterAction>& actions);

// The envelope recipients: every To, then Cc, then Bcc address, as stored.
std::vector<std::string> envelope_recipients(const DraftInput& draft);

struct SendOptions {
    // How long each step after the send that talks to a server may take.
    std::chrono::steady_clock::duration after_send_limit = std::chrono::seconds(30);
    // Whether to start the background refresh of Sent after filing the copy.
    bool refresh_sent = true;
    // Called once the message is ready, right before the SMTP connection is
    // made; an error ends the send there, with nothing sent.
    std::function<Result<void>()> submitting;
    // Called as soon as the server has accepted the message and the send
    // is recorded (sent_copies.hpp), before the sent copy is filed.
    std::function<void()> accepted;
    // The outbox entry being sent, for the record of the send.
    std::optional<std::string> outbox_entry;
};

// Sends the draft. Errors are the finished texts the composer and the
// outbox show: "No recipients specified", "Invalid redirect: message ID is
// empty", "Failed to load account: {}", "Failed to fetch original message
// for redirect: {}", "Failed to build message: {}", "Failed to connect to
// SMTP: {}", "Failed to send message: {}", and the OpenPGP texts.
runtime::Task<Result<void>> send_draft(AppHandle& app, std::shared_ptr<MailServices> state, DraftInput draft,
                                       SendOptions options = {});

}  // namespace lw::messages
