/*
 * Turns JSON from the front end into the list records. Every function only picks a type for
 * `read_json`; the field tables beside the records name the keys and say which are required, so a
 * new field needs no change here.
 */
#include "storage/config/lists.hpp"

#include "storage/config/record_reader.hpp"

namespace lw::storage::config {

using json = nlohmann::ordered_json;

Result<std::vector<Stationery>> stationery_from_json(const json& value) {
    return read_json<std::vector<Stationery>>(value);
}

Result<std::vector<Signature>> signatures_from_json(const json& value) {
    return read_json<std::vector<Signature>>(value);
}

Result<std::vector<Label>> labels_from_json(const json& value) { return read_json<std::vector<Label>>(value); }

Result<std::vector<Filter>> filters_from_json(const json& value) { return read_json<std::vector<Filter>>(value); }

Result<LinkVisit> link_visit_from_json(const json& value) { return read_json<LinkVisit>(value); }

Result<SavedSearchRecord> saved_search_from_json(const json& value) { return read_json<SavedSearchRecord>(value); }

}  // namespace lw::storage::config
