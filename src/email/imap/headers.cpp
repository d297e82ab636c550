/*
 * Turns FETCH responses into message header records. Both header_from_fetch overloads run
 * header_of, which gathers envelope, flags, size, body structure and kept header fields; the
 * rvalue overload may move texts out of the response. Envelopes with gaps take a second stage:
 * missing_from_envelope judges the response, and fill_from_header_fields then fills what is still
 * empty in the record from an answer that carries the whole header block. The line-based field
 * readers work on text already made valid UTF-8, and a value they can't find is left unset rather
 * than reported.
 */
#include "email/imap/headers.hpp"

#include "base/ascii.hpp"
#include "mail.hpp"
#include "mend.hpp"
#include "read_message.hpp"
#include "rfc2047.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>

namespace lw::email::imap {
namespace {

// Folds only `text`, so `prefix` must be passed in lower case: an upper-case letter in it could
// never match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii::to_lower(text[i]) != prefix[i]) return false;
    return true;
}

// Calls `each(line)` for every line of the block: split at LF, a CR before
// the LF removed. `each` returns false to stop.
template <typename F>
void for_each_line(std::string_view text, F&& each) {
    // Text ending in LF gives no extra empty line: "a\r\nb\n" yields "a" and "b". Empty text
    // yields no call at all.
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!each(line)) return;
        // Has to come before lf + 1, which would wrap from npos to 0 and repeat the same line for
        // ever.
        if (lf == std::string_view::npos) return;
        text.remove_prefix(lf + 1);
    }
}

bool is_ascii_space(char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; }

// utf8::trim, without decoding the whole text when both of its ends are
// ASCII (as header lines nearly always are): white space of ASCII is cut
// byte by byte, and only an end that is not ASCII is left to utf8::trim.
std::string_view trim(std::string_view text) {
    size_t from = 0;
    size_t to = text.size();
    while (from < to && is_ascii_space(text[from])) ++from;
    while (to > from && is_ascii_space(text[to - 1])) --to;
    text = text.substr(from, to - from);
    // char may be signed, so the bytes are compared as unsigned. An end of 0x80 or above may
    // belong to a wider white space character, which only decoding can tell.
    if (!text.empty() &&
        (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80))
        return utf8::trim(text);
    return text;
}

std::optional<uint8_t> priority_of_line(std::string_view name, std::string_view value) {
    if (ascii::iequals(name, "x-priority") || ascii::iequals(name, "priority")) {
        // The first digit decides, wherever it stands: "3 (Normal)" gives 3. A first digit outside
        // 1 to 5 ends the search, and then only the words below can still give a priority.
        for (char c : value) {
            if (c < '0' || c > '9') continue;
            if (c >= '1' && c <= '5') return uint8_t(c - '0');
            break;
        }
        if (starts_with_ci(value, "urgent")) return 1;
        if (starts_with_ci(value, "non-urgent")) return 5;
        return std::nullopt;
    }
    // High maps to 2 and low to 4; any other word gives nothing, which lets priority_in go on to a
    // later line.
    if (ascii::iequals(name, "importance")) {
        if (starts_with_ci(value, "high")) return 2;
        if (starts_with_ci(value, "low")) return 4;
    }
    return std::nullopt;
}

}  // namespace

// Both strings are built at program start, so initialisers of globals in other source files must
// not read them: the order between files is not fixed.
const std::string kHeaderItemsWithStructure =
    fmt::format("(UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE {})", kHeaderFields);
const std::string kHeaderItemsWithoutStructure = fmt::format("(UID FLAGS RFC822.SIZE ENVELOPE {})", kHeaderFields);

// The '@' is added even when a part is NIL, which keeps group markers as entries: mailbox "team"
// without a host gives "team@", and both missing give "@".
std::vector<types::Address> parse_addresses(const std::vector<EnvelopeAddress>& addresses) {
    std::vector<types::Address> out;
    out.reserve(addresses.size());
    for (const EnvelopeAddress& a : addresses) {
        types::Address address;
        address.email.reserve((a.mailbox ? a.mailbox->size() : 0) + 1 + (a.host ? a.host->size() : 0));
        if (a.mailbox) utf8::append_lossy(address.email, *a.mailbox);
        address.email += '@';
        if (a.host) utf8::append_lossy(address.email, *a.host);
        if (a.name) {
            // Encoded words are decoded first, so that tidying sees the real characters; a name
            // that comes out empty is left unset.
            std::string name = mail::tidy_display_name(rfc2047::decode_header_value(*a.name));
            if (!name.empty()) address.name = std::move(name);
        }
        out.push_back(std::move(address));
    }
    return out;
}

namespace {

// unfolded_header and priority_of over a block already made valid UTF-8, so
// that a record reading several fields repairs its block once.
std::optional<std::string> unfolded_in(std::string_view text, std::string_view name) {
    // Unset until the name is matched. From then on a line either continues the value or ends the
    // walk, so only the first field of that name counts, even if it is empty.
    std::optional<std::string> value;
    for_each_line(text, [&](std::string_view line) {
        if (!value) {
            size_t colon = line.find(':');
            if (colon != std::string_view::npos && ascii::iequals(trim(line.substr(0, colon)), name))
                value = std::string(trim(line.substr(colon + 1)));
            return true;
        }
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return false;
        *value += ' ';
        *value += trim(line);
        return true;
    });
    if (!value) return std::nullopt;
    // Trimmed again after joining: a value that starts on its second line, as in "Subject:"
    // followed by " hello", has been built as " hello".
    std::string trimmed(trim(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// unfolded_in of several names in one walk over the block: `values[i]` gets
// what unfolded_in(text, names[i]) gives. Each name is matched, continued
// and ended exactly as unfolded_in does it on its own walk, so one line can
// continue one field's value and start another's.
template <size_t N>
void unfolded_fields_in(std::string_view text, const std::array<std::string_view, N>& names,
                        std::array<std::optional<std::string>, N>& values) {
    // `values` must come in empty: a filled entry counts as matched, and `left` would then never
    // reach 0.
    std::array<bool, N> open{};  // matched, and still taking continuation lines
    size_t left = N;             // names not matched yet
    size_t continuing = 0;       // names open
    for_each_line(text, [&](std::string_view line) {
        // Open fields are handled before new names are matched. The other way round, a field just
        // opened would take its own line as the one that continues or ends it.
        if (continuing > 0) {
            const bool continues = !line.empty() && (line.front() == ' ' || line.front() == '\t');
            for (size_t i = 0; i < N; ++i) {
                if (!open[i]) continue;
                if (!continues) {
                    open[i] = false;
                    --continuing;
                    continue;
                }
                *values[i] += ' ';
                *values[i] += trim(line);
            }
        }
        if (left > 0) {
            const size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string_view name = trim(line.substr(0, colon));
                for (size_t i = 0; i < N; ++i) {
                    // A value already set, even an empty one, keeps later fields of the same name
                    // out.
                    if (values[i] || !ascii::iequals(name, names[i])) continue;
                    values[i] = std::string(trim(line.substr(colon + 1)));
                    open[i] = true;
                    --left;
                    ++continuing;
                }
            }
        }
        return left > 0 || continuing > 0;
    });
    // Done after the walk, since a value reset earlier would look unmatched and let a second field
    // of that name in. `trimmed` points into the old string, so a new one is made before the
    // assignment.
    for (auto& value : values) {
        if (!value) continue;
        const std::string_view trimmed = trim(*value);
        if (trimmed.empty()) value.reset();
        else if (trimmed.size() != value->size()) *value = std::string(trimmed);
    }
}

// The walk stops at the first line that gives a priority, not at the first priority field:
// "X-Priority: 0" followed by "Importance: high" gives 2.
std::optional<uint8_t> priority_in(std::string_view text) {
    std::optional<uint8_t> found;
    for_each_line(text, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        found = priority_of_line(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        return !found;
    });
    return found;
}

}  // namespace

// The repaired text is a temporary that lives until the call is done; the result is a string of
// its own and doesn't point into it.
std::optional<std::string> unfolded_header(std::string_view block, std::string_view name) {
    return unfolded_in(utf8::lossy(block), name);
}

std::optional<uint8_t> priority_of(std::string_view block) { return priority_in(utf8::lossy(block)); }

// Without a disposition a part doesn't count, whatever its type. An inline part needs a filename
// and must not be inside multipart/related, where such parts are usually images shown in the HTML
// text.
bool part_is_attachment(const BodyStructure& part, bool inside_related) {
    if (!part.disposition) return false;
    const Disposition& d = *part.disposition;
    if (ascii::iequals(d.type, "attachment")) return true;
    if (!ascii::iequals(d.type, "inline") || inside_related) return false;
    for (const auto& [key, value] : d.params)
        if (ascii::iequals(key, "filename")) return true;
    return false;
}

// Searches depth first and stops at the first hit. An inline part with filename "logo.png" counts
// under multipart/mixed, but not under multipart/related or anywhere below it.
bool structure_carries_attachment(const BodyStructure& node, bool inside_related) {
    if (node.is_message()) {
        if (part_is_attachment(node, inside_related)) return true;
        // The enclosed message's own structure is the first part. It is searched too, so a file
        // inside a forwarded message counts even when the message part itself has no disposition.
        return !node.parts.empty() && structure_carries_attachment(node.parts.front(), inside_related);
    }
    if (!node.is_multipart()) return part_is_attachment(node, inside_related);
    if (part_is_attachment(node, inside_related)) return true;
    // Once set, the flag holds for all levels below; the node itself was judged above with its
    // parent's flag.
    const bool related = inside_related || ascii::iequals(node.subtype, "related");
    for (const BodyStructure& child : node.parts)
        if (structure_carries_attachment(child, related)) return true;
    return false;
}

namespace {

bool is_ascii(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Bytes of a response as text: taken whole when they are ASCII and the
// response is an rvalue, repaired into a copy otherwise.
template <bool Move>
std::string text_from(std::conditional_t<Move, std::string&, const std::string&> bytes) {
    // Moving leaves the response's string unspecified, so nothing may read that text from the
    // response afterwards.
    if constexpr (Move)
        if (is_ascii(bytes)) return std::move(bytes);
    return utf8::lossy(bytes);
}

// `Move` must fit `Response`: true needs a non-const response, because text_from then takes its
// strings by plain reference. Subject and addresses are decoded into new strings either way.
template <bool Move, typename Response>
std::optional<types::MessageHeader> header_of(Response& response, std::string_view account_id,
                                              std::string_view mailbox_id) {
    if (!response.envelope) return std::nullopt;
    auto& envelope = *response.envelope;
    types::MessageHeader h;
    h.from = parse_addresses(envelope.from);
    h.to = parse_addresses(envelope.to);
    h.cc = parse_addresses(envelope.cc);
    h.subject = envelope.subject ? rfc2047::decode_header_value(*envelope.subject) : std::string();
    if (envelope.date) h.date = text_from<Move>(*envelope.date);
    if (envelope.message_id) h.message_id = text_from<Move>(*envelope.message_id);
    if (envelope.in_reply_to) {
        std::string reply = text_from<Move>(*envelope.in_reply_to);
        const std::string_view trimmed = trim(reply);
        // `trimmed` points into `reply`, so the copy is made first. A text of white space only
        // leaves the field unset.
        if (trimmed.size() != reply.size()) reply = std::string(trimmed);
        if (!reply.empty()) h.in_reply_to = std::move(reply);
    }
    if (response.flags) {
        for (const std::string& flag : *response.flags) {
            if (ascii::iequals(flag, "\\Seen")) h.seen = true;
            else if (ascii::iequals(flag, "\\Flagged")) h.flagged = true;
            else if (ascii::iequals(flag, "\\Answered")) h.answered = true;
            else if (ascii::iequals(flag, "\\Draft")) h.draft = true;
            else if (ascii::iequals(flag, "$Forwarded")) h.forwarded = true;
        }
    }
    const BodySection* fields = response.header_fields();
    if (fields != nullptr && fields->data) {
        // The block is read in place when it is ASCII, as it nearly always is.
        std::string repaired;
        std::string_view block = *fields->data;
        // `repaired` is declared outside this branch because `block` may point into it until the
        // last field is read.
        if (!is_ascii(block)) block = repaired = utf8::lossy(block);
        h.priority = priority_in(block);
        static constexpr std::array<std::string_view, 7> kKept = {
            "References", "List-Id", "List-Unsubscribe", "Delivered-To", "X-Original-To", "Authentication-Results",
            "Return-Path"};
        // The indexes below follow the order of kKept, so the two must change together.
        std::array<std::optional<std::string>, kKept.size()> kept;
        unfolded_fields_in(block, kKept, kept);
        h.references = std::move(kept[0]);
        h.list_id = std::move(kept[1]);
        h.list_unsubscribe = std::move(kept[2]);
        // X-Original-To stands in when Delivered-To is absent or empty, as unfolded_fields_in
        // leaves an empty field unset.
        h.delivered_to = kept[3] ? std::move(kept[3]) : std::move(kept[4]);
        h.authentication_results = std::move(kept[5]);
        h.return_path = std::move(kept[6]);
    }
    // Mailbox "5" and UID 42 give "5:42". A response without a UID gets 0, which no real message
    // has, as IMAP UIDs start at 1.
    h.id = fmt::format("{}:{}", mailbox_id, response.uid.value_or(0));
    h.account_id = std::string(account_id);
    h.mailbox_id = std::string(mailbox_id);
    // A size above 4294967295 leaves the record's default in place instead of being cut to its low
    // 32 bits.
    if (response.rfc822_size && *response.rfc822_size <= UINT32_MAX) h.size = uint32_t(*response.rfc822_size);
    if (response.body_structure) h.has_attachments = structure_carries_attachment(*response.body_structure, false);
    return h;
}

}  // namespace

std::optional<types::MessageHeader> header_from_fetch(const Fetch& response, std::string_view account_id,
                                                      std::string_view mailbox_id) {
    return header_of<false>(response, account_id, mailbox_id);
}

std::optional<types::MessageHeader> header_from_fetch(Fetch&& response, std::string_view account_id,
                                                      std::string_view mailbox_id) {
    // A named rvalue reference is an lvalue, which is what header_of binds to; the `true` is what
    // permits the moves.
    return header_of<true>(response, account_id, mailbox_id);
}

MissingFromEnvelope missing_from_envelope(const Fetch& response) {
    // header_of makes no record without an envelope, so there is nothing to fill.
    if (!response.envelope) return MissingFromEnvelope::Nothing;
    const Envelope& e = *response.envelope;
    // Tested before the single fields, since an empty envelope would meet that test as well. An
    // empty envelope with a size of, say, 1200 falls through to SomeFields.
    if (e == Envelope{} && response.rfc822_size.value_or(0) == 0) return MissingFromEnvelope::Everything;
    if (!e.date || !e.subject || e.from.empty()) return MissingFromEnvelope::SomeFields;
    return MissingFromEnvelope::Nothing;
}

namespace {

// The header block of the answer, as the message reader reads a message's.
std::optional<std::string> fallback_block(const Fetch& fields) {
    for (const BodySection& section : fields.sections) {
        if (!section.data || (!ascii::iequals(section.section, "HEADER") && !section.is_header_fields())) continue;
        // The cut below keeps half of the blank-line match, which is the end of the last field's
        // line: "A: 1\r\n\r\ntext" is cut at 4 + 2, to "A: 1\r\n". The caller adds the blank line
        // back for the message reader.
        std::string block = mail::mended_bytes(*section.data).value_or(*section.data);
        // A block a server could not end is the whole message: its own
        // blank line ends it here.
        for (std::string_view blank : {"\r\n\r\n", "\n\n"})
            if (size_t at = block.find(blank); at != std::string::npos) block.resize(at + blank.size() / 2);
        return block;
    }
    return std::nullopt;
}

// Group names are dropped and members kept in order, unlike in parse_addresses, where the markers
// stay. An empty group gives no entry.
std::vector<types::Address> flat_addresses(const std::optional<mail::AddressHeader>& list) {
    std::vector<types::Address> out;
    if (!list) return out;
    auto add = [&](const mail::MailboxAddress& m) { out.push_back(types::Address{m.name, m.address}); };
    if (const auto* plain = std::get_if<std::vector<mail::MailboxAddress>>(&*list))
        std::for_each(plain->begin(), plain->end(), add);
    else
        for (const auto& group : std::get<std::vector<mail::AddressGroup>>(*list))
            std::for_each(group.members.begin(), group.members.end(), add);
    return out;
}

}  // namespace

// Text fields and address lists are tested for being empty first, so what the envelope gave is not
// overwritten.
void fill_from_header_fields(types::MessageHeader& header, const Fetch& fields, MissingFromEnvelope missing) {
    const std::optional<std::string> found = fallback_block(fields);
    if (!found) return;
    const std::string& block = *found;
    auto fill = [&](std::string& field, std::string_view name) {
        if (field.empty())
            if (auto value = unfolded_header(block, name)) field = std::move(*value);
    };
    fill(header.date, "Date");
    // Apart from `fill`, because a raw subject may still hold encoded words.
    if (header.subject.empty())
        if (auto subject = unfolded_header(block, "Subject")) header.subject = rfc2047::decode_header_value(*subject);
    fill(header.message_id, "Message-ID");
    if (!header.in_reply_to)
        if (auto reply = unfolded_header(block, "In-Reply-To")) header.in_reply_to = std::move(*reply);
    // `Everything` means the first response gave a size of 0 or none, so only then is the size
    // replaced.
    if (missing == MissingFromEnvelope::Everything && fields.rfc822_size && *fields.rfc822_size > 0 &&
        *fields.rfc822_size <= UINT32_MAX)
        header.size = uint32_t(*fields.rfc822_size);
    // Spares the full parse when no list is empty; a message without Cc still goes through it.
    if (!header.from.empty() && !header.to.empty() && !header.cc.empty()) return;
    // The addresses as the message reader reads them, groups flattened.
    auto read = mail::read_message(block + "\r\n");
    // What was filled above stays even when the reader gives no result.
    if (!read) return;
    for (auto [list, read_list] : {std::pair{&header.from, &read->from}, std::pair{&header.to, &read->to},
                                   std::pair{&header.cc, &read->cc}})
        if (list->empty()) *list = flat_addresses(*read_list);
}

}  // namespace lw::email::imap
