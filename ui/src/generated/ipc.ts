// The back end's IPC contract: the records, commands and events the C++
// side declares, printed by tools/ipc_ts (`build/tools/ipc_ts >
// ui/src/generated/ipc.ts`). Do not edit; change the C++ declarations.

export interface LinkVisit {
  url: string;
  messageId: string | null;
  subject: string | null;
  openedAt: string;
}

export interface Signature {
  id: string;
  name: string;
  content: string;
  isDefault: boolean;
  format: SignatureFormat;
}

export type SignatureFormat = 'plaintext' | 'markdown' | 'html';

export interface SignatureView {
  id: string;
  name: string;
  content: string;
  isDefault: boolean;
  format: SignatureFormat;
  renderedHtml?: string;
}

export interface Stationery {
  id: string;
  name: string;
  subject: string;
  body: string;
  bodyType: string;
  to: string;
  cc: string;
  bcc: string;
  priority: number | null;
}

export interface Commands {
  clear_link_history: { args: Record<string, never>; result: null };
  get_link_history: { args: Record<string, never>; result: LinkVisit[] };
  get_signatures: { args: { accountId: string }; result: SignatureView[] };
  get_stationery: { args: Record<string, never>; result: Stationery[] };
  record_link_visit: { args: { url: string; messageId?: string | null; subject?: string | null }; result: null };
  save_signatures: { args: { accountId: string; signatures: Signature[] }; result: null };
  save_stationery: { args: { stationery: Stationery[] }; result: null };
}

// Commands whose arguments and answer are not declared yet.
export type UntypedCommand =
  | 'add_account'
  | 'add_contact'
  | 'allow_proxied_images'
  | 'check_for_updates'
  | 'check_mood'
  | 'close_compose_window'
  | 'close_current_window'
  | 'compact_mailboxes'
  | 'complete_oauth2'
  | 'create_mailbox'
  | 'delete_contact'
  | 'delete_mailbox'
  | 'delete_message'
  | 'delete_pgp_key'
  | 'delete_saved_search'
  | 'discover_exchange_settings'
  | 'distil_message'
  | 'download_attachment'
  | 'empty_trash'
  | 'evaluate_filters'
  | 'expand_recipients'
  | 'export_contacts_vcard'
  | 'export_pgp_key'
  | 'fetch_remote_images'
  | 'filter_messages'
  | 'forget_pgp_passphrase'
  | 'generate_pgp_key'
  | 'get_accounts'
  | 'get_all_message_labels'
  | 'get_all_message_personalities'
  | 'get_attachment_folder'
  | 'get_auto_reply_interval'
  | 'get_contact_groups'
  | 'get_contact_sources'
  | 'get_contacts'
  | 'get_filters'
  | 'get_labels'
  | 'get_mailboxes'
  | 'get_message'
  | 'get_message_headers'
  | 'get_message_source'
  | 'get_queued_messages'
  | 'get_saved_searches'
  | 'get_special_folders'
  | 'get_system_contacts'
  | 'get_system_theme'
  | 'get_ui_preferences'
  | 'import_contacts_vcard'
  | 'import_mailbox'
  | 'import_pgp_key'
  | 'import_pgp_key_file'
  | 'import_system_contacts'
  | 'initiate_oauth2'
  | 'list_pgp_keys'
  | 'load_draft'
  | 'log_from_webview'
  | 'mail_statistics'
  | 'mark_mailbox_read'
  | 'mark_message_read'
  | 'move_message'
  | 'notify'
  | 'open_attachment'
  | 'open_compose_window'
  | 'open_flagged_link'
  | 'open_link'
  | 'open_message_window'
  | 'open_search_window'
  | 'open_settings_window'
  | 'open_source_window'
  | 'open_third_party_notices'
  | 'pgp_availability'
  | 'print_document'
  | 'protect_pgp_key'
  | 'queue_message'
  | 'quit_app'
  | 'read_license'
  | 'rebuild_search_index'
  | 'refresh_menu'
  | 'remember_pgp_passphrase'
  | 'remove_account'
  | 'remove_queued_message'
  | 'rename_mailbox'
  | 'render_markdown'
  | 'reset_attachment_folder'
  | 'reveal_in_folder'
  | 'save_all_attachments'
  | 'save_all_attachments_to_folder'
  | 'save_attachment_as'
  | 'save_contact_groups'
  | 'save_draft'
  | 'save_filters'
  | 'save_labels'
  | 'save_messages_to_file'
  | 'save_search'
  | 'save_ui_preferences'
  | 'scan_links'
  | 'search_contacts'
  | 'search_messages'
  | 'send_message'
  | 'send_queued_message_now'
  | 'send_queued_messages'
  | 'send_scheduled_messages'
  | 'send_test_notification'
  | 'set_attachment_folder'
  | 'set_auto_reply_interval'
  | 'set_inner_windows'
  | 'set_menu_locale'
  | 'set_message_label'
  | 'set_message_status'
  | 'set_pgp_sha1_exception'
  | 'set_special_folder'
  | 'store_account_password'
  | 'sync_account'
  | 'test_connection'
  | 'toggle_message_flag'
  | 'train_spam'
  | 'unsubscribe_from_list'
  | 'update_account'
  | 'update_contact'
  | 'update_queued_message'
  | 'update_ui_preferences';

export interface Events {
}
