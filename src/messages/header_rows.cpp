/*
 * Turns a parsed message header into the row the database stores and the document the search index
 * takes. Both header_record forms share one template, which copies or moves the texts depending on
 * how the header was passed. header_index_doc works from the finished row plus the header's
 * address lists, so it needs a header whose From texts have not been moved away.
 */
#include "messages/header_rows.hpp"

#include "base/time.hpp"
#include "search/index_doc.hpp"

#include <charconv>
#include <type_traits>

namespace lw::messages {

std::optional<int64_t> message_uid(std::string_view message_id) {
    auto colon = message_id.rfind(':');
    std::string_view piece = colon == std::string_view::npos ? message_id : message_id.substr(colon + 1);
    // from_chars takes a leading "-" but no "+", so one plus is removed by hand: "a1:INBOX:+42"
    // gives 42. Requiring the parse to end at the end of the piece turns away "42x".
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || piece == "-" || piece.front() == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

namespace {

// The row of a header record, its texts copied from `h`, or moved out of it
// when it is an rvalue. The id is always copied: the caller still names the
// stored messages by it.
template <typename Header>
storage::MessageRecord record_of(Header&& h, std::string_view account_id, std::string_view mailbox_id) {
    constexpr bool kMove = !std::is_lvalue_reference_v<Header>;
    // Yields an rvalue when the header may be emptied and a plain reference otherwise, so each
    // assignment below moves or copies without a second version of this function.
    auto take = [](auto& member) -> decltype(auto) {
        if constexpr (kMove) return std::move(member);
        else return member;
    };
    storage::MessageRecord r;
    r.id = h.id;
    r.account_id = account_id;
    r.mailbox_id = mailbox_id;
    r.uid = message_uid(h.id);
    // A Date in RFC 2822 is stored as the server gave it; one in a form of
    // its own in the one form every reader of the row reads.
    std::optional<std::string> rewritten_date;
    if (auto when = time::parse_rfc2822(h.date); when.ok()) {
        r.date_timestamp = time::unix_seconds(*when);
    } else if (auto odd = time::parse_mail_date(h.date); odd.ok()) {
        r.date_timestamp = time::unix_seconds(odd->instant);
        rewritten_date = time::rfc2822(odd->instant, odd->offset_minutes);
    }
    r.message_id = take(h.message_id);
    r.in_reply_to = take(h.in_reply_to);
    r.references_header = take(h.references);
    // The row holds one sender, so just the first From address is used; with an empty list both
    // sender fields keep their defaults.
    if (!h.from.empty()) {
        r.from_name = take(h.from.front().name);
        r.from_email = take(h.from.front().email);
    }
    r.to_addresses = email::types::write_address_list(h.to);
    r.cc_addresses = email::types::write_address_list(h.cc);
    r.subject = take(h.subject);
    // The date is moved out here, after both parsers have read it. A date neither could read is
    // stored as it came, with no timestamp set.
    r.date = rewritten_date ? std::move(*rewritten_date) : take(h.date);
    if (h.size) r.size = *h.size;
    r.seen = h.seen;
    r.flagged = h.flagged;
    r.answered = h.answered;
    r.draft = h.draft;
    r.has_attachments = h.has_attachments;
    r.is_encrypted = h.is_encrypted;
    r.is_signed = h.is_signed;
    if (h.priority) r.priority = *h.priority;
    r.forwarded = h.forwarded;
    r.snippet = take(h.snippet);
    r.list_id = take(h.list_id);
    r.list_unsubscribe = take(h.list_unsubscribe);
    r.delivered_to = take(h.delivered_to);
    r.auth_results = take(h.authentication_results);
    r.return_path = take(h.return_path);
    return r;
}

}  // namespace

storage::MessageRecord header_record(const email::types::MessageHeader& h, std::string_view account_id,
                                     std::string_view mailbox_id) {
    return record_of(h, account_id, mailbox_id);
}

storage::MessageRecord header_record(email::types::MessageHeader&& h, std::string_view account_id,
                                     std::string_view mailbox_id) {
    // Inside this function h is a named variable and so an lvalue; without the move the copying
    // form of record_of would be chosen.
    return record_of(std::move(h), account_id, mailbox_id);
}

search::IndexDoc header_index_doc(const email::types::MessageHeader& h, const storage::MessageRecord& row) {
    return search::record_to_index_doc(row, std::string(), email::types::addrs_to_string(h.from),
                                       email::types::addrs_to_string(h.to), email::types::addrs_to_string(h.cc));
}

}  // namespace lw::messages
