// The shell's own operations: every "plugin:" name the shell answers.
//
// Adding an operation: write its body in its family's file here (a
// `Result<Json>(const OperationCall&)` that reads its arguments from
// `call.args()` and reaches the window through `call.window()`), declare it
// below, then add one line to table.cpp. A window may call it once its
// capability grants "family|operation" (src/context/app_context.cpp).
#pragma once

#include "shell/operations/operation_table.hpp"

namespace lw::shell::operations {

// Built once; lives until the process ends.
const OperationTable& table();

namespace app {
Result<Json> version(const OperationCall& call);
Result<Json> name(const OperationCall& call);
Result<Json> identifier(const OperationCall& call);
Result<Json> shell_version(const OperationCall& call);
}  // namespace app

namespace event {
Result<Json> listen(const OperationCall& call);
Result<Json> unlisten(const OperationCall& call);
Result<Json> emit(const OperationCall& call);
Result<Json> emit_to(const OperationCall& call);
}  // namespace event

namespace window {
void close(const OperationCall& call, const std::shared_ptr<Reply>& reply);
void destroy(const OperationCall& call, const std::shared_ptr<Reply>& reply);
Result<Json> set_title(const OperationCall& call);
Result<Json> title(const OperationCall& call);
Result<Json> is_focused(const OperationCall& call);
Result<Json> is_visible(const OperationCall& call);
Result<Json> is_maximized(const OperationCall& call);
Result<Json> is_minimized(const OperationCall& call);
Result<Json> is_fullscreen(const OperationCall& call);
Result<Json> is_resizable(const OperationCall& call);
Result<Json> is_decorated(const OperationCall& call);
Result<Json> is_enabled(const OperationCall& call);
Result<Json> scale_factor(const OperationCall& call);
Result<Json> inner_size(const OperationCall& call);
Result<Json> outer_size(const OperationCall& call);
Result<Json> position(const OperationCall& call);
Result<Json> get_all_windows(const OperationCall& call);
}  // namespace window

namespace dialog {
void open(const OperationCall& call, const std::shared_ptr<Reply>& reply);
void save(const OperationCall& call, const std::shared_ptr<Reply>& reply);
void message(const OperationCall& call, const std::shared_ptr<Reply>& reply);
}  // namespace dialog

namespace path {
Result<Json> join(const OperationCall& call);
Result<Json> basename(const OperationCall& call);
Result<Json> dirname(const OperationCall& call);
Result<Json> extname(const OperationCall& call);
Result<Json> is_absolute(const OperationCall& call);
Result<Json> normalize(const OperationCall& call);
}  // namespace path

}  // namespace lw::shell::operations
