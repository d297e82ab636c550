// The working state of one running account sync, shared by the driver and
// the mailbox pass. Private to src/sync.
#pragma once

#include "app_handle.hpp"
#include "email/imap/session.hpp"
#include "email/types.hpp"
#include "storage/config/account.hpp"
#include "storage/database/database.hpp"
#include "sync/summary.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw::sync {

struct SyncServices;

// What a mailbox pass reads of the store before it knows the server's answer.
struct Stored {
    std::optional<storage::MessageCounts> counts;
    std::optional<storage::SyncState> row;
    std::optional<std::vector<int64_t>> uids;  // sorted
};

// A mailbox selected ahead of its pass, and what the store held for it then.
struct OpenedAhead {
    std::string path;
    std::optional<email::imap::MailboxStatus> status;
    std::string error;  // why SELECT failed, when it did
    bool stopped = false;  // it failed because the server stopped answering
    std::optional<Stored> stored;
};

struct SyncRun {
    SyncRun(AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id,
            storage::config::AccountConfig account)
        : app(app), services(std::move(services)), account_id(std::move(account_id)), account(std::move(account)) {}

    AppHandle& app;
    std::shared_ptr<SyncServices> services;
    std::string account_id;
    storage::config::AccountConfig account;
    std::optional<email::imap::ImapSession> session;
    std::vector<email::types::Mailbox> mailboxes;
    bool condstore = false;
    // Taken from the account's kept connections, and given back when the sync ends.
    std::optional<storage::CachedDatabase> database;
    std::optional<std::string> trash_path;
    ConnectionBudget budget;
    // The time the whole sync may take, and when it runs out.
    std::chrono::steady_clock::duration time_budget = sync_time_budget();
    std::chrono::steady_clock::time_point ends_by = std::chrono::steady_clock::now() + time_budget;
    bool out_of_time = false;  // said once
    std::vector<std::string> incomplete;
    uint32_t unreadable = 0;
    NewMailSummary summary;
    // The inbox, selected before the mailbox list was read; the first
    // mailbox pass takes it when it is that mailbox, and drops it otherwise.
    std::optional<OpenedAhead> opened_ahead;

    // "[account name] path"
    std::string label(const email::types::Mailbox& mailbox) const;
    // Lists mailbox `path` as incomplete and says why among the summary's
    // warnings ("path: reason"), each text once; an empty reason was said
    // for the whole sync already.
    void leave_incomplete(const std::string& path, std::string_view reason);
    // Whether the sync has used up its time (reached at mailbox `path`); the
    // first time, says so in the log.
    bool past_its_time(const std::string& path);
};

// The header pass, the flag and deletion pass, the catch-up of missing
// messages and the closing steps of one mailbox. Never fails the sync:
// what goes wrong is logged and the mailbox is listed as incomplete.
runtime::Task<void> sync_mailbox(SyncRun& run, email::types::Mailbox& mailbox);

// What the store holds for mailbox `path` (id `id`), read on the pool for
// blocking work over the run's database, which must be open.
runtime::Task<Stored> read_stored(SyncRun& run, const std::string& path, const std::string& id);

// Selects `path` on the run's session for the mailbox pass to come, reading
// meanwhile what the store holds for it when that is not given in `stored`
// and the run's database is open. Keeps the outcome, a failed SELECT
// included, in `run.opened_ahead`.
runtime::Task<void> open_ahead(SyncRun& run, std::string path, std::optional<Stored> stored = std::nullopt);

}  // namespace lw::sync
