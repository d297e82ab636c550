// Recipient expansion over the application's address book, for the code
// that sends mail as much as for the command that shows it.
#pragma once

#include "base/error.hpp"

#include <string>
#include <vector>

namespace lw {
class AppState;
}

namespace lw::contacts {

// The list with group names and nicknames replaced by their recipients and
// repeated entries dropped (expand.hpp), read under the address book's
// lock. Fails only when that lock is poisoned. Expand each recipient list
// (To, Cc, Bcc) by its own call: repeats are dropped within one call.
Result<std::vector<std::string>> expand_recipients(AppState& state, const std::vector<std::string>& recipients);

}  // namespace lw::contacts
