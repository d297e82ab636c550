/*
 * Answers the front end's filter, label and auto-reply commands by passing them on to lw::filters
 * with the storage held in the shared AppState. Where an argument arrives as raw JSON, it is read
 * first, so a bad one ends the command before the state is fetched or anything is stored. Saves
 * run through spawn_blocking and answer null, while the plain reads call the storage directly in
 * the coroutine.
 */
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

// An argument read by one of the settings readers; its refusal is the
// command's error, with the reader's message last.
template <typename Reader>
auto read_with(const ipc::Call& call, std::string_view key, const Json& value, Reader&& reader)
    -> decltype(reader(std::declval<const Json&>())) {
    // The return type is the reader's own Result, so the argument error has to convert to it.
    // LW_CO_TRY can then unwrap a good value or leave the command with the refusal, which names
    // `key`.
    auto read = reader(value);
    if (!read.ok()) return call.argument_error(key, read.error().full());
    return read;
}

}  // namespace

runtime::Task<Result<std::vector<storage::config::Filter>>> get_filters(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lf::get_filters(state->storage);
}

runtime::Task<Result<std::nullptr_t>> save_filters(const ipc::Call& call, SaveFiltersArgs args) {
    LW_CO_TRY(auto list, read_with(call, "filters", args.filters.value, storage::config::filters_from_json));
    LW_CO_TRY(auto state, call.state<AppState>());
    // The lambda refers to `state` and `list` in this coroutine's frame, so the work must be
    // awaited here and not left running after the command returns.
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking([&] { return lf::save_filters(state->storage, std::move(list)); }));
    co_return nullptr;
}

runtime::Task<Result<std::vector<storage::config::FilterAction>>> evaluate_filters(const ipc::Call& call,
                                                                                 EvaluateArgs args) {
    LW_CO_TRY(lf::MessageFields fields, read_with(call, "fields", args.fields.value, lf::fields_from_json));
    // Stands when the caller names no target, so rules are tried as for incoming mail.
    lf::FilterTarget target = lf::FilterTarget::Incoming;
    if (args.target) {
        // Assigns to the `target` above instead of declaring a new one. A target that is given but
        // unreadable is an error and does not fall back to Incoming.
        LW_CO_TRY(target, read_with(call, "target", args.target->value, lf::target_from_json));
    }
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lf::evaluate_filters(state->storage, fields, target);
}

runtime::Task<Result<lw::filters::FilterRunReport>> filter_messages(const ipc::Call& call, FilterMessagesArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // An error from the run leaves the command here, so the badge is refreshed only after a run
    // that returned a report.
    LW_CO_TRY(auto report, co_await lf::filter_messages(state, std::move(args.message_ids)));
    // Filters mark read, move and delete: the inboxes' unread counts may have changed.
    desktop::refresh_badge(call.app());
    co_return report;
}

runtime::Task<Result<std::vector<storage::config::Label>>> get_labels(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return lf::get_labels(state->storage);
}

runtime::Task<Result<std::nullptr_t>> save_labels(const ipc::Call& call, SaveLabelsArgs args) {
    LW_CO_TRY(auto labels, read_with(call, "labels", args.labels.value, storage::config::labels_from_json));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking([&] { return lf::save_labels(state->storage, std::move(labels)); }));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> set_message_label(const ipc::Call& call, MessageLabelArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // `label_id` is handed on as an optional, so a missing label reaches the filter code as such
    // and is not turned into an empty text here.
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

runtime::Task<Result<std::nullptr_t>> set_auto_reply_interval(const ipc::Call& call, IntervalArgs args) {
    // The range is checked here because `days` arrives as unread JSON: -1 is refused as an
    // argument error for "days" and does not wrap to a huge interval.
    LW_CO_TRY(uint32_t days, read_with(call, "days", args.days.value, storage::config::front::read_u32));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking(
        [&] { return lf::set_auto_reply_interval(state->storage, days); }));
    co_return nullptr;
}

}  // namespace lw::commands::filters
