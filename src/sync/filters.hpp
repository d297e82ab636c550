// The hook through which a sync hands genuinely new messages to the
// incoming filters. Filters do not exist in the program yet: the hook
// runs none and its outcome is always empty, so new mail is counted by the
// sync's own rule alone.
#pragma once

#include "email/imap/session.hpp"
#include "email/types.hpp"
#include "storage/config/account.hpp"
#include "sync/summary.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lw::sync {

// A new message as the filters see it.
struct FilterCandidate {
    std::string message_id;
    std::string subject;
    std::string from;
    std::string to;
    std::string cc;
    std::map<std::string, std::string> headers;  // lower-case name -> value
};

struct FilterOutcome {
    std::vector<FilterEffect> effects;
    std::set<std::string> moved_or_deleted;
    std::set<std::string> notify;
};

// Inserts the lower-case name with the trimmed value, when there is a value
// that is not empty.
void known_headers_of(std::map<std::string, std::string>& map, std::string_view name,
                      const std::optional<std::string>& value);

FilterCandidate filter_candidate(const email::types::MessageHeader& header);

// Runs the incoming filters over new messages on the sync's live session.
runtime::Task<FilterOutcome> run_filters_over(email::imap::ImapSession& session,
                                              const storage::config::AccountConfig& account,
                                              const email::types::Mailbox& mailbox,
                                              std::optional<std::string> trash_path,
                                              std::vector<FilterCandidate> candidates);

}  // namespace lw::sync
