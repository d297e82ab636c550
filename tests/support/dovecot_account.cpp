/*
 * Builds test messages and asks the IMAP server directly what a mailbox holds. Each query opens
 * its own session for the account, selects the mailbox, asks, logs out and blocks the caller until
 * the coroutine has finished. Results are sorted by UID, so tests can compare them without
 * depending on the server's order.
 */
#include "dovecot_account.hpp"

#include "email/session.hpp"

#include <fmt/format.h>

#include <algorithm>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::test {

std::string note(int n) {
    return fmt::format("From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBody {0}.\r\n",
                       n);
}

std::vector<std::uint32_t> server_search(const storage::config::AccountConfig& account, std::string mailbox,
                                         std::string criteria) {
    using Uids = std::vector<std::uint32_t>;
    // The lambda captures nothing and takes its inputs by value, so the coroutine frame owns them
    // across every co_await.
    return runtime::block_on(
        [](storage::config::AccountConfig account, std::string mailbox, std::string criteria) -> runtime::Task<Uids> {
            // IMAP UIDs start at 1, so {0} cannot be mistaken for a real result, while an empty
            // list means that nothing matched.
            Uids failed(1, 0);
            auto session = co_await email::session::connect_imap(account);
            if (!session.ok()) co_return failed;
            if (!(co_await session->select_mailbox(mailbox)).ok()) co_return failed;
            auto found = co_await session->uid_search(criteria);
            (void)co_await email::imap::ImapSession::logout(std::move(*session));
            // Checked only after the logout, so the session is also ended when the search failed.
            if (!found.ok()) co_return failed;
            Uids out(found->begin(), found->end());
            std::sort(out.begin(), out.end());
            co_return out;
        }(account, std::move(mailbox), std::move(criteria)));
}

std::vector<email::imap::UidFlags> server_flags(const storage::config::AccountConfig& account, std::string mailbox) {
    using Flags = std::vector<email::imap::UidFlags>;
    return runtime::block_on(
        [](storage::config::AccountConfig account, std::string mailbox) -> runtime::Task<Flags> {
            // Unlike server_search, a failure here looks the same as an empty mailbox.
            Flags none;
            auto session = co_await email::session::connect_imap(account);
            if (!session.ok()) co_return none;
            (void)co_await session->select_mailbox(mailbox);
            auto flags = co_await session->uid_flags_matching("1:*", "(UID FLAGS)");
            (void)co_await email::imap::ImapSession::logout(std::move(*session));
            if (!flags.ok()) co_return none;
            std::sort(flags->begin(), flags->end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
            co_return std::move(*flags);
        }(account, std::move(mailbox)));
}

}  // namespace lw::test
