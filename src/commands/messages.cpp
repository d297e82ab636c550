#include "commands/messages.hpp"

#include "links.hpp"
#include "paths.hpp"
#include "resources.hpp"

namespace lw::commands::messages {

runtime::Task<Result<Json>> read_license(const ipc::Call&) {
    auto folder = paths::resource_folder();
    if (!folder.ok()) co_return Error::format("Could not find {} in this build: {}", resources::kNotice, folder.error().full());
    co_return resources::license_texts(*folder);
}

runtime::Task<Result<Json>> open_third_party_notices(const ipc::Call& call) {
    auto folder = paths::resource_folder();
    if (!folder.ok()) co_return Error::format("Could not find the notices file: {}", folder.error().full());
    LW_CO_TRY_VOID(resources::open_third_party_notices(call.app(), *folder));
    co_return Json();
}

runtime::Task<Result<Json>> open_link(const ipc::Call& call) {
    LW_CO_TRY(std::string url, call.arg<std::string>("url"));
    LW_CO_TRY_VOID(links::open_link(call.app(), url));
    co_return Json();
}

}  // namespace lw::commands::messages
