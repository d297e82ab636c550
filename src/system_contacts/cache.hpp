// The desktop's address-book contacts held in memory for contact search,
// read in the background the first time a search needs them.
#pragma once

#include "contacts/contact.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace lw::system_contacts {

// Shared between the application state and its background fill (which
// holds a handle of its own while it runs). Empty until the first read that
// succeeds; from then on it holds the list of the last successful read.
class SystemContactsCache : public std::enable_shared_from_this<SystemContactsCache> {
public:
    // Makes `contacts` the cached list, replacing any earlier one.
    void store(std::vector<contacts::Contact> contacts);
    // The cached list as it is now (a later store leaves it unchanged);
    // none before the first successful read.
    std::shared_ptr<const std::vector<contacts::Contact>> snapshot() const;
    // Starts a read of the desktop's books on the runtime unless one is
    // running, and returns at once. A read that fails leaves the cache as it
    // was and lets the next call try again.
    void fill_in_background();
    bool in_progress() const { return in_progress_.load(); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<contacts::Contact>> contacts_;
    std::atomic<bool> in_progress_{false};
};

}  // namespace lw::system_contacts
