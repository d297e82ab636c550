// The program's command table: every IPC command that exists, by name.
//
// Adding a command: write its body in its family's file under src/commands
// (a `runtime::Task<Result<Answer>>(const ipc::Call&, Args)`, Args a struct
// with a field table of its camelCase keys, or ipc::NoArgs; it reaches the
// application state with `call.state<AppState>()`), add one line to
// src/lib/commands.cpp, and print ui/src/generated/ipc.ts anew with
// `build/tools/ipc_ts > ui/src/generated/ipc.ts`. Bodies that still read their
// arguments by hand (`call.arg<T>("key")`) are listed to the front end as
// untyped. A name that is not in the table is answered "Command {} not found".
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands {

// Built once; lives until the process ends.
const ipc::CommandTable& table();

}  // namespace lw::commands
