/*
 * Coroutine helpers with which a mailbox pass gives up its thread, renews its session or selects a
 * mailbox.
 */
#include "sync/pass.hpp"

#include "sync/services.hpp"
#include "sync/driver.hpp"

namespace lw::sync {

runtime::Task<void> yield() {
    // A post, unlike a dispatch, never resumes inline, so handlers already queued get their turn.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

runtime::Task<Result<void>> renew(SyncRun& run, const Pass& pass, bool log_out_first) {
    co_return co_await renew_session(*run.session, run.account, run.services->oauth2, pass.path, run.condstore,
                                     log_out_first);
}

runtime::Task<Result<email::imap::MailboxStatus>> select(SyncRun& run, const std::string& path) {
    // The first SELECT and the one after a reconnect both come here, so they track alike.
    if (run.condstore) co_return co_await run.session->select_mailbox_tracking_changes(path);
    co_return co_await run.session->select_mailbox(path);
}

}  // namespace lw::sync
