#include "lib/commands.hpp"

#include "commands/guard.hpp"
#include "commands/logging.hpp"
#include "commands/markdown.hpp"
#include "commands/unsubscribe.hpp"

namespace lw::commands {

const ipc::CommandTable& table() {
    static const ipc::CommandTable* built = [] {
        auto* t = new ipc::CommandTable();
        // At once, on the GUI thread.
        t->add_immediate("render_markdown", markdown::render_markdown);
        // As tasks of the runtime.
        t->add("log_from_webview", logging::log_from_webview);
        t->add("check_mood", guard::check_mood);
        t->add("scan_links", guard::scan_links);
        t->add("train_spam", guard::train_spam);
        t->add("unsubscribe_from_list", unsubscribe::unsubscribe_from_list);
        return t;
    }();
    return *built;
}

}  // namespace lw::commands
