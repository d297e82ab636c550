// Where a POP3 check hands the messages it has just stored in the account's
// local INBOX to the incoming filters. The filters read and act on the
// local store (there is no IMAP connection): the message's bytes lie at
// `at` in the INBOX's mbox file, and a move has nowhere to go.
#pragma once

#include "mbox.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"
#include "sync/filters.hpp"

#include <string>
#include <vector>

namespace lw::sync {
struct SyncServices;
}

namespace lw::sync::pop {

struct StoredCandidate {
    FilterCandidate message;
    mbox::Location at;
};

// Runs the incoming filters over messages stored in `mailbox_id` (an
// account's local INBOX) as one filter run. The outcome's
// `moved_or_deleted` names the message ids the filters took out of the
// mailbox.
runtime::Task<FilterOutcome> run_local_filters(SyncServices& state, const storage::config::AccountConfig& account,
                                               std::string mailbox_id, std::vector<StoredCandidate> candidates);

}  // namespace lw::sync::pop
