/*
 * Checks the arguments of the search commands and runs the work of lw::search and lw::messages on
 * them. Filters, counts and order arrive as raw JSON and pass through the readers below, which
 * turn a bad value into an argument error naming the argument. Only when they all succeed is
 * AppState fetched and the search or the save started. Searching, reindexing, saving and deleting
 * run through runtime::spawn_blocking, while listing the saved searches runs in the coroutine
 * itself.
 */
#include "commands/search.hpp"

#include "app_state.hpp"
#include "messages/search_messages.hpp"
#include "search/filters_json.hpp"
#include "search/reindex.hpp"
#include "search/saved.hpp"
#include "storage/config/front_form.hpp"

#include <fmt/format.h>

namespace lw::commands::search {
namespace {

namespace ls = lw::search;

// "filters": required, not null, read as the record of restrictions.
Result<ls::SearchFilters> filters_arg(const ipc::Call& call, const Json& value) {
    // Both search_messages and save_search read their filters here, so a malformed record is
    // refused in the same words by either.
    auto filters = ls::filters_from_json(value);
    if (!filters.ok()) return call.argument_error("filters", filters.error().full());
    return filters;
}

// "limit" or "offset": absent or null, or a JSON integer from 0 up.
Result<std::optional<std::uint64_t>> count_arg(const ipc::Call& call, std::string_view name,
                                               const std::optional<ipc::JsonOf<std::uint64_t>>& given) {
    // An empty optional keeps "not given" apart from 0, and the caller decides what absence means.
    if (!given) return std::optional<std::uint64_t>();
    const Json* value = &given->value;
    // The order of these tests matters: is_number_integer is also true for unsigned values, and
    // reading one above the int64 maximum as int64 would wrap. So 20 returns here, while -5 falls
    // to the next branch and is refused as "integer `-5`".
    if (value->is_number_unsigned()) return std::optional(value->get<std::uint64_t>());
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number >= 0) return std::optional(std::uint64_t(number));
        return call.argument_error(name, fmt::format("invalid value: integer `{}`, expected u64", number));
    }
    // A float is refused even when its value is whole: 2.0 is no more accepted than 2.5.
    if (value->is_number_float())
        return call.argument_error(name, fmt::format("invalid type: floating point `{}`, expected u64",
                                                       value->get<double>()));
    return call.argument_error(name, storage::config::front::type_error(*value, "u64").full());
}

// "order": absent or null (by relevance), "relevance", "newest" or "oldest".
Result<ls::SearchOrder> order_arg(const ipc::Call& call, const std::optional<ipc::JsonOf<ls::SearchOrder>>& given) {
    if (!given) return ls::SearchOrder::Relevance;
    const Json* value = &given->value;
    if (!value->is_string())
        return call.argument_error("order", storage::config::front::type_error(*value, "a string").full());
    // get_ref borrows the string without a copy and throws on any other type, hence the is_string
    // test before it. The comparison is exact, so "Newest" is refused as an unknown variant.
    const auto& name = value->get_ref<const std::string&>();
    if (name == "relevance") return ls::SearchOrder::Relevance;
    if (name == "newest") return ls::SearchOrder::Newest;
    if (name == "oldest") return ls::SearchOrder::Oldest;
    return call.argument_error(
        "order", fmt::format("unknown variant `{}`, expected one of `relevance`, `newest`, `oldest`", name));
}

}  // namespace

runtime::Task<Result<lw::messages::SearchResults>> search_messages(const ipc::Call& call, SearchArgs args) {
    const std::string& query = args.query;
    // The arguments are read one by one, so with several bad ones the error names the first in
    // this order: filters, limit, offset, order.
    LW_CO_TRY(ls::SearchFilters filters, filters_arg(call, args.filters.value));
    LW_CO_TRY(std::optional<std::uint64_t> limit, count_arg(call, "limit", args.limit));
    LW_CO_TRY(std::optional<std::uint64_t> offset, count_arg(call, "offset", args.offset));
    LW_CO_TRY(ls::SearchOrder order, order_arg(call, args.order));
    LW_CO_TRY(auto state, call.state<AppState>());
    auto found = co_await runtime::spawn_blocking([&] {
        // A missing limit is passed on as an empty optional, whereas a missing offset becomes 0,
        // the first hit.
        return lw::messages::search_messages(state->storage, *state->search, query, filters, limit, offset.value_or(0), order);
    });
    co_return found;
}

runtime::Task<Result<std::nullptr_t>> rebuild_search_index(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking(
        [&] { return ls::rebuild_search_index(state->storage, *state->search); }));
    co_return nullptr;
}

runtime::Task<Result<ipc::JsonOf<ls::SavedSearch>>> save_search(const ipc::Call& call, SaveSearchArgs args) {
    LW_CO_TRY(ls::SearchFilters filters, filters_arg(call, args.filters.value));
    LW_CO_TRY(auto state, call.state<AppState>());
    // Name and query are moved out of the arguments, so neither may be used after this call.
    auto saved = co_await runtime::spawn_blocking(
        [&] { return ls::save_search(state->storage, std::move(args.name), std::move(args.query), filters); });
    LW_CO_TRY(auto record, std::move(saved));
    co_return ipc::JsonOf<ls::SavedSearch>{ls::to_json(record)};
}

runtime::Task<Result<ipc::JsonOf<std::vector<ls::SavedSearch>>>> get_saved_searches(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto list, ls::get_saved_searches(state->storage));
    // Starts as an array so that having no saved searches gives [] and not null.
    Json out = Json::array();
    for (const auto& record : list) out.push_back(ls::to_json(record));
    co_return ipc::JsonOf<std::vector<ls::SavedSearch>>{std::move(out)};
}

runtime::Task<Result<std::nullptr_t>> delete_saved_search(const ipc::Call& call, SavedSearchArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(
        co_await runtime::spawn_blocking([&] { return ls::delete_saved_search(state->storage, args.id); }));
    co_return nullptr;
}

}  // namespace lw::commands::search
