// What a search of the index asks for and what it answers.
#pragma once

#include "storage/config/fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::search {

// The restrictions of a search; an absent member restricts nothing. A text
// that is empty once trimmed, a date that is not "%Y-%m-%d", a flag that is
// false and an empty list restrict nothing either.
struct SearchFilters {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> cc;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::optional<bool> has_attachment;
    std::optional<bool> is_encrypted;
    std::optional<bool> is_signed;
    std::optional<std::string> date_from;  // from the start of that local day
    std::optional<std::string> date_to;    // through the end of that local day
    std::optional<std::vector<std::string>> mailbox_ids;
    std::optional<std::vector<std::string>> account_ids;
    // The fields that words of the free text naming no field are looked for
    // in; the six word fields when absent, empty or naming no field.
    std::optional<std::vector<std::string>> fields;
    std::optional<std::vector<std::string>> message_ids;

    friend bool operator==(const SearchFilters&, const SearchFilters&) = default;
};

// A text of the search that the query syntax cannot read ("query" for the
// free text, or the restriction's name) and why. Such a text matches
// nothing rather than being left out, which would widen the answer.
struct UnreadableClause {
    std::string clause;
    std::string reason;

    friend bool operator==(const UnreadableClause&, const UnreadableClause&) = default;
};

// The most values one restriction list of a search may hold. Each is a
// look-up in the index: 100,000 message ids take about a fifth of a second.
inline constexpr std::size_t kMaxRestrictionValues = 100'000;

// The first restriction list of `filters` past the bound above, with why,
// or nothing.
std::optional<UnreadableClause> past_bounds(const SearchFilters& filters);

// The order of the hits: best match first, or by the message's date (the
// newest or the oldest first; a message without a date comes after every
// dated one when the newest come first, before them otherwise), each a
// stable order over the same index, so that pages of it join.
enum class SearchOrder { Relevance, Newest, Oldest };

// Which hits of the order a search gives: `limit` of them from rank
// `offset` (the first hit is rank 0).
struct SearchPage {
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    SearchOrder order = SearchOrder::Relevance;
};

struct SearchHits {
    std::vector<std::string> message_ids;  // in the page's order, at most its limit
    std::uint64_t total = 0;               // every match, whatever the limit
    std::vector<UnreadableClause> unreadable;
};

// The first instant, in seconds since 1970, of the local calendar day
// `days_after` days after `date` ("%Y-%m-%d", trimmed) in the zone of the
// process (TZ): local midnight; the earlier one when midnight occurs twice;
// the instant the clock jumps to when midnight is skipped. Nothing when
// `date` is no such date.
std::optional<std::int64_t> local_day_start(std::string_view date, int days_after);

}  // namespace lw::search

namespace lw::storage::config {

// In ascending order of the keys, the order the page and saved searches get them in.
template <>
inline constexpr auto fields_of<search::SearchFilters> = record("SearchFilters",
    optional("accountIds", &search::SearchFilters::account_ids),
    optional("body", &search::SearchFilters::body),
    optional("cc", &search::SearchFilters::cc),
    optional("dateFrom", &search::SearchFilters::date_from),
    optional("dateTo", &search::SearchFilters::date_to),
    optional("fields", &search::SearchFilters::fields),
    optional("from", &search::SearchFilters::from),
    optional("hasAttachment", &search::SearchFilters::has_attachment),
    optional("isEncrypted", &search::SearchFilters::is_encrypted),
    optional("isSigned", &search::SearchFilters::is_signed),
    optional("mailboxIds", &search::SearchFilters::mailbox_ids),
    optional("messageIds", &search::SearchFilters::message_ids),
    optional("subject", &search::SearchFilters::subject),
    optional("to", &search::SearchFilters::to));

template <>
inline constexpr auto fields_of<search::UnreadableClause> = record("UnreadableClause",
    required("clause", &search::UnreadableClause::clause),
    required("reason", &search::UnreadableClause::reason));

template <>
inline constexpr EnumNames<search::SearchOrder, 3> names_of<search::SearchOrder>{
    "SearchOrder",
    {{{search::SearchOrder::Relevance, "relevance"},
      {search::SearchOrder::Newest, "newest"},
      {search::SearchOrder::Oldest, "oldest"}}}};

}  // namespace lw::storage::config
