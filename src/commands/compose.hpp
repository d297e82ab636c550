// The composer's commands: sending a message, saving and reopening drafts.
#pragma once

#include "ipc/command_table.hpp"
#include "messages/draft.hpp"
#include "messages/drafts.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace lw::commands::compose {

// A composed message, read by the draft record's own reader.
struct DraftArgs {
    ipc::JsonOf<ipc::InputOf<lw::messages::DraftInput>> draft;
};
// `queuedMessageId`: the outbox entry the composer was opened from, which
// the send takes out of the outbox.
struct SendArgs {
    ipc::JsonOf<ipc::InputOf<lw::messages::DraftInput>> draft;
    std::optional<std::string> queued_message_id;
};
struct LoadDraftArgs {
    std::string message_id;
};

// The `draft` argument of the commands that take a composed message:
// "invalid args `draft` for command `{}`: {}" with the record reader's text.
Result<lw::messages::DraftInput> read_draft_argument(const ipc::Call& call, const Json& draft);

// send_message {draft, queuedMessageId?}: null once the server has accepted the message.
runtime::Task<Result<std::nullptr_t>> send_message(const ipc::Call& call, SendArgs args);
// save_draft {draft}: the draft's id, once its copy is in the Drafts folder.
runtime::Task<Result<std::string>> save_draft(const ipc::Call& call, DraftArgs args);
// load_draft {messageId}: the stored message as a draft for the composer.
runtime::Task<Result<lw::messages::LoadedDraft>> load_draft(const ipc::Call& call, LoadDraftArgs args);

}  // namespace lw::commands::compose

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::compose::DraftArgs> =
    record("DraftArgs", required("draft", &commands::compose::DraftArgs::draft));
template <>
inline constexpr auto fields_of<commands::compose::SendArgs> = record("SendArgs",
    required("draft", &commands::compose::SendArgs::draft),
    optional("queuedMessageId", &commands::compose::SendArgs::queued_message_id));
template <>
inline constexpr auto fields_of<commands::compose::LoadDraftArgs> =
    record("LoadDraftArgs", required("messageId", &commands::compose::LoadDraftArgs::message_id));

}  // namespace lw::storage::config
