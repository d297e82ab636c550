/*
 * Reads and edits lists inside the shared configuration. The readers copy entries out while the
 * configuration lock is held, and the writers change them in a callback given to update, under the
 * same lock. A failed lock or update returns early, before any success line is logged. Where an
 * account has to be loaded, that happens before the configuration lock is taken.
 */
#include "desktop/saved_lists.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "email/smtp/body.hpp"
#include "storage/config/record_form.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace lw::desktop::saved_lists {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::saved_lists";

using storage::config::AppConfig;

}  // namespace

Result<std::vector<storage::config::Stationery>> stationery(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    // The copy is made before the lock is released, so later edits do not reach the caller's list.
    return config.get().config.stationery;
}

Result<void> save_stationery(storage::StorageManager& storage, std::vector<storage::config::Stationery> list) {
    LW_TRY(auto config, storage.config.lock());
    LW_TRY_VOID(config.get().update([&](AppConfig& next) -> Result<void> {
        next.stationery = std::move(list);
        return {};
    }));
    // The count comes from the stored list, because the callback has moved the contents out of the
    // parameter.
    LW_INFO("Saved {} stationery templates", config.get().config.stationery.size());
    return {};
}

Result<Json> signature_views(storage::StorageManager& storage, const std::string& account_id) {
    // An id that names no account has no signatures; an account whose
    // settings cannot be read is not taken for one without any.
    std::error_code missing;
    // The overload with an error code reports an unreadable path as false instead of throwing; the
    // id then goes on to the lookup below without an account load.
    if (std::filesystem::is_directory(storage.account_dir(account_id), missing))
        LW_TRY_VOID(storage.load_account(account_id));
    Json views = Json::array();
    LW_TRY(auto config, storage.config.lock());
    const auto& all = config.get().config.signatures;
    auto found = all.find(account_id);
    if (found == all.end()) return views;
    for (const auto& signature : found->second) {
        Json view = storage::config::json_with_nulls(signature);
        if (signature.format == storage::config::SignatureFormat::Markdown)
            view["renderedHtml"] = email::smtp::markdown_to_html_fragment(signature.content);
        views.push_back(std::move(view));
    }
    return views;
}

Result<void> save_signatures(storage::StorageManager& storage, const std::string& account_id,
                             std::vector<storage::config::Signature> list) {
    // Loading comes first so that a failure leaves the stored signatures as they were.
    LW_TRY_VOID(storage.load_account(account_id));
    LW_TRY(auto config, storage.config.lock());
    // Taken now because the callback may move the list away before the log line needs its size.
    size_t count = list.size();
    LW_TRY_VOID(config.get().update([&](AppConfig& next) -> Result<void> {
        if (list.empty())
            next.signatures.erase(account_id);
        else
            next.signatures[account_id] = std::move(list);
        return {};
    }));
    LW_INFO("Saved {} signatures of account {}", count, account_id);
    return {};
}

Result<void> record_link_visit(storage::StorageManager& storage, std::string url, std::optional<std::string> message_id,
                               std::optional<std::string> subject) {
    LW_TRY(auto config, storage.config.lock());
    // The visit is stamped after the lock was obtained, so its time is that of recording, not that
    // of the call.
    return config.get().record_link_visit(storage::config::LinkVisit{
        std::move(url), std::move(message_id), std::move(subject), time::rfc3339_exact(time::now())});
}

Result<std::vector<storage::config::LinkVisit>> link_history(storage::StorageManager& storage) {
    std::vector<storage::config::LinkVisit> history;
    {
        // The inner scope releases the lock before the copy is turned round. Entries are stored
        // oldest first, so [a, b, c] is returned as [c, b, a].
        LW_TRY(auto config, storage.config.lock());
        history = config.get().config.link_history;
    }
    std::reverse(history.begin(), history.end());
    return history;
}

Result<void> clear_link_history(storage::StorageManager& storage) {
    LW_TRY(auto config, storage.config.lock());
    LW_TRY_VOID(config.get().update([](AppConfig& next) -> Result<void> {
        next.link_history.clear();
        return {};
    }));
    LW_INFO("Cleared the link history");
    return {};
}

}  // namespace lw::desktop::saved_lists
