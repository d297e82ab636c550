#include "commands/filters.hpp"

#include "desktop/badge.hpp"
#include "filters/manual.hpp"
#include "filters/settings.hpp"
#include "app_state.hpp"
#include "storage/config/front_form.hpp"
#include "storage/config/record_form.hpp"

namespace lw::commands::filters {
namespace {

namespace lf = lw::filters;

template <typename T>
Json list_json(const std::vector<T>& list) {
    Json out = Json::array();
    for (const T& element : list) out.push_back(Json(element));
    return out;
}

// A required argument read by one of the settings readers; its refusal is
// the command's error, with the reader's message last.
template <typename Reader>
auto read_arg(const ipc::Call& call, std::string_view key, Reader&& reader)
    -> decltype(reader(std::declval<const Json&>())) {
    LW_TRY(Json value, call.arg<Json>(key));
    auto read = reader(value);
    if (!read.ok()) return call.argument_error(key, read.error().full());
    return read;
}

}  // namespace

runtime::Task<Result<Json>> get_filters(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto list, lf::get_filters(state->storage));
    co_return list_json(list);
}

runtime::Task<Result<Json>> save_filters(const ipc::Call& call) {
    LW_CO_TRY(auto list, read_arg(call, "filters", storage::config::filters_from_json));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking([&] { return lf::save_filters(state->storage, std::move(list)); }));
    co_return Json();
}

runtime::Task<Result<Json>> evaluate_filters(const ipc::Call& call) {
    LW_CO_TRY(lf::MessageFields fields, read_arg(call, "fields", lf::fields_from_json));
    lf::FilterTarget target = lf::FilterTarget::Incoming;
    LW_CO_TRY(std::optional<Json> target_value, call.optional_arg<Json>("target"));
    if (target_value) {
        auto read = lf::target_from_json(*target_value);
        if (!read.ok()) co_return call.argument_error("target", read.error().full());
        target = *read;
    }
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto actions, lf::evaluate_filters(state->storage, fields, target));
    co_return list_json(actions);
}

runtime::Task<Result<Json>> filter_messages(const ipc::Call& call) {
    LW_CO_TRY(std::vector<std::string> ids, call.arg<std::vector<std::string>>("messageIds"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto report, co_await lf::filter_messages(state, std::move(ids)));
    // Filters mark read, move and delete: the inboxes' unread counts may have changed.
    desktop::refresh_badge(call.app());
    co_return lf::report_json(report);
}

runtime::Task<Result<Json>> get_labels(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto labels, lf::get_labels(state->storage));
    co_return list_json(labels);
}

runtime::Task<Result<Json>> save_labels(const ipc::Call& call) {
    LW_CO_TRY(auto labels, read_arg(call, "labels", storage::config::labels_from_json));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking([&] { return lf::save_labels(state->storage, std::move(labels)); }));
    co_return Json();
}

runtime::Task<Result<std::nullptr_t>> set_message_label(const ipc::Call& call, MessageLabelArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking(
        [&] { return lf::set_message_label(state->storage, args.message_id, args.label_id); }));
    co_return nullptr;
}

runtime::Task<Result<std::map<std::string, std::string>>> get_all_message_labels(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lf::all_message_labels(state->storage);
}

runtime::Task<Result<std::map<std::string, std::string>>> get_all_message_personalities(const ipc::Call& call,
                                                                                       ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lf::all_message_personalities(state->storage);
}

runtime::Task<Result<std::uint32_t>> get_auto_reply_interval(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lf::auto_reply_interval(state->storage);
}

runtime::Task<Result<Json>> set_auto_reply_interval(const ipc::Call& call) {
    LW_CO_TRY(uint32_t days, read_arg(call, "days", storage::config::front::read_u32));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking(
        [&] { return lf::set_auto_reply_interval(state->storage, days); }));
    co_return Json();
}

}  // namespace lw::commands::filters
