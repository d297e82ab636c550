// A value behind a blocking mutex that remembers when a holder failed.
//
// If code holding the lock leaves by an exception, the value may be half
// changed. The lock is then "poisoned": every later lock() reports
// "poisoned lock: another task failed inside" instead of handing out the
// value. Never hold a Guarded lock across a co_await.
#pragma once

#include "base/error.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace lw {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
public:
    class Locked {
    public:
        Locked(Locked&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_lock_(other.exceptions_at_lock_) {}
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        Locked& operator=(Locked&&) = delete;

        ~Locked() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        T& get() { return owner_->value_; }

    private:
        friend class Guarded;
        Locked(Guarded* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Result<Locked> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return Error(kPoisonedLock);
        return Locked(this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace lw
