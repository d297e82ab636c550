// The program's command table: every IPC command that exists, by name.
//
// Adding a command: write its body in its family's file under src/commands
// (a `runtime::Task<Result<Json>>(const ipc::Call&)` that reads its
// arguments with `call.arg<T>("camelCaseKey")` and reaches the application
// state with `call.state<AppState>()`), then add one line to src/lib/commands.cpp.
// A name that is not in the table is answered "Command {} not found".
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands {

// Built once; lives until the process ends.
const ipc::CommandTable& table();

}  // namespace lw::commands
