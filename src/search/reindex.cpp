#include "search/reindex.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "storage/database/database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace lw::search {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::search";

// Documents built and handed to the writer at a time during a re-index, at
// most; fewer once their texts come to kHandOverBytes.
constexpr std::size_t kHandOver = 1000;
constexpr std::size_t kHandOverBytes = 16 << 20;

std::vector<std::string> configured_accounts(storage::StorageManager& storage) {
    auto config = storage.config.lock();
    if (!config.ok()) return {};
    return config->get().config.accounts;
}

}  // namespace

ReindexOutcome reindex_all(storage::StorageManager& storage, SearchEngine& engine) {
    ReindexOutcome outcome;
    for (const std::string& account_id : configured_accounts(storage)) {
        // An account listed without its folder has nothing to index; one
        // whose database cannot be read has messages the index now lacks.
        auto unreadable = [&](const Error& error) {
            std::error_code ec;
            if (!std::filesystem::is_directory(storage.account_dir(account_id), ec)) return;
            LW_WARN("Failed to read the messages of {} for the search index: {}", account_id, error.full());
            outcome.failures.push_back(fmt::format("{}: {}", account_id, error.full()));
        };
        auto db = storage.open_database(account_id);
        if (!db.ok()) {
            unreadable(db.error());
            continue;
        }
        auto rows = db->get_all_messages();
        if (!rows.ok()) {
            unreadable(rows.error());
            continue;
        }
        // Handed over a part at a time, so that the writer's backlog bounds
        // the documents held beside the rows; one commit for the account.
        auto indexed = [&]() -> Result<void> {
            std::vector<IndexDoc> docs;
            std::size_t bytes = 0;
            for (const storage::MessageRecord& row : *rows) {
                docs.push_back(stored_document(storage, *db, row));
                bytes += docs.back().body.size();
                if (docs.size() < kHandOver && bytes < kHandOverBytes) continue;
                LW_TRY_VOID(engine.add_documents(docs));
                docs.clear();
                bytes = 0;
            }
            LW_TRY_VOID(engine.add_documents(docs));
            return rows->empty() ? Result<void>() : engine.commit();
        }();
        if (!indexed.ok()) {
            LW_WARN("Failed to index messages for {}: {}", account_id, indexed.error().full());
            outcome.failures.push_back(fmt::format("{}: {}", account_id, indexed.error().full()));
            continue;
        }
        outcome.indexed += rows->size();
    }
    return outcome;
}

std::uint64_t reindex_all_from_storage(storage::StorageManager& storage, SearchEngine& engine) {
    return reindex_all(storage, engine).indexed;
}

Result<void> reindex_mailbox(storage::StorageManager& storage, SearchEngine& engine, std::string_view account_id,
                             std::string_view mailbox_id, std::span<const std::string> removed) {
    auto docs = [&]() -> Result<std::vector<IndexDoc>> {
        LW_TRY(auto db, storage.open_database(account_id));
        LW_TRY(auto rows, db.mailbox_messages(mailbox_id));
        std::vector<IndexDoc> out;
        out.reserve(rows.size());
        for (const storage::MessageRecord& row : rows) out.push_back(stored_document(storage, db, row));
        return out;
    }();
    // The old ids go even when the rows cannot be read.
    auto indexed = engine.replace_messages(removed, docs.ok() ? *docs : std::vector<IndexDoc>{});
    if (indexed.ok() && !docs.ok()) indexed = std::move(docs).error();
    if (!indexed.ok()) LW_WARN("Failed to re-index renamed mailbox {}: {}", mailbox_id, indexed.error().full());
    return indexed;
}

std::filesystem::path rebuild_mark(const SearchEngine& engine) { return engine.folder().parent_path() / "rebuilding"; }

namespace {

// Written and synced before the first document goes; a mark that cannot be
// written only loses the repair after a crash.
void mark_rebuild(const SearchEngine& engine) {
    const auto mark = rebuild_mark(engine);
    if (auto written = files::write_atomic(mark, "a whole re-index of the search index is running\n"); !written.ok()) {
        LW_WARN("Could not mark the search index as being rebuilt: {}", written.error().full());
        return;
    }
    files::sync_folder(mark.parent_path());
}

void unmark_rebuild(const SearchEngine& engine) {
    std::error_code ec;
    std::filesystem::remove(rebuild_mark(engine), ec);
}

}  // namespace

Result<void> rebuild_search_index(storage::StorageManager& storage, SearchEngine& engine) {
    mark_rebuild(engine);
    if (auto emptied = engine.remove_all(); !emptied.ok()) {
        // Nothing was removed: the index is as complete as before.
        unmark_rebuild(engine);
        return emptied;
    }
    ReindexOutcome outcome = reindex_all(storage, engine);
    if (!outcome.failures.empty()) {
        std::string accounts;
        for (const std::string& failure : outcome.failures) accounts += (accounts.empty() ? "" : "; ") + failure;
        return Error::format("The search index was rebuilt only in part ({} messages indexed); the rest is "
                             "indexed at the next start: {}",
                             outcome.indexed, accounts);
    }
    unmark_rebuild(engine);
    LW_INFO("Search index rebuilt: {} messages indexed", outcome.indexed);
    // Emptying the index left as much room free in its files as the
    // documents it held took: written anew, it is no larger than an index
    // filled as mail arrived. Without that it is whole, only larger.
    if (auto compacted = engine.compact(); !compacted.ok())
        LW_WARN("The rebuilt search index was not compacted: {}", compacted.error().full());
    return {};
}

void reindex_if_empty(storage::StorageManager& storage, SearchEngine& engine) {
    std::error_code ec;
    const bool cut_short = std::filesystem::exists(rebuild_mark(engine), ec);
    const bool empty = engine.live_document_count().value_or(0) == 0;
    if (!empty && !cut_short) return;
    mark_rebuild(engine);
    ReindexOutcome outcome = reindex_all(storage, engine);
    if (outcome.failures.empty()) unmark_rebuild(engine);
    if (outcome.indexed == 0) return;
    if (empty)
        LW_INFO("Search index was empty; reindexed {} messages", outcome.indexed);
    else
        LW_INFO("Search index rebuild was cut short; reindexed {} messages", outcome.indexed);
}

}  // namespace lw::search
