/*
 * Keeps the list of saved searches in the locked configuration and turns a record into JSON.
 * Adding and deleting follow one path: take the lock, build a changed copy of the list and hand
 * the whole list to set_saved_searches, while reading returns a copy. A new search has its query
 * and filters checked before the lock is taken, so a refused one changes nothing.
 */
#include "search/saved.hpp"

#include "base/uuid.hpp"
#include "search/filters_json.hpp"
#include "search/query_parser.hpp"

namespace lw::search {
namespace {

// nlohmann::json keeps object members sorted by key.
Json sorted(const Json& value) {
    if (value.is_object()) {
        nlohmann::json keyed = nlohmann::json::object();
        // Only the keys go in, with null for a value; the values come from the original below. An
        // object with "to" before "cc" comes out with "cc" first.
        for (auto it = value.begin(); it != value.end(); ++it) keyed[it.key()] = nullptr;
        Json out = Json::object();
        for (auto it = keyed.begin(); it != keyed.end(); ++it) out[it.key()] = sorted(value.at(it.key()));
        return out;
    }
    if (value.is_array()) {
        // Elements keep their order; only objects inside them are sorted.
        Json out = Json::array();
        for (const Json& element : value) out.push_back(sorted(element));
        return out;
    }
    return value;
}

}  // namespace

Result<SavedSearchRecord> save_search(storage::StorageManager& storage, std::string name, std::string query,
                                      const SearchFilters& filters) {
    // A search that could never be run is not kept to be run again.
    if (auto reason = past_bounds(query)) return Error(std::move(*reason));
    if (auto refused = past_bounds(filters)) return Error(std::move(refused->reason));
    for (const std::optional<std::string>* text : {&filters.from, &filters.to, &filters.cc, &filters.subject, &filters.body})
        if (*text)
            if (auto reason = past_bounds(**text)) return Error(std::move(*reason));
    // This moves the query out, so the checks that read it must come before.
    SavedSearchRecord record{new_uuid_v4(), std::move(name), std::move(query), filters_to_json(filters)};
    LW_TRY(auto config, storage.config.lock());
    std::vector<SavedSearchRecord> list = config->config.saved_searches;
    list.push_back(record);
    LW_TRY_VOID(config->set_saved_searches(std::move(list)));
    return record;
}

Result<std::vector<SavedSearchRecord>> get_saved_searches(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    return config->config.saved_searches;
}

Result<void> delete_saved_search(storage::StorageManager& storage, std::string_view id) {
    LW_TRY(auto config, storage.config.lock());
    // Built in the old order, so the remaining searches keep their places.
    std::vector<SavedSearchRecord> list;
    for (const SavedSearchRecord& record : config->config.saved_searches)
        if (record.id != id) list.push_back(record);
    return config->set_saved_searches(std::move(list));
}

Json to_json(const SavedSearchRecord& record) {
    Json out = Json::object();
    out["id"] = record.id;
    out["name"] = record.name;
    out["query"] = record.query;
    out["filters"] = sorted(record.filters);
    return out;
}

}  // namespace lw::search
