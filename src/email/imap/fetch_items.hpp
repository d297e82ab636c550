// The FETCH item lists the sync and the message operations send, in one
// place so a header read, a body download and a flag pass always ask for
// the same items. Every body item is a BODY.PEEK, so fetching never sets
// \Seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lw::email::imap::fetch_items {

// The header fields read besides the envelope, in the order they are asked for.
inline constexpr std::string_view kHeaderFields =
    "X-PRIORITY IMPORTANCE PRIORITY REFERENCES LIST-ID LIST-UNSUBSCRIBE DELIVERED-TO X-ORIGINAL-TO "
    "AUTHENTICATION-RESULTS RETURN-PATH";

// A message's header record, with the structure that tells whether it has attachments.
inline constexpr std::string_view kHeaders =
    "(UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (X-PRIORITY IMPORTANCE PRIORITY "
    "REFERENCES LIST-ID LIST-UNSUBSCRIBE DELIVERED-TO X-ORIGINAL-TO AUTHENTICATION-RESULTS RETURN-PATH)])";

// The same without BODYSTRUCTURE, for servers that fail on it.
inline constexpr std::string_view kHeadersWithoutStructure =
    "(UID FLAGS RFC822.SIZE ENVELOPE BODY.PEEK[HEADER.FIELDS (X-PRIORITY IMPORTANCE PRIORITY "
    "REFERENCES LIST-ID LIST-UNSUBSCRIBE DELIVERED-TO X-ORIGINAL-TO AUTHENTICATION-RESULTS RETURN-PATH)])";

// The whole message, as stored.
inline constexpr std::string_view kWholeMessage = "BODY.PEEK[]";

// The header block alone, as the filters read it.
inline constexpr std::string_view kRawHeaders = "BODY.PEEK[HEADER]";

// The flag pass.
inline constexpr std::string_view kFlags = "(UID FLAGS)";

// The flag pass of a CONDSTORE mailbox: only what changed after `modseq`.
std::string flags_changed_since(uint64_t modseq);

}  // namespace lw::email::imap::fetch_items
