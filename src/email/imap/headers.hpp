// Message header records from FETCH responses: addresses, priority, the
// header fields the sync keeps and whether the body structure shows an
// attachment. Pure functions; nothing here fails.
#pragma once

#include "email/imap/objects.hpp"
#include "email/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::imap {

// The header fields every header fetch asks for besides the ENVELOPE.
inline constexpr std::string_view kHeaderFields =
    "BODY.PEEK[HEADER.FIELDS (X-PRIORITY IMPORTANCE PRIORITY REFERENCES LIST-ID LIST-UNSUBSCRIBE DELIVERED-TO "
    "X-ORIGINAL-TO AUTHENTICATION-RESULTS RETURN-PATH)]";
// The item lists of the header fetches, with and without BODYSTRUCTURE.
extern const std::string kHeaderItemsWithStructure;
extern const std::string kHeaderItemsWithoutStructure;

// The record of one FETCH response; none without an ENVELOPE.
std::optional<types::MessageHeader> header_from_fetch(const Fetch& response, std::string_view account_id,
                                                      std::string_view mailbox_id);
// The same, taking the texts it can keep whole out of the response.
std::optional<types::MessageHeader> header_from_fetch(Fetch&& response, std::string_view account_id,
                                                      std::string_view mailbox_id);

// What a FETCH response's ENVELOPE leaves out that the message's own header
// can give: servers send NIL for the date and subject of some messages (a
// huge To header), and some describe a message they cannot parse as empty
// (RFC822.SIZE 0, every envelope field NIL). A server that reads a header
// block otherwise than the message reader does (one that starts with a
// byte-order mark, or ends its lines with CR alone) leaves out the sender,
// the date or the subject too.
enum class MissingFromEnvelope { Nothing, SomeFields, Everything };
MissingFromEnvelope missing_from_envelope(const Fetch& response);

// The header asked for a message whose envelope left something out: the
// whole block, which the message reader reads as it reads the message.
inline constexpr std::string_view kEnvelopeFallbackItems = "(UID RFC822.SIZE BODY.PEEK[HEADER])";

// Fills what the envelope left out of `header` from the answer to
// kEnvelopeFallbackItems: every field the header reads that is empty, and
// for `Everything` a size above 0.
void fill_from_header_fields(types::MessageHeader& header, const Fetch& fields, MissingFromEnvelope missing);

// ENVELOPE addresses as records, every entry kept (group markers too).
std::vector<types::Address> parse_addresses(const std::vector<EnvelopeAddress>& addresses);

// The value of header field `name` in a header block, continuation lines
// joined by single spaces; none when absent or empty.
std::optional<std::string> unfolded_header(std::string_view block, std::string_view name);

// The priority (1 to 5) the X-Priority, Priority and Importance fields of a
// header block give; the first line that gives one wins.
std::optional<uint8_t> priority_of(std::string_view block);

// Whether a body structure holds a part a person would call an attachment.
bool structure_carries_attachment(const BodyStructure& node, bool inside_related);
bool part_is_attachment(const BodyStructure& part, bool inside_related);

}  // namespace lw::email::imap
