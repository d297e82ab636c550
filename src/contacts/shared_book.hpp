// The address book as the application shares it between commands and the
// sending of mail. Changes take turns under one lock and write
// contacts.toml before they let go of it; reads take the book as the last
// change left it and never wait for a change under way, however long it
// takes (an import of thousands of cards rewriting the file).
#pragma once

#include "base/error.hpp"
#include "contacts/book.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace lw::contacts {

class SharedBook {
public:
    // The provider held for one change. When it goes, the book as changed
    // is what reads see from then on; a holder that leaves by an exception
    // poisons the book instead, as a Guarded lock does.
    class Locked {
    public:
        Locked(Locked&& other) noexcept;
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        Locked& operator=(Locked&&) = delete;
        ~Locked();

        AppContactProvider& operator*() { return owner_->provider_; }
        AppContactProvider* operator->() { return &owner_->provider_; }
        AppContactProvider& get() { return owner_->provider_; }

    private:
        friend class SharedBook;
        Locked(SharedBook* owner, std::unique_lock<std::mutex> lock);

        SharedBook* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    SharedBook() : SharedBook(AppContactProvider{}) {}
    explicit SharedBook(AppContactProvider provider);

    // For a change: waits for the changes before it, never for reads.
    // "poisoned lock: another task failed inside" once a change failed.
    Result<Locked> lock();

    // The book as the last finished change left it; the same error once a
    // change failed.
    Result<std::shared_ptr<const ContactBook>> read() const;

private:
    void publish();

    std::mutex change_;
    AppContactProvider provider_;
    mutable std::mutex published_mutex_;
    std::shared_ptr<const ContactBook> published_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace lw::contacts
