// The outgoing message builder: one complete RFC 5322 text with MIME
// structure, every line ending in CRLF and no line longer than 998
// characters (long address lists and subjects are folded).
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"
#include "email/smtp/draft.hpp"
#include "email/smtp/sealer.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lw::email::smtp {

struct BuildOptions {
    // Saved drafts keep their Bcc line; messages that are sent never carry one.
    bool write_bcc = false;
    // The sources of the message's identity and Date; tests pin them.
    std::function<std::string()> new_uuid;      // default: lw::new_uuid_v4
    std::function<time::Instant()> now;         // default: time::now
};

// Builds the message of a draft, sealed as PGP/MIME when `pgp` asks for it.
// Errors are finished texts: an attachment that cannot be read, a sender,
// recipient or content type holding a control character, or the sealer's
// own text, unchanged.
Result<std::string> build_message_with_pgp(const MessageDraft& draft, std::string_view from_address,
                                           const std::optional<std::string>& from_name,
                                           const std::optional<std::string>& reply_to,
                                           const std::optional<PgpRequest>& pgp, const BuildOptions& options = {});

}  // namespace lw::email::smtp
