/*
 * Changes to read and flag state pass through the same stages here: the id is parsed, the
 * account's database is opened and written, and for accounts other than POP3 the change is
 * repeated as IMAP keywords. The commands for one message describe the server part as keyword
 * groups and hand them to store_on_server; the mailbox command talks to the server itself, with a
 * list of UIDs. What later steps need from the old state, a row's seen value or the unread UIDs,
 * has to be read before the database is changed.
 */
#include "messages/flags.hpp"

#include "base/log.hpp"
#include "desktop/badge.hpp"
#include "desktop/notifications.hpp"
#include "email/imap/pool.hpp"
#include "mailboxes/list.hpp"
#include "mailboxes/special.hpp"
#include "messages/ids.hpp"

#include <utility>
#include <vector>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::messages::flags";

// One IMAP flag change: the keywords it covers and whether they are added or removed. IMAP adds
// and clears flags in separate stores, so one group cannot do both.
struct KeywordGroup {
    std::vector<std::string> keywords;
    bool add = true;
};

// One store of one keyword. Made outside the coroutines: g++ 12 mishandles
// braced lists inside them.
std::vector<KeywordGroup> one_store(std::string keyword, bool add) {
    std::vector<KeywordGroup> groups(1);
    groups[0].keywords.push_back(std::move(keyword));
    groups[0].add = add;
    return groups;
}

// The stores of set_message_status: the keywords set, then those cleared.
std::vector<KeywordGroup> status_stores(const StatusFlags& flags) {
    KeywordGroup added{{}, true}, removed{{}, false};
    // An unset value leaves its keyword alone, while false clears it. With seen true, answered
    // false and forwarded unset the result is two groups: add \Seen, then remove \Answered. The
    // redirected value has no keyword in this table, so a change of it alone gives an empty list.
    const std::pair<const char*, std::optional<bool>> keywords[] = {
        {"\\Seen", flags.seen}, {"\\Answered", flags.answered}, {"$Forwarded", flags.forwarded}};
    for (const auto& [keyword, value] : keywords) {
        if (!value) continue;
        (*value ? added : removed).keywords.push_back(keyword);
    }
    std::vector<KeywordGroup> groups;
    if (!added.keywords.empty()) groups.push_back(std::move(added));
    if (!removed.keywords.empty()) groups.push_back(std::move(removed));
    return groups;
}

// The row's seen state before a change; nothing when it cannot be read.
std::optional<bool> prior_seen(storage::Database& database, std::string_view message_id) {
    auto row = database.get_message(message_id);
    if (!row.ok() || !*row) return std::nullopt;
    return (*row)->seen;
}

// Moves the mailbox's cached unread count by the real difference: -1 when an unread message
// becomes read, +1 the other way. Marking a read message read again changes nothing, and an
// unknown earlier state leaves the count alone rather than risk counting twice.
void adjust_unread(const storage::StorageManager& storage, const MessageId& id, std::optional<bool> before, bool seen) {
    if (!before || *before == seen) return;
    mailboxes::adjust_cached_counts(storage, id.mailbox_id(), 0, seen ? -1 : 1);
}

// The stores on the account's pooled connection, kept only when all worked.
runtime::Task<Result<void>> store_on_server(MailServices& state, storage::Database& database, std::string message_id,
                                            std::uint32_t uid, std::vector<KeywordGroup> groups) {
    // The parsed id serves only to find the account; the mailbox comes from the stored row further
    // down. The database is borrowed by reference, so a caller has to await this task while its
    // own handle is still alive.
    LW_CO_TRY(MessageId id, parse_message_id(message_id));
    LW_CO_TRY(auto account, mailboxes::load_account(state.storage, id.account));
    auto checkout = co_await state.sessions->checkout(account);
    if (!checkout.ok()) co_return std::move(checkout).error().context("Failed to connect");
    auto row = database.get_message(message_id);
    if (!row.ok()) co_return std::move(row).error().context("Failed to get message");
    if (!*row) co_return Error("Message not found");
    // An IMAP UID has meaning only within the selected mailbox, so the select must succeed before
    // any flag is stored; otherwise the same number could name another message.
    if (auto selected = co_await checkout->select(storage::parse_mailbox_id((*row)->mailbox_id).path); !selected.ok())
        co_return std::move(selected).error().context("Failed to select mailbox");
    for (KeywordGroup& group : groups) {
        if (group.keywords.empty()) continue;
        auto stored = co_await checkout->session().set_flags(uid, std::move(group.keywords), group.add);
        if (!stored.ok()) co_return std::move(stored).error().context("Failed to set flags");
    }
    std::move(*checkout).keep();
    co_return ok();
}

}  // namespace

std::vector<std::uint32_t> announced_in(const std::vector<desktop::SentNotification>& shown,
                                        std::string_view mailbox_id) {
    std::vector<std::uint32_t> out;
    for (const auto& n : shown) {
        if (!n.message_id) continue;
        auto announced = parse_message_id(*n.message_id);
        // Notifications without a message id, or with one that does not parse, are passed over.
        // The comparison is on the whole mailbox id: "a1:INBOX:7" belongs to "a1:INBOX" but not to
        // "a1:INBOX/Sub".
        if (announced.ok() && announced->mailbox_id() == mailbox_id) out.push_back(n.id);
    }
    return out;
}

runtime::Task<Result<void>> mark_message_read(AppHandle& app, MailServices& state, std::string message_id, bool read) {
    LW_INFO("Marking message {} as {}", message_id, read ? "read" : "unread");
    LW_CO_TRY(MessageId id, parse_message_id(message_id));
    auto database = open_account_database(state.storage, id.account);
    if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
    LW_CO_TRY_VOID(stored_message(*database, message_id));
    // Read before set_status, which overwrites the value adjust_unread compares with.
    std::optional<bool> before = prior_seen(*database, message_id);
    if (auto set = database->set_status(message_id, {.seen = read}); !set.ok())
        co_return std::move(set).error().context("Failed to update flags");
    adjust_unread(state.storage, id, before, read);
    desktop::refresh_badge(app);

    if (read)
        if (auto shown = desktop::notification_for_message(message_id)) co_await desktop::close_notification(*shown);

    // POP3 has no message flags on the server, so the local change is the whole job. An account
    // that cannot be loaded is not taken for POP3 and goes on to store_on_server, whose own load
    // then reports the error.
    if (is_pop_account(state.storage, id.account)) co_return ok();
    co_return co_await store_on_server(state, *database, message_id, id.uid, one_store("\\Seen", read));
}

runtime::Task<Result<void>> set_message_status(AppHandle& app, MailServices& state, std::string message_id,
                                               StatusFlags flags) {
    LW_CO_TRY(MessageId id, parse_message_id(message_id));
    auto database = open_account_database(state.storage, id.account);
    if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
    LW_CO_TRY_VOID(stored_message(*database, message_id));
    std::optional<bool> before = prior_seen(*database, message_id);
    storage::StatusChange change{.seen = flags.seen, .answered = flags.answered, .forwarded = flags.forwarded,
                                 .redirected = flags.redirected};
    if (auto set = database->set_status(message_id, change); !set.ok())
        co_return std::move(set).error().context("Failed to set status");
    if (flags.seen) {
        adjust_unread(state.storage, id, before, *flags.seen);
        desktop::refresh_badge(app);
    }

    if (is_pop_account(state.storage, id.account)) co_return ok();
    std::vector<KeywordGroup> stores = status_stores(flags);
    // Reached with no groups when the caller set only the redirected value, or nothing at all; no
    // connection is made for it.
    if (stores.empty()) co_return ok();
    co_return co_await store_on_server(state, *database, message_id, id.uid, std::move(stores));
}

runtime::Task<Result<void>> toggle_message_flag(MailServices& state, std::string message_id, bool flagged) {
    LW_INFO("Setting message {} flag to {}", message_id, flagged);
    LW_CO_TRY(MessageId id, parse_message_id(message_id));
    auto database = open_account_database(state.storage, id.account);
    if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
    LW_CO_TRY_VOID(stored_message(*database, message_id));
    if (auto set = database->set_status(message_id, {.flagged = flagged}); !set.ok())
        co_return std::move(set).error().context("Failed to update flags");
    if (is_pop_account(state.storage, id.account)) co_return ok();
    co_return co_await store_on_server(state, *database, message_id, id.uid, one_store("\\Flagged", flagged));
}

runtime::Task<Result<std::size_t>> mark_mailbox_read(AppHandle& app, MailServices& state, std::string mailbox_id) {
    LW_CO_TRY(storage::MailboxId mailbox, parse_mailbox_id_strict(mailbox_id));

    std::vector<std::uint32_t> shown;
    // The ids are copied out while the list is locked, and the lock ends with this statement, so
    // it is not held while the loop below waits for notifications to close.
    if (auto locked = desktop::sent_notifications().lock(); locked.ok()) shown = announced_in(locked->get(), mailbox_id);
    for (std::uint32_t id : shown) co_await desktop::close_notification(id);

    auto database = open_account_database(state.storage, mailbox.account);
    if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
    // Listed before the rows are marked: afterwards none of them would be unread, and the server
    // could not be told which UIDs to change.
    auto uids = database->unread_uids(mailbox_id);
    if (!uids.ok()) co_return std::move(uids).error().context("Failed to list unread messages");
    auto changed = database->mark_mailbox_read(mailbox_id);
    if (!changed.ok()) co_return std::move(changed).error().context("Failed to mark messages read");
    std::size_t n = *changed;
    LW_INFO("Marked {} messages read in {}", n, mailbox_id);
    // The count is made signed before it is negated; negating the unsigned n would wrap, so 3
    // would become a huge number instead of -3.
    mailboxes::adjust_cached_counts(state.storage, mailbox_id, 0, -std::int64_t(n));
    desktop::refresh_badge(app);
    if (n == 0 || is_pop_account(state.storage, mailbox.account)) co_return n;

    LW_CO_TRY(auto account, mailboxes::load_account(state.storage, mailbox.account));
    auto checkout = co_await state.sessions->checkout(account);
    if (!checkout.ok()) co_return std::move(checkout).error().context("Failed to connect");
    if (auto selected = co_await checkout->select(mailbox.path); !selected.ok())
        co_return std::move(selected).error().context("Failed to select mailbox");
    std::vector<std::uint32_t> server_uids;
    server_uids.reserve(uids->size());
    // The database gives UIDs as 64-bit numbers, while IMAP's are 32-bit. A value outside that
    // range is left out, since the cast would turn it into the UID of some other message.
    for (std::int64_t uid : *uids)
        if (uid >= 0 && uid <= std::int64_t(UINT32_MAX)) server_uids.push_back(std::uint32_t(uid));
    std::vector<std::string> seen_keyword(1, "\\Seen");
    if (auto stored = co_await checkout->session().set_flags_many(std::move(server_uids), std::move(seen_keyword), true);
        !stored.ok())
        co_return std::move(stored).error().context("Failed to set flags");
    std::move(*checkout).keep();
    // Counts the rows changed locally, which can differ from the number of UIDs sent.
    co_return n;
}

}  // namespace lw::messages
