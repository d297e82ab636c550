// Redirected messages (Resent-* fields, RFC 5322 section 3.6.6) and the loop
// guard that recognises messages this program produced automatically.
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"
#include "email/types.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::smtp {

struct RedirectOptions {
    // Sources of the three new UUIDs and of Resent-Date; tests pin them.
    std::function<std::string()> new_uuid;  // default: lw::new_uuid_v4
    std::function<time::Instant()> now;     // default: time::now
};

// Re-composes a received message for new recipients: a new header block
// naming the redirecting user first, then the first HTML body (or text body)
// and every attachment, re-encoded. Fails with "Failed to parse original
// message", or when an address would carry a control character into a header.
Result<std::string> build_redirect_message(std::string_view original, std::string_view redirecting_address,
                                           const std::vector<types::Address>& recipients,
                                           const RedirectOptions& options = {});

// True when the message carries this program's marker ("Larkwhistle" in
// X-Forwarded-By, X-Resent-By or X-Auto-Replied-By).
bool is_automated_by_us(std::string_view message);

// The text before the first blank CRLF line, as UTF-8 (U+FFFD for invalid
// bytes); the whole text when there is none.
std::string header_block(std::string_view message);

// The trimmed value of the first header line of that name (letter case
// ignored). Folded continuation lines are not joined.
std::optional<std::string> header_value(std::string_view header_section, std::string_view name);

}  // namespace lw::email::smtp
