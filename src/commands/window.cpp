#include "commands/window.hpp"

#include "desktop/windows.hpp"
#include "app_state.hpp"

#include <algorithm>
#include <limits>

namespace lw::commands::window {
namespace {

Result<Json> label_or_error(Result<std::string> label) {
    if (!label.ok()) return std::move(label).error();
    return Json(std::move(*label));
}

}  // namespace

runtime::Task<Result<Json>> open_compose_window(const ipc::Call& call) {
    LW_CO_TRY(uint32_t width, call.arg<uint32_t>("width"));
    LW_CO_TRY(uint32_t height, call.arg<uint32_t>("height"));
    LW_CO_TRY(std::optional<std::string> handover, call.optional_arg<std::string>("handover"));
    // A size past what an int holds would turn negative on the way.
    constexpr uint32_t most = uint32_t(std::numeric_limits<int>::max());
    co_return label_or_error(
        windows::open_compose_window(call.app(), int(std::min(width, most)), int(std::min(height, most)), handover));
}

runtime::Task<Result<Json>> open_settings_window(const ipc::Call& call) {
    LW_CO_TRY(std::optional<std::string> path, call.optional_arg<std::string>("path"));
    co_return label_or_error(windows::open_settings_window(call.app(), path));
}

runtime::Task<Result<Json>> open_search_window(const ipc::Call& call) {
    co_return label_or_error(windows::open_search_window(call.app()));
}

runtime::Task<Result<Json>> open_source_window(const ipc::Call& call) {
    LW_CO_TRY(std::string id, call.arg<std::string>("messageId"));
    co_return label_or_error(windows::open_source_window(call.app(), id));
}

runtime::Task<Result<Json>> open_message_window(const ipc::Call& call) {
    LW_CO_TRY(std::string id, call.arg<std::string>("messageId"));
    co_return label_or_error(windows::open_message_window(call.app(), id));
}

runtime::Task<Result<Json>> close_current_window(const ipc::Call& call) {
    LW_CO_TRY_VOID(windows::close_current_window(call.app(), call.window_label()));
    co_return Json();
}

runtime::Task<Result<Json>> close_compose_window(const ipc::Call& call) {
    LW_CO_TRY_VOID(call.app().close_window(call.window_label()));
    co_return Json();
}

runtime::Task<Result<Json>> print_document(const ipc::Call& call) {
    LW_CO_TRY(std::string html, call.arg<std::string>("html"));
    LW_CO_TRY_VOID(call.app().print_document(call.window_label(), std::move(html)));
    co_return Json();
}

runtime::Task<Result<Json>> set_inner_windows(const ipc::Call& call) {
    LW_CO_TRY(Json list, call.take_arg("windows"));
    if (!list.is_array()) co_return call.argument_error("windows", "expected a sequence");
    std::vector<InnerWindow> windows;
    for (const Json& entry : list) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() || !entry.contains("title") ||
            !entry["title"].is_string())
            co_return call.argument_error("windows", "each window needs a text `id` and `title`");
        windows.push_back(InnerWindow{entry["id"].get<std::string>(), entry["title"].get<std::string>()});
    }
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(windows::set_inner_windows(call.app(), state->inner_windows, std::move(windows)));
    co_return Json();
}

runtime::Task<Result<Json>> quit_app(const ipc::Call& call) {
    windows::request_quit(call.app());
    co_return Json();
}

}  // namespace lw::commands::window
