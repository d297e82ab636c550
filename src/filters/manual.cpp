/*
 * Runs the manual filter rules over messages picked by id. The ids are grouped by account and
 * mailbox, the stored rows are read into candidates, and run_filters_over() works on one mailbox
 * at a time through an IMAP session or a POP mbox file. Outcomes and problems gather in one
 * report, so a bad id, account or mailbox is noted there and the rest still runs. For IMAP the
 * connection is opened while the rows are being read where possible, and its first selected
 * mailbox is handed on to the loop that filters.
 */
#include "filters/manual.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/session.hpp"
#include "runtime.hpp"
#include "mail_services.hpp"
#include "mailboxes/special.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace lw::filters {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::filters";

// Account id -> mailbox path -> the ids, in the order asked.
using Groups = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Counts add up and the two flags stay set once set. An effect equal to one already in the report
// is dropped, so two mailboxes asking for the same sound yield it once. New effects are moved out
// of the outcome.
void merge(FilterRunReport& report, FilterOutcome& outcome) {
    report.affected += outcome.affected.size();
    report.relocated += outcome.relocated.size();
    report.truncated = report.truncated || outcome.truncated;
    report.relay_capped = report.relay_capped || outcome.relay_capped;
    for (auto& effect : outcome.effects)
        if (std::find(report.effects.begin(), report.effects.end(), effect) == report.effects.end())
            report.effects.push_back(std::move(effect));
}

// The candidates of each mailbox of one account that has any, in path
// order, and the problems met reading them.
struct AccountRuns {
    std::vector<std::pair<std::string, std::vector<FilterCandidate>>> runs;
    std::vector<std::string> errors;
};

// A row that fails to read or is gone becomes an error text and the others go on.
AccountRuns read_runs(storage::Database& database, const std::map<std::string, std::vector<std::string>>& by_path,
                      const storage::FilterColumns& columns) {
    AccountRuns out;
    for (const auto& [path, listed] : by_path) {
        const std::vector<std::string>& ids = listed;  // clang 14 lets no lambda capture a structured binding
        std::vector<FilterCandidate> candidates;
        candidates.reserve(ids.size());
        // The index passed to the callback is the row's place in ids, which lets the error name
        // the message.
        database.read_filter_rows(ids, columns, [&](size_t i, Result<std::optional<storage::MessageRecord>>& row) {
            if (!row.ok())
                out.errors.push_back(fmt::format("Could not read {}: {}", ids[i], row.error().message()));
            else if (!*row)
                out.errors.push_back(fmt::format("Message {} is no longer stored", ids[i]));
            else
                candidates.push_back(candidate_from_record(std::move(**row), columns));
        });
        // Leaving out empty mailboxes lets the caller take an empty runs list to mean there is
        // nothing to filter.
        if (!candidates.empty()) out.runs.emplace_back(path, std::move(candidates));
    }
    return out;
}

// An account's connection with the first mailbox selected.
struct Connected {
    Result<email::imap::ImapSession> session;
    // Empty when the connection failed or no mailbox was selected yet.
    std::optional<Result<email::imap::MailboxStatus>> selected;  // of the first path
};

runtime::Task<Connected> connect_and_select(const storage::config::AccountConfig& account,
                                            std::shared_ptr<auth::oauth2::OAuth2Manager> oauth2, std::string path) {
    auto session = co_await email::session::connect_imap(account, std::move(oauth2));
    // The session is moved into the result before selecting, so the mailbox is selected on the
    // very object that is returned.
    Connected out{std::move(session), std::nullopt};
    if (out.session.ok()) {
        auto selected = co_await out.session->select_mailbox(std::move(path));
        out.selected = std::move(selected);
    }
    co_return out;
}

// Reads the account's candidates and, for an IMAP account, opens its
// connection with the first mailbox selected: both at once when the
// first message asked for is stored (the connection is then needed), the
// connection after the reading otherwise, and only when some message is
// stored. The connection is absent when none was made.
runtime::Task<std::pair<AccountRuns, std::optional<Connected>>> read_and_connect(
    MailServices& state, storage::Database& database, const storage::config::AccountConfig& account,
    const std::map<std::string, std::vector<std::string>>& by_path, const storage::FilterColumns& columns) {
    using namespace asio::experimental::awaitable_operators;
    // Any protocol other than "pop3" is treated as IMAP.
    const bool imap = !ascii::iequals(account.protocol, "pop3");
    // Neither begin() nor front() can fail here: filter_messages() creates an account and a path
    // only while adding an id to them.
    const auto& [first_path, first_ids] = *by_path.begin();
    auto first = database.get_filter_fields(first_ids.front(), storage::FilterColumns{});
    if (imap && first.ok() && *first) {
        // Captures by reference, which holds because this coroutine waits for the reading before
        // it returns.
        auto read = [&] { return std::optional<AccountRuns>(read_runs(database, by_path, columns)); };
        // Takes parameters instead of captures: a coroutine lambda's captures live in the lambda
        // object, not in the coroutine's frame.
        auto connect = [](const storage::config::AccountConfig& account, std::shared_ptr<auth::oauth2::OAuth2Manager> oauth2,
                          std::string path) -> runtime::Task<std::optional<Connected>> {
            co_return std::optional<Connected>(co_await connect_and_select(account, std::move(oauth2), std::move(path)));
        };
        auto reading = runtime::spawn_blocking(read);
        auto connecting = connect(account, state.oauth2, first_path);
        auto both = co_await (std::move(reading) && std::move(connecting));
        co_return std::pair(std::move(*std::get<0>(both)), std::move(std::get<1>(both)));
    }
    AccountRuns runs = read_runs(database, by_path, columns);
    // A POP account or an account with no stored message gets no connection.
    if (!imap || runs.runs.empty()) co_return std::pair(std::move(runs), std::nullopt);
    auto session = co_await email::session::connect_imap(account, state.oauth2);
    // No mailbox is selected on this route, so the filtering loop selects the first one itself.
    co_return std::pair(std::move(runs), std::optional<Connected>(Connected{std::move(session), std::nullopt}));
}

}  // namespace

FilterCandidate candidate_from_record(storage::MessageRecord&& r, const storage::FilterColumns& columns) {
    FilterCandidate c;
    // The id is taken first, so add_record_fields() gets a record whose id has been moved out.
    c.id = std::move(r.id);
    c.columns = {};
    add_record_fields(c, std::move(r), columns);
    return c;
}

// For callers that keep their record: works on a copy.
FilterCandidate candidate_from_record(const storage::MessageRecord& r, const storage::FilterColumns& columns) {
    return candidate_from_record(storage::MessageRecord(r), columns);
}

runtime::Task<Result<FilterRunReport>> filter_messages(std::shared_ptr<MailServices> state,
                                                       std::vector<std::string> message_ids) {
    FilterRunReport report;
    if (message_ids.empty()) co_return report;

    Groups groups;
    for (std::string& id : message_ids) {
        const size_t first = id.find(':');
        const size_t last = id.rfind(':');
        // The path lies between the first and the last colon and may hold colons itself:
        // "acc:Work:2024:57" gives account "acc" and path "Work:2024". With fewer than two colons
        // there is no path to cut out.
        if (first == std::string::npos || first == last) {
            report.errors.push_back(fmt::format("Skipped malformed message id {}", id));
            continue;
        }
        std::string account = id.substr(0, first);
        std::string path = id.substr(first + 1, last - first - 1);
        // The id moves last, after account and path were copied from it.
        groups[std::move(account)][std::move(path)].push_back(std::move(id));
    }

    // The stored fields the manual rules test: only those are read of each
    // row (a run reads what else its actions need, for the messages they
    // act on).
    storage::FilterColumns columns;
    {
        LW_CO_TRY(auto config, state->storage.config.lock());
        // Copied out so the configuration lock can go at the end of the block, before the first
        // co_await.
        columns = condition_columns(config->config.filters, FilterTarget::Manual);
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
            // A copy of the account outlives the lock, which is not held while connecting or
            // filtering.
            account = std::move(*loaded);
        }
        // The candidates of each mailbox, read while the database is open,
        // and the connection.
        std::optional<std::pair<AccountRuns, std::optional<Connected>>> got;
        {
            // The handle lives only in this block; what was read leaves through `got`, and
            // filtering starts after it is closed.
            auto database = state->storage.open_database(account_id);
            if (!database.ok()) {
                report.errors.push_back(
                    fmt::format("Could not open storage for {}: {}", account_id, database.error().message()));
                continue;
            }
            auto result = co_await read_and_connect(*state, *database, account, by_path, columns);
            got.emplace(std::move(result));
        }
        auto& [read, connected] = *got;
        report.errors.insert(report.errors.end(), read.errors.begin(), read.errors.end());
        // A connection can exist even so, when the first message was found at first but its row
        // could not be read afterwards. It is logged out before moving on.
        if (read.runs.empty()) {
            if (connected && connected->session.ok())
                (void)co_await email::imap::ImapSession::logout(std::move(*connected->session));
            continue;
        }

        std::optional<std::string> trash;
        // A failed lookup leaves trash empty and the run goes on without it.
        if (auto found = mailboxes::resolved_trash(state->storage, account); found.ok()) trash = *found;

        // With candidates at hand, a missing connection means a POP account: read_and_connect()
        // attempts one for IMAP whenever a message was read.
        if (!connected) {
            for (auto& [path, candidates] : read.runs) {
                report.examined += candidates.size();
                auto backend = FilterBackend::pop(state->storage.mbox_path(account_id, path));
                FilterOutcome outcome = co_await run_filters_over(*state, account_id, path, std::nullopt, candidates,
                                                                  backend, FilterTarget::Manual);
                merge(report, outcome);
            }
            continue;
        }

        auto& session = connected->session;
        if (!session.ok()) {
            report.errors.push_back(fmt::format("Could not connect to {}: {}", account.name, session.error().message()));
            continue;
        }
        for (auto& [path, candidates] : read.runs) {
            // The first mailbox may have been selected with the connection.
            auto selected = connected->selected && path == by_path.begin()->first
                                ? std::move(*std::exchange(connected->selected, std::nullopt))
                                : co_await session->select_mailbox(path);
            if (!selected.ok()) {
                report.errors.push_back(fmt::format("Could not open {}: {}", path, selected.error().message()));
                continue;
            }
            // Counted after the selection, so messages of a mailbox that could not be opened are
            // not counted as examined.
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
