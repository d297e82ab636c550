// What a sync hands the incoming filters of its genuinely new messages
// (filters/run.hpp runs them).
#pragma once

#include "email/types.hpp"
#include "filters/run.hpp"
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
    std::vector<filters::FilterEffect> effects;
    std::set<std::string> moved_or_deleted;
    std::set<std::string> notify;
};

// Inserts the lower-case name with the trimmed value, when there is a value
// that is not empty.
void known_headers_of(std::map<std::string, std::string>& map, std::string_view name,
                      const std::optional<std::string>& value);

FilterCandidate filter_candidate(const email::types::MessageHeader& header);

// The candidate as a filter run takes it.
filters::FilterCandidate run_candidate(FilterCandidate candidate);

}  // namespace lw::sync
