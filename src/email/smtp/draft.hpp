// The outgoing message as the send and draft commands hand it to the builder.
#pragma once

#include "email/types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::email::smtp {

enum class BodyKind : int { Text = 0, Markdown = 1, Html = 2 };

// One attached file. Stored with queued messages; its JSON key for
// `mime_type` is "mimeType".
struct DraftAttachment {
    std::string name;                      // the file name shown to recipients
    std::string path;                      // the file read when the message is built
    std::optional<std::string> mime_type;  // an explicit content type, else by extension

    friend bool operator==(const DraftAttachment&, const DraftAttachment&) = default;
};

struct MessageDraft {
    std::vector<types::Address> to;
    std::vector<types::Address> cc;
    std::vector<types::Address> bcc;  // written only into saved drafts
    std::string subject;
    std::string body;
    BodyKind body_kind = BodyKind::Text;
    std::vector<DraftAttachment> attachments;
    std::optional<int> priority;  // 1 (highest) to 5 (lowest)
    bool request_receipt = false;
    // The composer's switches; the commands turn them into a PgpRequest.
    bool sign = false;
    bool encrypt = false;
    // The threading fields of a reply: "<id>" and "<id> <id> ...".
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
};

}  // namespace lw::email::smtp
