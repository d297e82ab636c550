// The reader's message commands, the licence texts and opening a web link,
// as the front end asks for them.
#pragma once

#include "ipc/command_table.hpp"
#include "messages/records.hpp"
#include "resources.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::commands::messages {

struct UrlArgs {
    std::string url;
};
struct TokenArgs {
    std::string token;
};
struct MessageArgs {
    std::string message_id;
};
struct MailboxArgs {
    std::string mailbox_id;
};
struct HeaderPageArgs {
    std::string mailbox_id;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
};
struct MarkReadArgs {
    std::string message_id;
    bool read = false;
};
struct StatusArgs {
    std::string message_id;
    std::optional<bool> seen;
    std::optional<bool> answered;
    std::optional<bool> forwarded;
    std::optional<bool> redirected;
};
struct FlagArgs {
    std::string message_id;
    bool flagged = false;
};
struct DeleteArgs {
    std::string message_id;
    std::optional<bool> permanent;
};
struct MoveArgs {
    std::string message_id;
    std::string target_mailbox_id;
};

// read_license: {notice, license}, the two texts installed with the program.
runtime::Task<Result<resources::LicenseTexts>> read_license(const ipc::Call& call, ipc::NoArgs);
// open_third_party_notices: opens the notices file with the desktop's viewer.
runtime::Task<Result<std::nullptr_t>> open_third_party_notices(const ipc::Call& call, ipc::NoArgs);
// open_link {url}: an http or https address in the desktop's browser.
runtime::Task<Result<std::nullptr_t>> open_link(const ipc::Call& call, UrlArgs args);
// open_flagged_link {token}: the message link the link check held, once the
// person confirmed it: opened and recorded in the link history.
runtime::Task<Result<std::nullptr_t>> open_flagged_link(const ipc::Call& call, TokenArgs args);

// get_message_headers {mailboxId, offset, limit}: one page of header lines, newest first.
runtime::Task<Result<std::vector<lw::messages::MessageHeader>>> get_message_headers(const ipc::Call& call,
                                                                                  HeaderPageArgs args);
// get_message {messageId}: the whole message for the reader; marks nothing read.
runtime::Task<Result<lw::messages::Message>> get_message(const ipc::Call& call, MessageArgs args);
// get_message_source {messageId}: the raw message as text (invalid UTF-8 replaced).
runtime::Task<Result<std::string>> get_message_source(const ipc::Call& call, MessageArgs args);

// mark_message_read {messageId, read}: null.
runtime::Task<Result<std::nullptr_t>> mark_message_read(const ipc::Call& call, MarkReadArgs args);
// mark_mailbox_read {mailboxId}: how many messages changed from unread to read.
runtime::Task<Result<std::size_t>> mark_mailbox_read(const ipc::Call& call, MailboxArgs args);
// set_message_status {messageId, seen?, answered?, forwarded?, redirected?}: null.
runtime::Task<Result<std::nullptr_t>> set_message_status(const ipc::Call& call, StatusArgs args);
// toggle_message_flag {messageId, flagged}: null; sets the value given.
runtime::Task<Result<std::nullptr_t>> toggle_message_flag(const ipc::Call& call, FlagArgs args);
// delete_message {messageId, permanent?}: null.
runtime::Task<Result<std::nullptr_t>> delete_message(const ipc::Call& call, DeleteArgs args);
// move_message {messageId, targetMailboxId}: the target mailbox id.
runtime::Task<Result<std::string>> move_message(const ipc::Call& call, MoveArgs args);

}  // namespace lw::commands::messages

namespace lw::storage::config {

// The licence texts, as the first start shows them.
template <>
inline constexpr auto fields_of<resources::LicenseTexts> = record("LicenseTexts",
    required("notice", &resources::LicenseTexts::notice),
    required("license", &resources::LicenseTexts::license));

namespace message_commands = commands::messages;

template <>
inline constexpr auto fields_of<message_commands::UrlArgs> =
    record("UrlArgs", required("url", &message_commands::UrlArgs::url));
template <>
inline constexpr auto fields_of<message_commands::TokenArgs> =
    record("TokenArgs", required("token", &message_commands::TokenArgs::token));
template <>
inline constexpr auto fields_of<message_commands::MessageArgs> =
    record("MessageArgs", required("messageId", &message_commands::MessageArgs::message_id));
template <>
inline constexpr auto fields_of<message_commands::MailboxArgs> =
    record("MailboxArgs", required("mailboxId", &message_commands::MailboxArgs::mailbox_id));
template <>
inline constexpr auto fields_of<message_commands::HeaderPageArgs> = record("HeaderPageArgs",
    required("mailboxId", &message_commands::HeaderPageArgs::mailbox_id),
    required("offset", &message_commands::HeaderPageArgs::offset),
    required("limit", &message_commands::HeaderPageArgs::limit));
template <>
inline constexpr auto fields_of<message_commands::MarkReadArgs> = record("MarkReadArgs",
    required("messageId", &message_commands::MarkReadArgs::message_id),
    required("read", &message_commands::MarkReadArgs::read));
template <>
inline constexpr auto fields_of<message_commands::StatusArgs> = record("StatusArgs",
    required("messageId", &message_commands::StatusArgs::message_id),
    optional("seen", &message_commands::StatusArgs::seen),
    optional("answered", &message_commands::StatusArgs::answered),
    optional("forwarded", &message_commands::StatusArgs::forwarded),
    optional("redirected", &message_commands::StatusArgs::redirected));
template <>
inline constexpr auto fields_of<message_commands::FlagArgs> = record("FlagArgs",
    required("messageId", &message_commands::FlagArgs::message_id),
    required("flagged", &message_commands::FlagArgs::flagged));
template <>
inline constexpr auto fields_of<message_commands::DeleteArgs> = record("DeleteArgs",
    required("messageId", &message_commands::DeleteArgs::message_id),
    optional("permanent", &message_commands::DeleteArgs::permanent));
template <>
inline constexpr auto fields_of<message_commands::MoveArgs> = record("MoveArgs",
    required("messageId", &message_commands::MoveArgs::message_id),
    required("targetMailboxId", &message_commands::MoveArgs::target_mailbox_id));

}  // namespace lw::storage::config
