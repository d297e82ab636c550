// Manual filter runs: the rules marked for manual runs applied to messages
// the user chose, from any accounts and mailboxes, and the report of what
// they did.
#pragma once

#include "base/error.hpp"
#include "filters/run.hpp"
#include "storage/database/database.hpp"

#include <memory>
#include <string>
#include <vector>

namespace lw {
struct MailServices;
}

namespace lw::filters {

struct FilterRunReport {
    uint64_t examined = 0;  // candidates handed to runs
    uint64_t affected = 0;  // summed over the runs
    uint64_t relocated = 0;
    std::vector<std::string> errors;
    bool truncated = false;
    bool relay_capped = false;
    std::vector<FilterEffect> effects;  // each distinct effect once
};

// A candidate made from a stored row: its sender as "name address", its
// address lists as words, its subject and the header values the row keeps;
// of those only `columns`.
FilterCandidate candidate_from_record(const storage::MessageRecord& record,
                                      const storage::FilterColumns& columns = storage::FilterColumns::all());
// The same, taking the record's texts.
FilterCandidate candidate_from_record(storage::MessageRecord&& record, const storage::FilterColumns& columns);

// Groups the ids by account and mailbox (the account before the first
// colon, the UID after the last one), reads their rows, and runs the manual
// rules over each mailbox on one connection per IMAP account (the mbox
// file for a POP3 account). Fails only when the configuration lock is
// poisoned; every other problem is a line of the report's errors.
runtime::Task<Result<FilterRunReport>> filter_messages(std::shared_ptr<MailServices> state,
                                                       std::vector<std::string> message_ids);

}  // namespace lw::filters

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<filters::FilterRunReport> = record("FilterRunReport",
    required("examined", &filters::FilterRunReport::examined),
    required("affected", &filters::FilterRunReport::affected),
    required("relocated", &filters::FilterRunReport::relocated),
    required("errors", &filters::FilterRunReport::errors),
    required("truncated", &filters::FilterRunReport::truncated),
    required("relayCapped", &filters::FilterRunReport::relay_capped),
    required("effects", &filters::FilterRunReport::effects));

}  // namespace lw::storage::config
