/*
 * Lends each account's connection to one coroutine at a time. `checkout` finds or creates the
 * account's slot, waits on that slot's lock, then reuses, replaces or opens the session. The
 * returned `Checkout` carries the lock until `keep` or its destructor gives it up. The mutex
 * guards the slot map, while a slot's session and last use time belong to whoever holds its lock.
 */
#include "email/imap/pool.hpp"

#include "base/log.hpp"
#include "email/session.hpp"
#include "logging.hpp"

#include <asio/post.hpp>

namespace lw::email::imap {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::email::imap::pool";

}  // namespace

template <typename Handler>
struct AsyncLock::WaiterOf : AsyncLock::Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    // Resumes the waiting coroutine on its own executor.
    void resume() override {
        // Read before the handler is moved from. Posting keeps the coroutine from running inside
        // the lock's strand.
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
    }
    Handler handler;
};

AsyncLock::AsyncLock() : state_(std::make_shared<State>(State{asio::make_strand(runtime::io()), false, {}})) {}

// Not a coroutine: g++ 12 destroys a lambda capture made inside a co_await
// expression twice, which would release the shared state once too often.
runtime::Task<void> AsyncLock::lock() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [state = state_](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            // The outer shared_ptr keeps the lambda copyable around a move-only handler; the inner
            // pointer can then move into the queue.
            auto waiter = std::make_shared<std::unique_ptr<Waiter>>(std::make_unique<WaiterOf<Handler>>(std::move(handler)));
            asio::post(state->strand, [state, waiter] {
                // The flag and queue are touched on the strand alone, so they need no mutex. If A,
                // B and C lock in turn, A runs at once and B and C queue; A's unlock resumes B,
                // B's resumes C, and C's finds the queue empty and clears the flag.
                if (!state->locked) {
                    state->locked = true;
                    (*waiter)->resume();
                } else {
                    state->waiters.push_back(std::move(*waiter));
                }
            });
        },
        asio::use_awaitable);
}

void AsyncLock::unlock() {
    asio::post(state_->strand, [state = state_] {
        if (state->waiters.empty()) {
            state->locked = false;
            return;
        }
        // `locked` stays true through the handover, so a newcomer queues instead of overtaking.
        auto next = std::move(state->waiters.front());
        state->waiters.pop_front();
        next->resume();  // the lock passes straight to the next waiter
    });
}

SessionPool::SessionPool() : SessionPool(Options{}) {}

SessionPool::SessionPool(std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) : SessionPool([&] {
    Options options;
    options.connect = [oauth](const storage::config::AccountConfig& account) {
        return session::connect_imap(account, oauth);
    };
    return options;
}()) {}

SessionPool::SessionPool(Options options) : options_(std::move(options)) {
    if (!options_.connect)
        options_.connect = [](const storage::config::AccountConfig& account) { return session::connect_imap(account); };
    if (!options_.now) options_.now = [] { return Clock::now(); };
}

// `account` is read again after the wait for the lock, so the caller must keep it alive until this
// completes.
runtime::Task<Result<SessionPool::Checkout>> SessionPool::checkout(const storage::config::AccountConfig& account) {
    std::shared_ptr<Slot> slot;
    {
        // Released before the wait below: a mutex held across a suspension would block other
        // accounts and might be unlocked on another thread.
        std::lock_guard lock(mutex_);
        auto& entry = slots_[account.id];
        if (!entry) entry = std::make_shared<Slot>();
        slot = entry;
    }
    co_await slot->lock.lock();
    // From here the checkout owns the slot; its destructor releases it.
    Checkout checkout(slot, options_.now, options_.connect, account);
    // Read after the wait, so queueing time counts. With a limit of 300 s, a session last used
    // exactly 300 s ago is kept and one at 301 s is replaced.
    const auto now = options_.now();
    if (slot->session && now - slot->last_used > options_.idle_limit) {
        LW_DEBUG("Replacing an IMAP connection idle for over {}s",
                 std::chrono::duration_cast<std::chrono::seconds>(options_.idle_limit).count());
        slot->session->client().close();
        slot->session.reset();
    }
    if (!slot->session) {
        auto connected = co_await options_.connect(account);
        // The slot is left without a session and its lock is released, so the next waiter makes
        // its own attempt.
        if (!connected.ok()) co_return std::move(connected).error();
        slot->session.emplace(std::move(*connected));
        slot->last_used = options_.now();
    } else {
        checkout.reused_ = true;
    }
    co_return std::move(checkout);
}

// Holders and waiters keep the old slot alive. A later checkout gets a new slot with its own lock
// and does not wait for them.
void SessionPool::forget(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    slots_.erase(account_id);
}

// The source's `slot_` becomes null, which stops its destructor from closing the session or
// unlocking.
SessionPool::Checkout::Checkout(Checkout&& other) noexcept
    : slot_(std::move(other.slot_)),
      now_(std::move(other.now_)),
      connect_(std::move(other.connect_)),
      account_(std::move(other.account_)),
      reused_(other.reused_) {}

SessionPool::Checkout::~Checkout() {
    if (!slot_) return;
    // Not kept: the connection may be anywhere in a conversation; close it.
    if (slot_->session) {
        slot_->session->client().close();
        slot_->session.reset();
    }
    release();
}

void SessionPool::Checkout::release() {
    // Emptying `slot_` first makes the unlock happen once: the destructor that runs after `keep`
    // finds nothing to do.
    auto slot = std::move(slot_);
    slot->lock.unlock();
}

runtime::Task<Result<void>> SessionPool::Checkout::select(std::string path) {
    auto first = co_await select_once(path);
    // An error on a fresh connection, or on one that is not broken, goes back unchanged; there is
    // at most one retry.
    if (first.ok() || !reused_ || !session().client().broken()) co_return first;
    // Nothing was done on the server: the connection was gone before the
    // command, so sending it again on a new one is safe.
    reused_ = false;
    LW_INFO("The IMAP server ended the waiting connection ({}); connecting again",
            logging::redact_protocol_error(first.error()));
    slot_->session->client().close();
    slot_->session.reset();
    auto connected = co_await connect_(account_);
    // No session exists after this failure, so `session()` must not be called; the destructor just
    // releases the lock.
    if (!connected.ok()) co_return std::move(connected).error();
    slot_->session.emplace(std::move(*connected));
    co_return co_await select_once(std::move(path));
}

runtime::Task<Result<void>> SessionPool::Checkout::select_once(std::string path) {
    ImapSession& s = session();
    if (s.selected() && *s.selected() == path) {
        LW_CO_TRY_VOID(co_await s.noop());
        co_return Result<void>();
    }
    LW_CO_TRY_VOID(co_await s.select_mailbox(std::move(path)));
    co_return Result<void>();
}

void SessionPool::Checkout::keep() && {
    if (!slot_) return;
    // Written while the lock is still held, since the next holder may read it as soon as `release`
    // runs.
    slot_->last_used = now_();
    release();
}

}  // namespace lw::email::imap
