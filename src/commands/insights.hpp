// Mail statistics and message distilling: read-only views for the front end.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::insights {

runtime::Task<Result<Json>> mail_statistics(const ipc::Call& call);
runtime::Task<Result<Json>> distil_message(const ipc::Call& call);

}  // namespace lw::commands::insights
