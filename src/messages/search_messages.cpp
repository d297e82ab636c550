/*
 * Runs one page of a query through the index, then turns each hit's id into a header by reading
 * its row. Databases opened on the way are kept in a map for the length of the call.
 */
#include "messages/search_messages.hpp"

#include "storage/database/database.hpp"

#include <map>

namespace lw::messages {

Result<SearchResults> search_messages(storage::StorageManager& storage, const search::SearchEngine& engine,
                                      std::string_view query, const search::SearchFilters& filters,
                                      std::optional<std::uint64_t> limit, std::uint64_t offset,
                                      search::SearchOrder order) {
    const search::SearchPage page{.limit = limit.value_or(kDefaultSearchLimit), .offset = offset, .order = order};
    LW_TRY(search::SearchHits hits, engine.search_counted(query, filters, page));
    SearchResults results;
    results.total = hits.total;
    results.unreadable = std::move(hits.unreadable);
    results.headers.reserve(hits.message_ids.size());
    // The transparent comparator lets find() take a string_view without building a string.
    std::map<std::string, storage::CachedDatabase, std::less<>> databases;
    for (const std::string& id : hits.message_ids) {
        // The account is the text before the first colon: "a1:INBOX" gives "a1". The view points
        // into the id, so the map stores its own copy as key.
        const std::string_view account_id = std::string_view(id).substr(0, id.find(':'));
        auto open = databases.find(account_id);
        if (open == databases.end()) {
            auto db = storage.open_database(account_id);
            // A failure is not kept: the account's next hit tries again.
            if (!db.ok()) continue;
            open = databases.emplace(std::string(account_id), std::move(*db)).first;
        }
        auto row = open->second.get_message(id);
        // A row gone since it was indexed, or unreadable: the hit is left
        // out and still counted.
        if (!row.ok() || !*row) continue;
        // Headers can be fewer than the page: if 2 of 50 hits have no row, 48 come back, yet the
        // next page starts at offset 50.
        results.headers.push_back(messages::message_record_to_header(std::move(**row)));
    }
    return results;
}

}  // namespace lw::messages
