// The search view's commands: searching, rebuilding the index and saved
// searches. The work itself is in src/search.
#pragma once

#include "ipc/command_table.hpp"
#include "messages/search_messages.hpp"
#include "search/query.hpp"
#include "search/saved.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::commands::search {

// The restrictions, counts and order are read by readers of their own, whose
// refusals they keep.
struct SearchArgs {
    std::string query;
    ipc::JsonOf<ipc::InputOf<lw::search::SearchFilters>> filters;
    std::optional<ipc::JsonOf<std::uint64_t>> limit;
    std::optional<ipc::JsonOf<std::uint64_t>> offset;
    std::optional<ipc::JsonOf<lw::search::SearchOrder>> order;
};
struct SaveSearchArgs {
    std::string name;
    std::string query;
    ipc::JsonOf<ipc::InputOf<lw::search::SearchFilters>> filters;
};
struct SavedSearchArgs {
    std::string id;
};

// search_messages {query, filters, limit?, offset?, order?}: the page of the
// hits from rank offset, by relevance or date.
runtime::Task<Result<lw::messages::SearchResults>> search_messages(const ipc::Call& call, SearchArgs args);
// rebuild_search_index {}: null.
runtime::Task<Result<std::nullptr_t>> rebuild_search_index(const ipc::Call& call, ipc::NoArgs);

// save_search {name, query, filters}: the new saved search.
runtime::Task<Result<ipc::JsonOf<lw::search::SavedSearch>>> save_search(const ipc::Call& call, SaveSearchArgs args);
// get_saved_searches {}: every saved search, in the order saved.
runtime::Task<Result<ipc::JsonOf<std::vector<lw::search::SavedSearch>>>> get_saved_searches(const ipc::Call& call,
                                                                                           ipc::NoArgs);
// delete_saved_search {id}: null.
runtime::Task<Result<std::nullptr_t>> delete_saved_search(const ipc::Call& call, SavedSearchArgs args);

}  // namespace lw::commands::search

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::search::SearchArgs> = record("SearchArgs",
    required("query", &commands::search::SearchArgs::query),
    required("filters", &commands::search::SearchArgs::filters),
    optional("limit", &commands::search::SearchArgs::limit),
    optional("offset", &commands::search::SearchArgs::offset),
    optional("order", &commands::search::SearchArgs::order));
template <>
inline constexpr auto fields_of<commands::search::SaveSearchArgs> = record("SaveSearchArgs",
    required("name", &commands::search::SaveSearchArgs::name),
    required("query", &commands::search::SaveSearchArgs::query),
    required("filters", &commands::search::SaveSearchArgs::filters));
template <>
inline constexpr auto fields_of<commands::search::SavedSearchArgs> =
    record("SavedSearchArgs", required("id", &commands::search::SavedSearchArgs::id));

}  // namespace lw::storage::config
