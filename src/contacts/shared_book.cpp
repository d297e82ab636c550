#include "contacts/shared_book.hpp"

#include "base/guarded.hpp"

#include <exception>
#include <utility>

namespace lw::contacts {

SharedBook::Locked::Locked(SharedBook* owner, std::unique_lock<std::mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

SharedBook::Locked::Locked(Locked&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_lock_(other.exceptions_at_lock_) {}

SharedBook::Locked::~Locked() {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
        return;
    }
    // Still under the lock, so that the copies are published in the order
    // of the changes.
    try {
        owner_->publish();
    } catch (...) {
        // Reads would go on seeing the book before this change.
        owner_->poisoned_.store(true, std::memory_order_release);
    }
}

SharedBook::SharedBook(AppContactProvider provider)
    : provider_(std::move(provider)), published_(std::make_shared<const ContactBook>(provider_.book)) {}

Result<SharedBook::Locked> SharedBook::lock() {
    std::unique_lock<std::mutex> lock(change_);
    if (poisoned_.load(std::memory_order_acquire)) return Error(kPoisonedLock);
    return Locked(this, std::move(lock));
}

Result<std::shared_ptr<const ContactBook>> SharedBook::read() const {
    if (poisoned_.load(std::memory_order_acquire)) return Error(kPoisonedLock);
    std::lock_guard<std::mutex> lock(published_mutex_);
    return published_;
}

void SharedBook::publish() {
    std::shared_ptr<const ContactBook> copy = std::make_shared<const ContactBook>(provider_.book);
    {
        std::lock_guard<std::mutex> lock(published_mutex_);
        published_.swap(copy);
    }
    // The book before goes here, when no read holds it, and not under the
    // lock reads take.
}

}  // namespace lw::contacts
