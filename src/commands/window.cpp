#include "commands/window.hpp"

#include "desktop/windows.hpp"
#include "app_state.hpp"

#include <algorithm>
#include <limits>

namespace lw::commands::window {

runtime::Task<Result<std::string>> open_compose_window(const ipc::Call& call, ComposeWindowArgs args) {
    // A size past what an int holds would turn negative on the way.
    constexpr uint32_t most = uint32_t(std::numeric_limits<int>::max());
    co_return windows::open_compose_window(call.app(), int(std::min(args.width, most)), int(std::min(args.height, most)),
                                           args.handover);
}

runtime::Task<Result<std::string>> open_settings_window(const ipc::Call& call, SettingsWindowArgs args) {
    co_return windows::open_settings_window(call.app(), args.path);
}

runtime::Task<Result<std::string>> open_search_window(const ipc::Call& call, ipc::NoArgs) {
    co_return windows::open_search_window(call.app());
}

runtime::Task<Result<std::string>> open_source_window(const ipc::Call& call, MessageWindowArgs args) {
    co_return windows::open_source_window(call.app(), args.message_id);
}

runtime::Task<Result<std::string>> open_message_window(const ipc::Call& call, MessageWindowArgs args) {
    co_return windows::open_message_window(call.app(), args.message_id);
}

runtime::Task<Result<std::nullptr_t>> close_current_window(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY_VOID(windows::close_current_window(call.app(), call.window_label()));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> close_compose_window(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY_VOID(call.app().close_window(call.window_label()));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> print_document(const ipc::Call& call, PrintArgs args) {
    LW_CO_TRY_VOID(call.app().print_document(call.window_label(), std::move(args.html)));
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> set_inner_windows(const ipc::Call& call, InnerWindowsArgs args) {
    const Json& list = args.windows.value;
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
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> quit_app(const ipc::Call& call, ipc::NoArgs) {
    windows::request_quit(call.app());
    co_return nullptr;
}

}  // namespace lw::commands::window
