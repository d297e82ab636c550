/*
 * Flattens a fetched message header into the plain strings the filters match on. filter_candidate
 * builds the intermediate form, passing the optional headers one by one through known_headers_of,
 * and run_candidate then moves those strings into the type the filter run takes. A header that is
 * absent or blank gets no key in the map, so a missing key covers both cases.
 */
#include "sync/filters.hpp"

#include "base/ascii.hpp"
#include "utf8.hpp"

namespace lw::sync {

void known_headers_of(std::map<std::string, std::string>& map, std::string_view name,
                      const std::optional<std::string>& value) {
    if (!value) return;
    std::string_view trimmed = utf8::trim(*value);
    if (trimmed.empty()) return;
    // The view points into `value`, so the map gets its own string. A name given twice keeps the
    // last value.
    map[ascii::lower(name)] = std::string(trimmed);
}

FilterCandidate filter_candidate(const email::types::MessageHeader& h) {
    FilterCandidate c;
    c.message_id = h.id;
    c.subject = h.subject;
    c.from = email::types::addrs_to_string(h.from);
    c.to = email::types::addrs_to_string(h.to);
    c.cc = email::types::addrs_to_string(h.cc);
    known_headers_of(c.headers, "list-id", h.list_id);
    known_headers_of(c.headers, "list-unsubscribe", h.list_unsubscribe);
    known_headers_of(c.headers, "delivered-to", h.delivered_to);
    known_headers_of(c.headers, "authentication-results", h.authentication_results);
    known_headers_of(c.headers, "return-path", h.return_path);
    known_headers_of(c.headers, "in-reply-to", h.in_reply_to);
    known_headers_of(c.headers, "references", h.references);
    known_headers_of(c.headers, "message-id", h.message_id);
    return c;
}

// Taken by value: a caller that moves its candidate in pays for no string copies.
filters::FilterCandidate run_candidate(FilterCandidate candidate) {
    filters::FilterCandidate out;
    out.id = std::move(candidate.message_id);
    out.from = std::move(candidate.from);
    out.to = std::move(candidate.to);
    out.cc = std::move(candidate.cc);
    out.subject = std::move(candidate.subject);
    out.headers = std::move(candidate.headers);
    return out;
}

}  // namespace lw::sync
