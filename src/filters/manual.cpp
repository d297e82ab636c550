#include "filters/manual.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/session.hpp"
#include "mail_services.hpp"
#include "mailboxes/special.hpp"
#include "search/index_doc.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace lw::filters {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::filters";

// Account id -> mailbox path -> the ids, in the order asked.
using Groups = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

void merge(FilterRunReport& report, FilterOutcome& outcome) {
    report.affected += outcome.affected.size();
    report.relocated += outcome.relocated.size();
    report.truncated = report.truncated || outcome.truncated;
    report.relay_capped = report.relay_capped || outcome.relay_capped;
    for (auto& effect : outcome.effects)
        if (std::find(report.effects.begin(), report.effects.end(), effect) == report.effects.end())
            report.effects.push_back(std::move(effect));
}

}  // namespace

FilterCandidate candidate_from_record(const storage::MessageRecord& r) {
    FilterCandidate c;
    c.id = r.id;
    if (r.mbox_offset && r.mbox_length && *r.mbox_offset >= 0 && *r.mbox_length > 0)
        c.location = mbox::Location{uint64_t(*r.mbox_offset), uint64_t(*r.mbox_length)};
    if (r.from_email) c.from = r.from_name ? *r.from_name + " " + *r.from_email : *r.from_email;
    c.to = search::addresses_to_string(r.to_addresses);
    c.cc = search::addresses_to_string(r.cc_addresses);
    c.subject = r.subject.value_or("");
    known_headers_of(c.headers, "list-id", r.list_id);
    known_headers_of(c.headers, "list-unsubscribe", r.list_unsubscribe);
    known_headers_of(c.headers, "delivered-to", r.delivered_to);
    known_headers_of(c.headers, "authentication-results", r.auth_results);
    known_headers_of(c.headers, "return-path", r.return_path);
    known_headers_of(c.headers, "message-id", r.message_id);
    known_headers_of(c.headers, "in-reply-to", r.in_reply_to);
    known_headers_of(c.headers, "references", r.references_header);
    return c;
}

runtime::Task<Result<FilterRunReport>> filter_messages(std::shared_ptr<MailServices> state,
                                                       std::vector<std::string> message_ids) {
    FilterRunReport report;
    if (message_ids.empty()) co_return report;

    Groups groups;
    for (std::string& id : message_ids) {
        const size_t first = id.find(':');
        const size_t last = id.rfind(':');
        if (first == std::string::npos || first == last) {
            report.errors.push_back(fmt::format("Skipped malformed message id {}", id));
            continue;
        }
        std::string account = id.substr(0, first);
        std::string path = id.substr(first + 1, last - first - 1);
        groups[std::move(account)][std::move(path)].push_back(std::move(id));
    }

    for (auto& [account_id, by_path] : groups) {
        storage::config::AccountConfig account;
        {
            LW_CO_TRY(auto config, state->storage.config.lock());
            // Only an account the program knows: no folder is looked for under an id the page made up.
            auto loaded = state->storage.mapped_folder(account_id)
                              ? state->storage.load_account(account_id)
                              : Result<storage::config::AccountConfig>(Error::format("Unknown account: {}", account_id));
            if (!loaded.ok()) {
                report.errors.push_back(fmt::format("Could not load account {}: {}", account_id, loaded.error().message()));
                continue;
            }
            account = std::move(*loaded);
        }
        // The candidates of each mailbox, read while the database is open.
        std::vector<std::pair<std::string, std::vector<FilterCandidate>>> runs;
        {
            auto database = state->storage.open_database(account_id);
            if (!database.ok()) {
                report.errors.push_back(
                    fmt::format("Could not open storage for {}: {}", account_id, database.error().message()));
                continue;
            }
            for (auto& [path, ids] : by_path) {
                std::vector<FilterCandidate> candidates;
                for (const std::string& id : ids) {
                    auto row = database->get_filter_fields(id);
                    if (!row.ok())
                        report.errors.push_back(fmt::format("Could not read {}: {}", id, row.error().message()));
                    else if (!*row)
                        report.errors.push_back(fmt::format("Message {} is no longer stored", id));
                    else
                        candidates.push_back(candidate_from_record(**row));
                }
                if (!candidates.empty()) runs.emplace_back(path, std::move(candidates));
            }
        }
        if (runs.empty()) continue;

        std::optional<std::string> trash;
        if (auto found = mailboxes::resolved_trash(state->storage, account); found.ok()) trash = *found;

        if (ascii::iequals(account.protocol, "pop3")) {
            for (auto& [path, candidates] : runs) {
                report.examined += candidates.size();
                auto backend = FilterBackend::pop(state->storage.mbox_path(account_id, path));
                FilterOutcome outcome = co_await run_filters_over(*state, account_id, path, std::nullopt, candidates,
                                                                  backend, FilterTarget::Manual);
                merge(report, outcome);
            }
            continue;
        }

        auto session = co_await email::session::connect_imap(account, state->oauth2);
        if (!session.ok()) {
            report.errors.push_back(fmt::format("Could not connect to {}: {}", account.name, session.error().message()));
            continue;
        }
        for (auto& [path, candidates] : runs) {
            if (auto selected = co_await session->select_mailbox(path); !selected.ok()) {
                report.errors.push_back(fmt::format("Could not open {}: {}", path, selected.error().message()));
                continue;
            }
            report.examined += candidates.size();
            auto backend = FilterBackend::imap(*session);
            FilterOutcome outcome =
                co_await run_filters_over(*state, account_id, path, trash, candidates, backend, FilterTarget::Manual);
            merge(report, outcome);
        }
        (void)co_await email::imap::ImapSession::logout(std::move(*session));
    }
    LW_INFO("Manual filter run: {} examined, {} affected, {} relocated", report.examined, report.affected,
            report.relocated);
    co_return report;
}

}  // namespace lw::filters
