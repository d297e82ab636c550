/*
 * Carries the account requests of the pages to the accounts layer. A command that takes a record
 * reads it first, so a malformed argument is refused before any state is touched or any work
 * begins. Storage work is then awaited on a blocking thread, with lambdas that borrow the
 * arguments and the state from the waiting coroutine. Follow-up work such as the first sync,
 * waking a watcher or redrawing the badge comes only after the storage step has succeeded.
 */
#include "commands/accounts.hpp"

#include "accounts/connection_test.hpp"
#include "accounts/manage.hpp"
#include "desktop/badge.hpp"
#include "email/autodiscover.hpp"
#include "app_state.hpp"
#include "sync/driver.hpp"

namespace lw::commands::accounts {
namespace {

namespace acc = lw::accounts;

// A record argument read by its field table; a reading failure is the IPC
// layer's "invalid args" error and the body goes no further.
template <typename T, typename Read>
Result<T> read_record(const ipc::Call& call, std::string_view key, const Json& value, Read read) {
    auto record = read(value);
    if (!record.ok()) return call.argument_error(key, record.error().full());
    return std::move(record).value();
}

}  // namespace

runtime::Task<Result<std::vector<acc::Account>>> get_accounts(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&] { return acc::list_accounts(*state); });
}

runtime::Task<Result<acc::Account>> add_account(const ipc::Call& call, AddAccountArgs args) {
    LW_CO_TRY(acc::AddAccountRequest request,
              read_record<acc::AddAccountRequest>(call, "account", args.account.value, acc::add_request_from_json));
    LW_CO_TRY(auto state, call.state<AppState>());
    // The request is borrowed, not moved, because the sync decision below still reads it.
    auto added = co_await runtime::spawn_blocking([&] { return acc::add_account(*state, request); });
    if (!added.ok()) co_return std::move(added).error();
    // Starts only once the account is stored, since it needs the id the stored account was given.
    // Its outcome does not change the reply.
    if (acc::syncs_when_added(request)) sync::start_first_sync(call.app(), state, added->id);
    co_return std::move(*added);
}

runtime::Task<Result<acc::Account>> update_account(const ipc::Call& call, UpdateAccountArgs args) {
    LW_CO_TRY(acc::Account updates,
              read_record<acc::Account>(call, "updates", args.updates.value, acc::account_from_json));
    LW_CO_TRY(auto state, call.state<AppState>());
    auto updated = co_await runtime::spawn_blocking([&] { return acc::update_account(*state, args.id, updates); });
    if (!updated.ok()) co_return std::move(updated).error();
    // Woken after the change is stored, so that a watcher reading the settings now finds the new
    // ones. A refused update returns above and wakes nobody.
    state->watchers.wake(args.id);
    co_return std::move(*updated);
}

runtime::Task<Result<std::nullptr_t>> remove_account(const ipc::Call& call, AccountIdArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // Both steps share one blocking call, which keeps their order: the account's watcher is ended
    // before the data it works on is removed.
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking([&] {
        state->watchers.end(args.id);
        return acc::remove_account(*state, args.id);
    }));
    // Its inbox no longer counts.
    desktop::refresh_badge(call.app());
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> store_account_password(const ipc::Call& call, PasswordArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking(
        [&] { return acc::store_account_password(*state, args.account_id, args.password); }));
    co_return nullptr;
}

runtime::Task<Result<acc::ConnectionTestReport>> test_connection(const ipc::Call& call, TestConnectionArgs args) {
    LW_CO_TRY(acc::ConnectionConfig config,
              read_record<acc::ConnectionConfig>(call, "config", args.config.value, acc::connection_config_from_json));
    acc::TestSide side = acc::TestSide::Both;
    // An absent side equals neither text and is also false in the last test, so it keeps Both.
    // Text that is present must match exactly: "Incoming" or an empty string is refused as an
    // invalid argument.
    if (args.side == "incoming")
        side = acc::TestSide::Incoming;
    else if (args.side == "outgoing")
        side = acc::TestSide::Outgoing;
    else if (args.side)
        co_return call.argument_error("side", "expected \"incoming\" or \"outgoing\"");
    LW_CO_TRY(auto state, call.state<AppState>());
    // An error here ends the command. A server that refuses the connection or the sign-in is part
    // of the result instead, and report_of turns that into what the page receives.
    LW_CO_TRY(acc::ConnectionTestResult result, co_await acc::test_connection(*state, std::move(config), side));
    co_return acc::report_of(result);
}

runtime::Task<Result<email::autodiscover::ExchangeSettings>> discover_exchange_settings(const ipc::Call& call,
                                                                                      DiscoverArgs args) {
    LW_CO_TRY(acc::DiscoverRequest request,
              read_record<acc::DiscoverRequest>(call, "request", args.request.value, acc::discover_request_from_json));
    // Works from the request alone, without the application state, so it can run before the
    // account exists. The fields are moved out, and the request must not be read after this.
    auto found = co_await email::autodiscover::discover(std::move(request.email), std::move(request.username),
                                                        std::move(request.password));
    // The failure's own sentence, without the causes under it.
    if (!found.ok()) co_return Error(found.error().message());
    co_return std::move(*found);
}

}  // namespace lw::commands::accounts
