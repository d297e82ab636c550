// Where a POP3 check hands the messages it has stored in the account's
// local INBOX to the incoming filters. The filters read and act on the
// local store (there is no IMAP connection): each message's bytes lie at
// `at` in the INBOX's mbox file.
#pragma once

#include "filters/run.hpp"
#include "mbox.hpp"
#include "runtime.hpp"
#include "sync/filters.hpp"

#include <string>
#include <vector>

namespace lw {
class AppState;
}

namespace lw::sync::pop {

struct StoredCandidate {
    FilterCandidate message;
    mbox::Location at;
};

// Runs the incoming filters over messages stored in the local mailbox
// `mailbox_path` ("INBOX") of the account, in one run. The outcome's
// `relocated` names the message ids the filters took out of the mailbox.
runtime::Task<filters::FilterOutcome> run_local_filters(AppState& state, std::string account_id,
                                                        std::string mailbox_path,
                                                        std::vector<StoredCandidate> candidates);

}  // namespace lw::sync::pop
