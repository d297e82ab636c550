// The search view's commands: searching, rebuilding the index and saved
// searches. The work itself is in src/search.
#pragma once

#include "ipc/command_table.hpp"

#include <cstddef>
#include <string>

namespace lw::commands::search {

struct SavedSearchArgs {
    std::string id;
};

// search_messages {query, filters, limit?, offset?, order?}: {headers, total,
// unreadable}: the page of the hits from rank offset, by relevance or date.
runtime::Task<Result<Json>> search_messages(const ipc::Call& call);
// rebuild_search_index {}: null.
runtime::Task<Result<std::nullptr_t>> rebuild_search_index(const ipc::Call& call, ipc::NoArgs);

// save_search {name, query, filters}: the new saved search.
runtime::Task<Result<Json>> save_search(const ipc::Call& call);
// get_saved_searches {}: every saved search, in the order saved.
runtime::Task<Result<Json>> get_saved_searches(const ipc::Call& call);
// delete_saved_search {id}: null.
runtime::Task<Result<std::nullptr_t>> delete_saved_search(const ipc::Call& call, SavedSearchArgs args);

}  // namespace lw::commands::search

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::search::SavedSearchArgs> =
    record("SavedSearchArgs", required("id", &commands::search::SavedSearchArgs::id));

}  // namespace lw::storage::config
