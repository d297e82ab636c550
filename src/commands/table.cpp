#include "commands/table.hpp"

#include "commands/logging.hpp"
#include "commands/markdown.hpp"

namespace lw::commands {

const ipc::CommandTable& table() {
    static const ipc::CommandTable* built = [] {
        auto* t = new ipc::CommandTable();
        // At once, on the GUI thread.
        t->add_immediate("render_markdown", markdown::render_markdown);
        // As tasks of the runtime.
        t->add("log_from_webview", logging::log_from_webview);
        return t;
    }();
    return *built;
}

}  // namespace lw::commands
