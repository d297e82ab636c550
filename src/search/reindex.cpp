#include "search/reindex.hpp"

#include "base/log.hpp"
#include "storage/database/database.hpp"

namespace lw::search {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::search";

std::vector<std::string> configured_accounts(storage::StorageManager& storage) {
    auto config = storage.config.lock();
    if (!config.ok()) return {};
    return config->get().config.accounts;
}

}  // namespace

std::string attachment_names(storage::Database& db, const storage::MessageRecord& row) {
    std::string names;
    if (auto attachments = db.get_attachments(row.id); attachments.ok()) {
        for (const storage::AttachmentRecord& attachment : *attachments) {
            if (!names.empty()) names += ' ';
            names += attachment.filename;
        }
    }
    return names;
}

std::uint64_t reindex_all_from_storage(storage::StorageManager& storage, SearchEngine& engine) {
    std::uint64_t count = 0;
    for (const std::string& account_id : configured_accounts(storage)) {
        auto db = storage.open_database(account_id);
        if (!db.ok()) continue;
        auto rows = db->get_all_messages();
        if (!rows.ok()) continue;
        std::vector<IndexDoc> docs;
        docs.reserve(rows->size());
        for (const storage::MessageRecord& row : *rows)
            docs.push_back(record_to_index_doc(row, attachment_names(*db, row)));
        if (auto indexed = engine.index_messages(docs); !indexed.ok()) {
            LW_WARN("Failed to index messages for {}: {}", account_id, indexed.error().full());
            continue;
        }
        count += docs.size();
    }
    return count;
}

Result<void> reindex_mailbox(storage::StorageManager& storage, SearchEngine& engine, std::string_view account_id,
                             std::string_view mailbox_id) {
    auto indexed = [&]() -> Result<void> {
        LW_TRY(auto db, storage.open_database(account_id));
        LW_TRY(auto rows, db.mailbox_messages(mailbox_id));
        std::vector<IndexDoc> docs;
        docs.reserve(rows.size());
        for (const storage::MessageRecord& row : rows)
            docs.push_back(record_to_index_doc(row, attachment_names(db, row)));
        return engine.index_messages(docs);
    }();
    if (!indexed.ok()) LW_WARN("Failed to re-index renamed mailbox {}: {}", mailbox_id, indexed.error().full());
    return indexed;
}

void reindex_if_empty(storage::StorageManager& storage, SearchEngine& engine) {
    if (engine.live_document_count().value_or(0) != 0) return;
    std::uint64_t indexed = reindex_all_from_storage(storage, engine);
    if (indexed > 0) LW_INFO("Search index was empty; reindexed {} messages", indexed);
}

}  // namespace lw::search
