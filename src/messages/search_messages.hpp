// The search view's search: the index finds the messages, each hit's row is
// read from its account's database as the line the mailbox lists show.
#pragma once

#include "base/error.hpp"
#include "messages/records.hpp"
#include "search/engine.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lw::messages {

inline constexpr std::uint64_t kDefaultSearchLimit = 1000;

struct SearchResults {
    std::vector<MessageHeader> headers;            // in the index's order; hits without a row are left out
    std::uint64_t total = 0;                       // every match, counted by the index
    std::vector<search::UnreadableClause> unreadable;
};

// Fails only when the index search fails. Each account's database is
// opened once per search (tried again for its next hit when it cannot be).
// Without a limit the page holds kDefaultSearchLimit hits.
Result<SearchResults> search_messages(storage::StorageManager& storage, const search::SearchEngine& engine,
                                      std::string_view query, const search::SearchFilters& filters,
                                      std::optional<std::uint64_t> limit, std::uint64_t offset = 0,
                                      search::SearchOrder order = search::SearchOrder::Relevance);

}  // namespace lw::messages

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<messages::SearchResults> = record("SearchResults",
    required("headers", &messages::SearchResults::headers),
    required("total", &messages::SearchResults::total),
    required("unreadable", &messages::SearchResults::unreadable));

}  // namespace lw::storage::config
