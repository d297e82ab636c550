// Whether a newer version of the program exists.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::update {

runtime::Task<Result<Json>> check_for_updates(const ipc::Call& call);

}  // namespace lw::commands::update
