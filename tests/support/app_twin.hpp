// The program without windows, in process: the real application state on
// temporary folders, reached by type through a HeadlessApp, and the real
// command table to call commands by name, as `tools/invoke` does.
#pragma once

#include "headless_app.hpp"
#include "app_state.hpp"
#include "temp_dir.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace lw::test {

class AppTwin {
public:
    // Builds the state on `<home>/config/larkwhistle` and `<home>/data/larkwhistle`.
    explicit AppTwin(const TempDir& home);
    // Ends the new-mail watchers and waits for the background work still
    // running (first syncs, body downloads).
    ~AppTwin();
    AppTwin(const AppTwin&) = delete;
    AppTwin& operator=(const AppTwin&) = delete;

    AppFolders folders;
    HeadlessApp app;
    std::shared_ptr<AppState> state;

    // The command's JSON result, or the text its caller would be rejected with.
    Result<Json> invoke(std::string name, Json args = Json::object(), std::string window_label = "main");
    // The same for arguments as a page writes them (JSON text), read as the
    // IPC layer reads them: an object holding a key twice is refused.
    Result<Json> invoke_text(std::string name, std::string_view args, std::string window_label = "main");
};

// The folders of a twin under `home`.
AppFolders folders_under(const TempDir& home);

}  // namespace lw::test
