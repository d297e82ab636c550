/*
 * Ties each "family|operation" name to the body that answers it, in one table built at the first
 * call and shared by later ones. Bodies that return their result go in with add, those that answer
 * through the reply with add_answering. Where the shell has a fixed answer, a constant stands in
 * place of a body.
 */
#include "shell/operations/table.hpp"

namespace lw::shell::operations {

const OperationTable& table() {
    // A static local is initialised once even if several threads arrive together; later calls only
    // read the pointer.
    static const OperationTable* built = [] {
        // Never deleted, so the reference stays good even while other statics are destroyed at
        // exit.
        auto* t = new OperationTable();
        // Names must be unique: a second add of the same name silently replaces the first. Each is
        // matched exactly as written here, without "plugin:".
        t->add("app|version", app::version);
        t->add("app|name", app::name);
        t->add("app|identifier", app::identifier);
        t->add("app|shell_version", app::shell_version);
        t->add("app|supports_multiple_windows", constant(true));

        t->add("event|listen", event::listen);
        t->add("event|unlisten", event::unlisten);
        t->add("event|emit", event::emit);
        t->add("event|emit_to", event::emit_to);

        // These two take the reply because the page has to be answered before its window goes; a
        // returned result would come only after the act was set going.
        t->add_answering("window|close", window::close);
        t->add_answering("window|destroy", window::destroy);
        t->add("window|set_title", window::set_title);
        t->add("window|title", window::title);
        t->add("window|is_focused", window::is_focused);
        t->add("window|is_visible", window::is_visible);
        t->add("window|is_maximized", window::is_maximized);
        t->add("window|is_minimized", window::is_minimized);
        t->add("window|is_fullscreen", window::is_fullscreen);
        t->add("window|is_resizable", window::is_resizable);
        t->add("window|is_decorated", window::is_decorated);
        t->add("window|is_enabled", window::is_enabled);
        // Fixed answers: neither GTK nor the window's state is asked, so they are the same for
        // every window.
        t->add("window|is_closable", constant(true));
        t->add("window|is_maximizable", constant(true));
        t->add("window|is_minimizable", constant(true));
        t->add("window|is_always_on_top", constant(false));
        t->add("window|scale_factor", window::scale_factor);
        t->add("window|inner_size", window::inner_size);
        t->add("window|outer_size", window::outer_size);
        // Both names share one body, so a page gets equal inner and outer positions.
        t->add("window|inner_position", window::position);
        t->add("window|outer_position", window::position);
        t->add("window|get_all_windows", window::get_all_windows);
        // Answers null, so the page is told no theme.
        t->add("window|theme", constant(nullptr));

        t->add_answering("dialog|open", dialog::open);
        t->add_answering("dialog|save", dialog::save);
        t->add_answering("dialog|message", dialog::message);

        t->add("path|join", path::join);
        t->add("path|basename", path::basename);
        t->add("path|dirname", path::dirname);
        t->add("path|extname", path::extname);
        t->add("path|is_absolute", path::is_absolute);
        t->add("path|normalize", path::normalize);

        // Answers true without asking the desktop.
        t->add("notification|is_permission_granted", constant(true));
        return t;
    }();
    return *built;
}

}  // namespace lw::shell::operations
