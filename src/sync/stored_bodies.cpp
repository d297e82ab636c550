/*
 * Records stored message bodies in the database and re-indexes the messages that this reports as
 * changed. The database comes first, because the index documents are built from rows read back
 * from it. Failures of either step are logged and come back as 0, not as an error.
 */
#include "sync/stored_bodies.hpp"

#include "base/log.hpp"
#include "search/index_doc.hpp"

#include <vector>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync::backfill";

}  // namespace

uint32_t reindex_changed_messages(storage::Database& database, search::SearchEngine& search,
                                  std::span<const std::string> ids) {
    if (ids.empty()) return 0;
    std::vector<search::IndexDoc> docs;
    docs.reserve(ids.size());
    for (const std::string& id : ids) {
        auto row = database.get_message(id);
        if (!row.ok() || !row->has_value()) continue;  // deleted meanwhile, or unreadable: skipped
        docs.push_back(search::record_to_index_doc(**row, {}));
    }
    if (docs.empty()) return 0;
    // All documents go in with one call, so a failure makes the whole batch count as 0.
    if (auto added = search.add_documents(docs); !added.ok()) {
        LW_WARN("Could not re-index {} message(s) whose attachment flag changed: {}", docs.size(),
                added.error().full());
        return 0;
    }
    return uint32_t(docs.size());
}

uint32_t record_stored_bodies(storage::Database& database, search::SearchEngine& search,
                              std::span<const storage::StoredBody> bodies) {
    if (bodies.empty()) return 0;
    auto changed = database.store_bodies(bodies);
    if (!changed.ok()) {
        LW_WARN("Could not record where messages were stored: {}", changed.error().full());
        return 0;
    }
    // The result counts re-indexed messages, not recorded bodies, so 0 can also mean nothing
    // changed.
    return reindex_changed_messages(database, search, *changed);
}

}  // namespace lw::sync
