// The desktop's address books, read over D-Bus from the address-book
// service (source registry and address-book factory): every enabled book
// as vCard texts, read by the vCard reader. Read only; nothing is written to
// the service and nothing is kept on disk.
#pragma once

#include "base/error.hpp"
#include "contacts/contact.hpp"
#include "runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::system_contacts::eds {

// The whole conversation, every book of it, gets this long.
inline constexpr std::chrono::seconds kDeadline{5};
inline constexpr std::string_view kDidNotAnswer = "Evolution Data Server did not answer";
// The built-in personal address book, read when the registry names none.
inline constexpr std::string_view kSystemAddressBook = "system-address-book";

// Every contact of the enabled address books, books in ascending order of
// their ids and each book in the service's order. One new connection (to
// the session bus, or to `bus_address` when given), closed at the end. The
// registry failing or naming no enabled book means the built-in book; the
// factory names are tried newest first, and the first one under which a
// book could be read gives the answer (books that failed are left out).
// Errors: kDidNotAnswer when the deadline passes first (whatever was read
// is dropped), the D-Bus client's error when no connection is made, else
// the last failure: "could not open the address book {uid}: {error}" or
// "could not read the address book {uid}: {error}".
runtime::Task<Result<std::vector<contacts::Contact>>> list_contacts(std::optional<std::string> bus_address);

// Whether a source's settings (the text of a key file) describe an address
// book that is enabled: an "[Address Book]" group anywhere, and no line
// "Enabled=false" (any case of the value) in its "[Data Source]" group.
bool is_enabled_address_book(std::string_view data);

}  // namespace lw::system_contacts::eds
