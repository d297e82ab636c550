// The IMAP session pool of the message commands: at most one signed-in
// connection per account, handed to one command at a time, replaced when it
// sat idle for longer than the idle limit. Commands of one account queue in
// order of arrival on an asynchronous lock (a waiter queue on a strand); no
// thread ever blocks waiting for a connection.
//
// Calling order: checkout, select, the commands, then keep when they all
// succeeded. A checkout dropped without keep closes its connection, so a
// failed or cancelled command never leaves a connection in an unknown state.
#pragma once

#include "auth/oauth2.hpp"
#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"

#include <asio/strand.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lw::email::imap {

// A lock for coroutines: waiters queue on a strand and are resumed in order
// of arrival.
class AsyncLock {
public:
    AsyncLock();
    runtime::Task<void> lock();
    // Hands the lock to the next waiter, or frees it.
    void unlock();

private:
    // Shared with the work posted to the strand, which may run after the
    // lock's owner is gone.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume() = 0;
    };
    template <typename Handler>
    struct WaiterOf;
    struct State {
        asio::strand<asio::io_context::executor_type> strand;
        bool locked = false;
        std::deque<std::unique_ptr<Waiter>> waiters;
    };
    std::shared_ptr<State> state_;
};

class SessionPool {
public:
    using Clock = std::chrono::steady_clock;
    using Connect = std::function<runtime::Task<Result<ImapSession>>(const storage::config::AccountConfig&)>;
    static constexpr std::chrono::seconds kIdleLimit{300};

    struct Options {
        std::chrono::steady_clock::duration idle_limit = kIdleLimit;
        // connect_imap with the standard OAuth2 manager unless given.
        Connect connect;
        // The monotonic clock; tests move it.
        std::function<Clock::time_point()> now;
    };

    SessionPool();
    explicit SessionPool(Options options);
    explicit SessionPool(std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth);

    class Checkout;
    // Waits for the account's connection (commands of the account queue in
    // order), replaces it when idle too long, connects when there is none.
    // Error: the connect error, unchanged.
    runtime::Task<Result<Checkout>> checkout(const storage::config::AccountConfig& account);
    // Drops the account's slot: a command holding it finishes on the old
    // connection; the next checkout connects with the current settings.
    void forget(const std::string& account_id);

private:
    struct Slot {
        AsyncLock lock;
        std::optional<ImapSession> session;
        Clock::time_point last_used{};
    };

    Options options_;
    std::mutex mutex_;  // held only to find, insert or remove a slot
    std::map<std::string, std::shared_ptr<Slot>> slots_;

public:
    // One command's exclusive use of an account's connection.
    class Checkout {
    public:
        Checkout(Checkout&& other) noexcept;
        Checkout& operator=(Checkout&&) = delete;
        ~Checkout();

        ImapSession& session() { return *slot_->session; }
        ImapSession* operator->() { return &*slot_->session; }
        // SELECT of `path`; when it is already the selected mailbox, a NOOP
        // instead, so that messages delivered since the connection selected
        // it can be fetched, flagged and moved by UID. It is the first
        // command on a connection taken from the pool: when the server ended
        // that connection while it waited there (a restart, an idle logout),
        // a new one is made and the command sent once more on it.
        runtime::Task<Result<void>> select(std::string path);
        // The commands succeeded: the connection stays for the next one.
        void keep() &&;

    private:
        friend class SessionPool;
        Checkout(std::shared_ptr<Slot> slot, std::function<Clock::time_point()> now, Connect connect,
                 storage::config::AccountConfig account)
            : slot_(std::move(slot)), now_(std::move(now)), connect_(std::move(connect)), account_(std::move(account)) {}
        void release();
        runtime::Task<Result<void>> select_once(std::string path);

        std::shared_ptr<Slot> slot_;
        std::function<Clock::time_point()> now_;
        Connect connect_;
        storage::config::AccountConfig account_;
        // The connection waited in the pool before this checkout.
        bool reused_ = false;
    };
};

}  // namespace lw::email::imap
