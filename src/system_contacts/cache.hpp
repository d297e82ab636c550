// The desktop's address-book contacts, read over D-Bus when first needed.
#pragma once

#include "contacts/contact.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace lw::system_contacts {

// Shared between the application state and its background fill; starts
// with no list and no fill running.
struct SystemContactsCache {
    std::mutex mutex;
    std::optional<std::vector<contacts::Contact>> contacts;
    bool filling = false;
};

}  // namespace lw::system_contacts
