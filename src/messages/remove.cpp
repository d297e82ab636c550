#include "messages/remove.hpp"

#include "base/log.hpp"
#include "desktop/badge.hpp"
#include "email/imap/pool.hpp"
#include "filters/run.hpp"
#include "mailboxes/list.hpp"
#include "mailboxes/missing_special.hpp"
#include "mailboxes/special.hpp"
#include "messages/ids.hpp"
#include "search/engine.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::messages::remove";

// What the row said before the deletion: whether there was one, whether
// it was unread, and what the message is known by where it goes. A row
// that cannot be read counts as none.
struct Prior {
    bool exists = false;
    bool unread = false;
    std::optional<std::string> message_id;
    std::optional<int64_t> size;
};

Prior prior_state(const storage::StorageManager& storage, const MessageId& id, std::string_view message_id) {
    auto database = open_account_database(storage, id.account);
    if (!database.ok()) return {};
    auto row = database->get_message(message_id);
    if (!row.ok() || !*row) return {};
    return {true, !(*row)->seen, (*row)->message_id, (*row)->size};
}

// The message the user moved is no arrival where it went: that mailbox's
// next sync must not filter it again (a forward sent twice), nor tell of
// it as new mail. The move stands whether or not this is recorded.
void note_put_by_user(const storage::StorageManager& storage, const MessageId& id, std::string_view message_id,
                      const std::string& target_path, const std::optional<email::imap::CopyUid>& copied,
                      const Prior& prior) {
    const std::string target = id.account + ":" + target_path;
    Result<void> recorded = [&]() -> Result<void> {
        LW_TRY(auto database, open_account_database(storage, id.account));
        return filters::record_arrival(database, target, copied, prior.message_id, prior.size, false);
    }();
    if (!recorded.ok())
        LW_WARN("Could not record that {} was moved to {}; the filters there may act on it again: {}", message_id,
                target, recorded.error().full());
}

// The row leaves; the counts move only when there was a row.
void forget_row_counts(const storage::StorageManager& storage, const std::string& mailbox_id, const Prior& prior) {
    if (!prior.exists) return;
    mailboxes::adjust_cached_counts(storage, mailbox_id, -1, prior.unread ? -1 : 0);
}

// The row is gone from its mailbox: its index document goes too, or every
// search would go on counting a message it can no longer show.
void forget_indexed(MailServices& state, const std::string& message_id) {
    if (!state.search) return;
    if (auto removed = state.search->remove_message(message_id); !removed.ok())
        LW_WARN("Could not take message {} out of the search index: {}", message_id, removed.error().full());
}

// The account's Trash, and the mailboxes it was chosen from: the cached
// mailbox list when there is one, else the server's list. Where no mailbox
// serves, the default name in the server's namespace.
struct Trash {
    std::string path;
    std::vector<email::types::Mailbox> listed;
};

runtime::Task<Result<Trash>> trash_of(MailServices& state, const storage::config::AccountConfig& account,
                                      email::imap::ImapSession& session) {
    Trash trash;
    auto cached = mailboxes::load_cached_mailboxes(state.storage, account.id);
    if (cached && !cached->empty()) {
        trash.listed = std::move(*cached);
    } else {
        auto listed = co_await session.list_mailboxes(account.id);
        if (!listed.ok()) co_return std::move(listed).error().context("Failed to list mailboxes");
        trash.listed = std::move(*listed);
    }
    trash.path = co_await mailboxes::special_folder_target(session, account, mailboxes::SpecialFolder::Trash, trash.listed);
    co_return trash;
}

// Moves the message to the Trash. A server without the folder (a fresh
// account: [TRYCREATE], or a plain refusal when the list has no such
// mailbox) gets it created, shown in the windows' mailbox lists, and the
// move is tried once more.
runtime::Task<Result<std::optional<email::imap::CopyUid>>> move_to_trash(AppHandle& app, MailServices& state,
                                                                         const storage::config::AccountConfig& account,
                                                                         email::imap::ImapSession& session, uint32_t uid,
                                                                         const Trash& trash) {
    auto moved = co_await session.move_message(uid, trash.path);
    if (moved.ok()) co_return moved;
    if (session.broken()) co_return std::move(moved).error();
    if (!session.last_refused_with("TRYCREATE") && mailboxes::is_listed(trash.path, trash.listed))
        co_return std::move(moved).error();
    LW_CO_TRY_VOID(co_await mailboxes::create_special_folder(state.storage, account, session,
                                                             mailboxes::SpecialFolder::Trash, trash.path, trash.listed));
    emit_event(app, mailboxes::kMailboxesUpdated, account.id);
    co_return co_await session.move_message(uid, trash.path);
}

}  // namespace

runtime::Task<Result<void>> delete_message(AppHandle& app, MailServices& state, std::string message_id, bool permanent) {
    LW_INFO("Deleting message {} (permanent: {})", message_id, permanent);
    LW_CO_TRY(MessageId id, parse_message_id(message_id));
    const std::string mailbox_id = id.mailbox_id();
    Prior prior = prior_state(state.storage, id, message_id);
    LW_CO_TRY(auto account, mailboxes::load_account(state.storage, id.account));
    LW_CO_TRY_VOID(stored_message(state.storage, message_id));

    if (account.is_pop3()) {
        auto database = open_account_database(state.storage, id.account);
        if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
        if (auto deleted = database->delete_message(message_id); !deleted.ok())
            co_return std::move(deleted).error().context("Failed to delete the message");
        forget_indexed(state, message_id);
        forget_row_counts(state.storage, mailbox_id, prior);
        desktop::refresh_badge(app);
        co_return ok();
    }

    auto checkout = co_await state.sessions->checkout(account);
    if (!checkout.ok()) co_return std::move(checkout).error().context("Failed to connect");
    LW_CO_TRY(Trash found, co_await trash_of(state, account, checkout->session()));
    const std::string& trash = found.path;

    if (permanent || id.path == trash) {
        if (auto selected = co_await checkout->select(id.path); !selected.ok())
            co_return std::move(selected).error().context("Failed to select mailbox");
        if (auto deleted = co_await checkout->session().delete_message(id.uid); !deleted.ok())
            co_return std::move(deleted).error().context("Failed to delete message");
        auto database = open_account_database(state.storage, id.account);
        if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
        if (auto deleted = database->delete_message(message_id); !deleted.ok())
            co_return std::move(deleted).error().context("Failed to delete from database");
        forget_indexed(state, message_id);
        forget_row_counts(state.storage, mailbox_id, prior);
        LW_INFO("Permanently deleted message {}", message_id);
    } else {
        LW_INFO("Moving message to trash folder: {}", trash);
        if (auto selected = co_await checkout->select(id.path); !selected.ok())
            co_return std::move(selected).error().context("Failed to select mailbox");
        auto moved = co_await move_to_trash(app, state, account, checkout->session(), id.uid, found);
        if (!moved.ok()) co_return std::move(moved).error().context("Failed to move to trash");
        note_put_by_user(state.storage, id, message_id, trash, *moved, prior);
        auto database = open_account_database(state.storage, id.account);
        if (!database.ok()) co_return std::move(database).error().context("Failed to delete from database");
        if (auto deleted = database->delete_message(message_id); !deleted.ok())
            co_return std::move(deleted).error().context("Failed to delete from database");
        forget_indexed(state, message_id);
        forget_row_counts(state.storage, mailbox_id, prior);
        if (prior.exists)
            mailboxes::adjust_cached_counts(state.storage, id.account + ":" + trash, 1, prior.unread ? 1 : 0);
        LW_INFO("Moved message {} to trash", message_id);
    }
    desktop::refresh_badge(app);
    std::move(*checkout).keep();
    co_return ok();
}

runtime::Task<Result<std::string>> move_message(AppHandle& app, MailServices& state, std::string message_id,
                                                std::string target_mailbox_id) {
    LW_INFO("Moving message {} to {}", message_id, target_mailbox_id);
    LW_CO_TRY(MessageId id, parse_message_id(message_id));
    if (is_pop_account(state.storage, id.account))
        co_return Error("POP accounts have a single mailbox, so messages can't be moved");
    size_t colon = target_mailbox_id.find(':');
    if (colon == std::string::npos) co_return Error("Invalid target mailbox ID format");
    std::string target_account = target_mailbox_id.substr(0, colon);
    std::string target_path = target_mailbox_id.substr(colon + 1);
    if (target_account != id.account) co_return Error("Moving messages between accounts is not yet supported");
    if (target_path == id.path) co_return Error("Message is already in this mailbox");

    LW_CO_TRY(auto account, mailboxes::load_account(state.storage, id.account));
    LW_CO_TRY_VOID(stored_message(state.storage, message_id));
    const Prior prior = prior_state(state.storage, id, message_id);
    {
        auto checkout = co_await state.sessions->checkout(account);
        if (!checkout.ok()) co_return std::move(checkout).error().context("Failed to connect");
        if (auto selected = co_await checkout->select(id.path); !selected.ok())
            co_return std::move(selected).error().context("Failed to select source mailbox");
        auto moved = co_await checkout->session().move_message(id.uid, target_path);
        if (!moved.ok()) co_return std::move(moved).error().context("Failed to move message");
        note_put_by_user(state.storage, id, message_id, target_path, *moved, prior);
        std::move(*checkout).keep();
    }
    auto database = open_account_database(state.storage, id.account);
    if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
    if (auto deleted = database->delete_message(message_id); !deleted.ok())
        co_return std::move(deleted).error().context("Failed to delete from database");
    forget_indexed(state, message_id);
    LW_INFO("Successfully moved message {} to {}", message_id, target_path);
    desktop::refresh_badge(app);
    co_return target_mailbox_id;
}

}  // namespace lw::messages
