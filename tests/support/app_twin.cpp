#include "app_twin.hpp"

#include "lib/commands.hpp"

#include <stdexcept>

namespace lw::test {

AppFolders folders_under(const TempDir& home) {
    return AppFolders{home / "config" / "larkwhistle", home / "data" / "larkwhistle"};
}

AppTwin::AppTwin(const TempDir& home) : folders(folders_under(home)) {
    auto built = runtime::block_on(AppState::build(folders));
    if (!built.ok()) throw std::runtime_error("Failed to initialize app state: " + built.error().full());
    state = *built;
    app.manage<AppState>(state);
}

Result<Json> AppTwin::invoke(std::string name, Json args, std::string window_label) {
    return commands::table().call(app, std::move(name), std::move(args), std::move(window_label));
}

}  // namespace lw::test
