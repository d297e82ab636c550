/*
 * Ties the name of each IPC command to the function that answers it, and lists the events sent the
 * other way. program_shell_config gives the finished table to StartupGate, which asks it whether a
 * name exists, then either holds the call or passes it to the table's dispatch. No command runs
 * while the table is being filled. Since the gate opens only after the state has been built or has
 * failed to build, that step comes before any handler starts.
 */
#include "lib/commands.hpp"

#include "commands/accounts.hpp"
#include "commands/attachments.hpp"
#include "commands/compose.hpp"
#include "commands/contacts.hpp"
#include "commands/crypto.hpp"
#include "commands/filters.hpp"
#include "commands/guard.hpp"
#include "commands/import.hpp"
#include "commands/insights.hpp"
#include "commands/logging.hpp"
#include "commands/mailboxes.hpp"
#include "commands/markdown.hpp"
#include "commands/messages.hpp"
#include "commands/notifications.hpp"
#include "commands/oauth.hpp"
#include "commands/queue.hpp"
#include "commands/remote_image.hpp"
#include "commands/saved_lists.hpp"
#include "commands/search.hpp"
#include "commands/sync.hpp"
#include "commands/ui.hpp"
#include "commands/unsubscribe.hpp"
#include "commands/update.hpp"
#include "commands/window.hpp"
#include "desktop/notifications.hpp"
#include "desktop/compose_spare.hpp"
#include "desktop/links.hpp"
#include "desktop/mailto.hpp"
#include "desktop/menu.hpp"
#include "desktop/windows.hpp"
#include "mailboxes/list.hpp"
#include "messages/after_send.hpp"
#include "messages/outbox.hpp"
#include "sync/backfill.hpp"
#include "sync/reports.hpp"
#include "sync/summary.hpp"

namespace lw::commands {

// The first call does the building, and program_shell_config makes it while configuring the shell.
// StartupGate stores the returned reference, not a copy, so the table must stay at one address for
// as long as calls can arrive.
const ipc::CommandTable& table() {
    // Initialising a function-local static runs the lambda once, even if two threads get here
    // together. The table is allocated with new and never deleted, so no destructor takes it away
    // at exit while another thread may still hold the reference.
    static const ipc::CommandTable* built = [] {
        auto* t = new ipc::CommandTable();
        // As tasks of the runtime (render_markdown renders on the blocking pool).
        t->add("render_markdown", markdown::render_markdown);
        // The quoted name is what a caller sends, and here it always equals the function's own
        // name, so one search finds both. Changing only the string breaks pages that still send
        // the old one: StartupGate::dispatch finds no match and returns false.
        t->add("log_from_webview", logging::log_from_webview);
        t->add("check_mood", guard::check_mood);
        t->add("scan_links", guard::scan_links);
        t->add("train_spam", guard::train_spam);
        t->add("unsubscribe_from_list", unsubscribe::unsubscribe_from_list);
        t->add("initiate_oauth2", oauth::initiate_oauth2);
        t->add("complete_oauth2", oauth::complete_oauth2);
        t->add("get_ui_preferences", ui::get_ui_preferences);
        t->add("save_ui_preferences", ui::save_ui_preferences);
        t->add("update_ui_preferences", ui::update_ui_preferences);
        t->add("get_system_theme", ui::get_system_theme);
        t->add("check_for_updates", update::check_for_updates);
        t->add("mail_statistics", insights::mail_statistics);
        t->add("distil_message", insights::distil_message);
        t->add("set_menu_locale", ui::set_menu_locale);
        t->add("refresh_menu", ui::refresh_menu);
        // Window commands get no exemption from the gate. One that arrives while the state is
        // still being built is queued behind earlier calls and takes effect only when the gate
        // opens, even if it needs nothing from the state.
        t->add("open_compose_window", window::open_compose_window);
        t->add("open_settings_window", window::open_settings_window);
        t->add("open_search_window", window::open_search_window);
        t->add("open_source_window", window::open_source_window);
        t->add("open_message_window", window::open_message_window);
        t->add("close_current_window", window::close_current_window);
        t->add("close_compose_window", window::close_compose_window);
        t->add("set_inner_windows", window::set_inner_windows);
        t->add("print_document", window::print_document);
        t->add("quit_app", window::quit_app);
        t->add("get_stationery", saved_lists::get_stationery);
        t->add("save_stationery", saved_lists::save_stationery);
        t->add("get_signatures", saved_lists::get_signatures);
        t->add("save_signatures", saved_lists::save_signatures);
        t->add("record_link_visit", saved_lists::record_link_visit);
        t->add("get_link_history", saved_lists::get_link_history);
        t->add("clear_link_history", saved_lists::clear_link_history);
        t->add("read_license", messages::read_license);
        t->add("open_third_party_notices", messages::open_third_party_notices);
        // Inside lw::commands this means the command layer's messages::open_link. It is a
        // different function from lw::links::open_link, which takes an AppHandle and a URL and
        // could not be registered as a command body.
        t->add("open_link", messages::open_link);
        t->add("open_flagged_link", messages::open_flagged_link);
        // Images also reach this family by another way: program_shell_config registers
        // remote_image::handle_image_request for the "imgproxy" scheme. Those requests pass
        // through neither this table nor the gate, so they are not held during start-up.
        t->add("fetch_remote_images", remote_image::fetch_remote_images);
        t->add("allow_proxied_images", remote_image::allow_proxied_images);
        t->add("import_mailbox", import_archive::import_mailbox);
        // Handlers that need AppState normally find it, because build_state calls manage_state
        // before the gate opens. After a failed build the gate opens as well, just before the
        // windows are closed, so a held call can run with no state managed. A handler must not
        // take the state for granted.
        t->add("get_accounts", accounts::get_accounts);
        t->add("add_account", accounts::add_account);
        t->add("update_account", accounts::update_account);
        t->add("remove_account", accounts::remove_account);
        t->add("store_account_password", accounts::store_account_password);
        t->add("test_connection", accounts::test_connection);
        t->add("discover_exchange_settings", accounts::discover_exchange_settings);
        t->add("get_message_headers", messages::get_message_headers);
        t->add("get_message", messages::get_message);
        t->add("get_message_source", messages::get_message_source);
        t->add("mark_message_read", messages::mark_message_read);
        t->add("mark_mailbox_read", messages::mark_mailbox_read);
        t->add("set_message_status", messages::set_message_status);
        t->add("toggle_message_flag", messages::toggle_message_flag);
        t->add("delete_message", messages::delete_message);
        t->add("move_message", messages::move_message);
        t->add("send_message", compose::send_message);
        t->add("save_draft", compose::save_draft);
        t->add("load_draft", compose::load_draft);
        // By the time a queue command gets through after a successful start,
        // sweep_unqueued_forwards and finish_earlier_sends have been spawned, but nothing waits
        // for them to end. Queue handlers can therefore overlap with that clean-up.
        t->add("queue_message", queue::queue_message);
        t->add("get_queued_messages", queue::get_queued_messages);
        t->add("update_queued_message", queue::update_queued_message);
        t->add("remove_queued_message", queue::remove_queued_message);
        t->add("send_queued_messages", queue::send_queued_messages);
        t->add("send_scheduled_messages", queue::send_scheduled_messages);
        t->add("send_queued_message_now", queue::send_queued_message_now);
        t->add("download_attachment", attachments::download_attachment);
        t->add("save_attachment_as", attachments::save_attachment_as);
        t->add("save_all_attachments", attachments::save_all_attachments);
        t->add("save_all_attachments_to_folder", attachments::save_all_attachments_to_folder);
        t->add("open_attachment", attachments::open_attachment);
        t->add("get_attachment_folder", attachments::get_attachment_folder);
        t->add("set_attachment_folder", attachments::set_attachment_folder);
        t->add("reset_attachment_folder", attachments::reset_attachment_folder);
        t->add("reveal_in_folder", attachments::reveal_in_folder);
        t->add("save_messages_to_file", attachments::save_messages_to_file);
        t->add("notify", notifications::notify);
        t->add("send_test_notification", notifications::send_test_notification);
        // Watching for new mail does not depend on this command: start-up spawns
        // watch_every_account before the gate opens.
        t->add("sync_account", sync::sync_account);
        t->add("list_pgp_keys", crypto::list_pgp_keys);
        t->add("import_pgp_key", crypto::import_pgp_key);
        t->add("import_pgp_key_file", crypto::import_pgp_key_file);
        t->add("delete_pgp_key", crypto::delete_pgp_key);
        t->add("forget_pgp_passphrase", crypto::forget_pgp_passphrase);
        t->add("generate_pgp_key", crypto::generate_pgp_key);
        t->add("export_pgp_key", crypto::export_pgp_key);
        t->add("protect_pgp_key", crypto::protect_pgp_key);
        t->add("remember_pgp_passphrase", crypto::remember_pgp_passphrase);
        t->add("set_pgp_sha1_exception", crypto::set_pgp_sha1_exception);
        t->add("pgp_availability", crypto::pgp_availability);
        t->add("get_mailboxes", mailboxes::get_mailboxes);
        t->add("get_special_folders", mailboxes::get_special_folders);
        t->add("set_special_folder", mailboxes::set_special_folder);
        t->add("create_mailbox", mailboxes::create_mailbox);
        t->add("delete_mailbox", mailboxes::delete_mailbox);
        t->add("rename_mailbox", mailboxes::rename_mailbox);
        t->add("empty_trash", mailboxes::empty_trash);
        t->add("compact_mailboxes", mailboxes::compact_mailboxes);
        t->add("get_filters", filters::get_filters);
        t->add("save_filters", filters::save_filters);
        t->add("evaluate_filters", filters::evaluate_filters);
        t->add("filter_messages", filters::filter_messages);
        t->add("get_labels", filters::get_labels);
        t->add("save_labels", filters::save_labels);
        t->add("set_message_label", filters::set_message_label);
        t->add("get_all_message_labels", filters::get_all_message_labels);
        t->add("get_all_message_personalities", filters::get_all_message_personalities);
        t->add("get_auto_reply_interval", filters::get_auto_reply_interval);
        t->add("set_auto_reply_interval", filters::set_auto_reply_interval);
        t->add("search_messages", search::search_messages);
        // The start-up thread that calls search::reindex_if_empty is detached and never waited
        // for, so a rebuild asked for early can arrive while that thread is still working.
        t->add("rebuild_search_index", search::rebuild_search_index);
        t->add("save_search", search::save_search);
        t->add("get_saved_searches", search::get_saved_searches);
        t->add("delete_saved_search", search::delete_saved_search);
        // On a successful start, the notice about an unreadable address book is copied out of the
        // contacts provider before the gate opens, so no contacts command can run ahead of that
        // read.
        t->add("get_contacts", contacts::get_contacts);
        t->add("add_contact", contacts::add_contact);
        t->add("update_contact", contacts::update_contact);
        t->add("delete_contact", contacts::delete_contact);
        t->add("get_contact_groups", contacts::get_contact_groups);
        t->add("save_contact_groups", contacts::save_contact_groups);
        t->add("expand_recipients", contacts::expand_recipients);
        t->add("export_contacts_vcard", contacts::export_contacts_vcard);
        t->add("import_contacts_vcard", contacts::import_contacts_vcard);
        t->add("get_contact_sources", contacts::get_contact_sources);
        t->add("get_system_contacts", contacts::get_system_contacts);
        t->add("import_system_contacts", contacts::import_system_contacts);
        t->add("search_contacts", contacts::search_contacts);
        // The events the back end sends, for the front end's list of them.
        t->event(lw::mailboxes::kMailboxesUpdated);
        // The leading lw:: matters. Within lw::commands a bare sync::, messages:: or mailboxes::
        // finds the command family of that name first, so sync::kSyncProgress would be looked up
        // beside sync_account and not in lw::sync. Using the constants keeps this list in step
        // when an event's text changes.
        t->event(lw::messages::outbox::kQueueChanged);
        t->event(lw::desktop::links::kMessageLinkOpened);
        t->event(lw::desktop::kNotificationClicked);
        t->event(lw::sync::kSyncProgress);
        t->event(lw::sync::backfill::kBackfillProgress);
        t->event(lw::sync::kMailboxCounts);
        t->event(lw::messages::kMessageFlagsChanged);
        t->event(lw::sync::kNewMailArrived);
        t->event(lw::desktop::mailto::kMailtoRequested);
        t->event(lw::menu::kMenuAction);
        t->event(lw::windows::kNavigateTo);
        t->event(lw::desktop::links::kMessageLinkFlagged);
        // Listing an event binds no function and sends nothing. A new event needs its own line
        // here, or the front end's list will lack it.
        t->event(lw::compose_spare::kComposeTaken);
        return t;
    }();
    // Callers get a const reference, so the table is not changed once built. StartupGate relies on
    // this: it calls contains before taking its mutex, and dispatches from whichever thread opens
    // the gate.
    return *built;
}

}  // namespace lw::commands
