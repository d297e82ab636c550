// Whether a newer version of the program exists.
#pragma once

#include "desktop/update_check.hpp"
#include "ipc/command_table.hpp"

namespace lw::commands::update {

runtime::Task<Result<desktop::update::UpdateAnswer>> check_for_updates(const ipc::Call& call, ipc::NoArgs);

}  // namespace lw::commands::update
