// Saved searches: a name, the free text and the restrictions, kept in
// config.toml (`saved_searches`) in the order they were saved.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "search/query.hpp"
#include "storage/config/lists.hpp"
#include "storage/mod.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::search {

using storage::config::SavedSearchRecord;

// Appends a new saved search with a new id; its filters hold all fourteen
// keys, null where nothing was given. A failed write of config.toml is
// reported and leaves the change in memory for the next write.
Result<SavedSearchRecord> save_search(storage::StorageManager& storage, std::string name, std::string query,
                                      const SearchFilters& filters);
Result<std::vector<SavedSearchRecord>> get_saved_searches(storage::StorageManager& storage);
// Removes every saved search with this id (none is no error) and writes
// config.toml all the same.
Result<void> delete_saved_search(storage::StorageManager& storage, std::string_view id);

// A saved search as the page reads it: the stored record, whose
// restrictions, kept as given, are the ones save_search wrote (or null).
struct SavedSearch {
    std::string id;
    std::string name;
    std::string query;
    std::optional<SearchFilters> filters;
};

// {"id", "name", "query", "filters"}, objects in "filters" with their keys
// in ascending order.
Json to_json(const SavedSearchRecord& record);

}  // namespace lw::search

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<search::SavedSearch> = record("SavedSearch",
    required("id", &search::SavedSearch::id),
    required("name", &search::SavedSearch::name),
    required("query", &search::SavedSearch::query),
    optional("filters", &search::SavedSearch::filters));

}  // namespace lw::storage::config
