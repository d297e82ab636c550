// "app": what the program says of itself.
#include "shell/operations/table.hpp"

namespace lw::shell::operations::app {

// Read from the shell's configuration at each call, as are the name and identifier below.
Result<Json> version(const OperationCall& call) { return Json(call.shell().config.context.identity.version); }

Result<Json> name(const OperationCall& call) {
    return Json(call.shell().config.context.identity.product_name);
}

Result<Json> identifier(const OperationCall& call) {
    return Json(call.shell().config.context.identity.identifier);
}

// The version of the WebKitGTK library loaded at run time, not of the headers built against: 2, 44
// and 1 give "2.44.1".
Result<Json> shell_version(const OperationCall&) {
    return Json(
        fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()));
}

}  // namespace lw::shell::operations::app
