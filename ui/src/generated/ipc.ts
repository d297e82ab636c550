// The back end's IPC contract: the records, commands and events the C++
// side declares, printed by tools/ipc_ts (`build/tools/ipc_ts >
// ui/src/generated/ipc.ts`). Do not edit; change the C++ declarations.

export interface Address {
  name: string | null;
  email: string;
}

export interface AddressGiven {
  name?: string | null;
  email: string;
}

export interface AttachmentInput {
  name: string;
  path: string;
  mimeType: string | null;
}

export interface AttachmentInputGiven {
  name: string;
  path: string;
  mimeType?: string | null;
}

export interface BackfillProgress {
  accountId: string;
  mailbox: string;
  done: number;
  total: number;
  finished: boolean;
}

export interface ClassicMailboxWindow {
  id: string;
  mailboxId: string;
  mailboxName: string;
  isExpanded: boolean;
}

export interface ClassicMailboxWindowGiven {
  id: string;
  mailboxId: string;
  mailboxName: string;
  isExpanded: boolean;
}

export interface CompactReport {
  mailboxesCompacted: number;
  staleMessagesRemoved: number;
  attachmentsRechecked: number;
  bytesReclaimed: number;
}

export interface DayCount {
  day: string;
  count: number;
}

export interface DistilledText {
  text: string;
  removedLines: number;
  changed: boolean;
}

export interface DraftInput {
  id: string | null;
  accountId: string;
  to: Address[];
  cc: Address[];
  bcc: Address[];
  subject: string;
  body: string;
  bodyType: string;
  attachments: AttachmentInput[] | null;
  replyToMessageId: string | null;
  forwardMessageId: string | null;
  redirectMessageId: string | null;
  signMessage: boolean;
  encryptMessage: boolean;
  priority: number | null;
  identityId: string | null;
  requestReceipt: boolean;
  replacesMessageId: string | null;
}

export interface DraftInputGiven {
  id?: string | null;
  accountId: string;
  to: AddressGiven[];
  cc: AddressGiven[];
  bcc: AddressGiven[];
  subject: string;
  body: string;
  bodyType: string;
  attachments?: AttachmentInputGiven[] | null;
  replyToMessageId?: string | null;
  forwardMessageId?: string | null;
  redirectMessageId?: string | null;
  signMessage: boolean;
  encryptMessage: boolean;
  priority?: number | null;
  identityId?: string | null;
  requestReceipt?: boolean;
  replacesMessageId?: string | null;
}

export interface Filter {
  id: string;
  name: string;
  enabled: boolean;
  matchType: string;
  conditions: FilterCondition[];
  actions: FilterAction[];
  incoming: boolean;
  outgoing: boolean;
  manual: boolean;
}

export interface FilterAction {
  action: string;
  value: string;
}

export interface FilterCondition {
  field: string;
  op: string;
  value: string;
}

export type FilterEffect = ({ kind: 'sound' } & SoundEffect) | ({ kind: 'speech' } & SpeechEffect) | ({ kind: 'open' } & OpenEffect) | ({ kind: 'print' } & PrintEffect);

export interface FilterRunReport {
  examined: number;
  affected: number;
  relocated: number;
  errors: string[];
  truncated: boolean;
  relayCapped: boolean;
  effects: FilterEffect[];
}

export type FilterTarget = 'incoming' | 'outgoing' | 'manual';

export interface FlaggedLink {
  token: string;
  url: string;
  displayed: string;
  reason: string;
  messageId: string | null;
}

export interface FlushSummary {
  sent: number;
  failed: number;
  errors: string[];
  waiting: number;
}

export interface FontSettings {
  fontFamily: string;
  fontSize: string;
}

export interface FontSettingsGiven {
  fontFamily: string;
  fontSize: string;
}

export interface ImportResult {
  imported: number;
  failed: number;
  errors: string[];
  skipped: number;
  possibleMerges: number;
  removed: number;
}

export interface InnerWindow {
  id: string;
  title: string;
}

export interface Label {
  id: string;
  name: string;
  color: string;
}

export interface LicenseTexts {
  notice: string;
  license: string;
}

export interface LinkVisit {
  url: string;
  messageId: string | null;
  subject: string | null;
  openedAt: string;
}

export interface LoadedDraft {
  id: string | null;
  accountId: string;
  to: Address[];
  cc: Address[];
  bcc: Address[];
  subject: string;
  body: string;
  bodyType: string;
  attachments: AttachmentInput[];
  signMessage: boolean;
  encryptMessage: boolean;
  priority: number | null;
  requestReceipt: boolean;
  replacesMessageId: string;
}

export interface MailStatistics {
  totalMessages: number;
  unreadMessages: number;
  withAttachments: number;
  totalBytes: number;
  perDay: DayCount[];
  topSenders: SenderCount[];
  perMailbox: MailboxCount[];
  errors: string[];
}

export interface Mailbox {
  id: string;
  accountId: string;
  name: string;
  path: string;
  localPath: string;
  delimiter: string | null;
  type: string;
  totalMessages: number;
  unreadMessages: number;
}

export interface MailboxCount {
  mailboxId: string;
  count: number;
}

export interface MailboxCounts {
  accountId: string;
  mailboxId: string;
  total: number;
  unread: number;
}

export interface MailtoRequest {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
}

export interface MessageFields {
  from?: string;
  to?: string;
  cc?: string;
  subject?: string;
  body?: string;
  headers?: Record<string, string>;
}

export interface MessageFlagsChanged {
  answered: boolean | null;
  forwarded: boolean | null;
  messageId: string;
  redirected: boolean | null;
}

export interface MessageHeader {
  id: string;
  messageId: string;
  accountId: string;
  mailboxId: string;
  from: Address[];
  to: Address[];
  subject: string;
  date: string;
  inReplyTo: string | null;
  references: string | null;
  listId: string | null;
  listUnsubscribe: string | null;
  deliveredTo: string | null;
  authResults: string | null;
  returnPath: string | null;
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  forwarded: boolean;
  redirected: boolean;
  priority: number | null;
  size: number | null;
  hasAttachments: boolean;
  encrypted: boolean;
  signed: boolean;
  snippet: string | null;
}

export interface NewMailArrived {
  accountId: string;
  summary: NewMailSummary;
}

export interface NewMailSummary {
  count: number;
  latestFrom: string | null;
  latestSubject: string | null;
  latestMessageId: string | null;
  effects: FilterEffect[];
  incompleteMailboxes: string[];
  unreadableMessages: number;
  unreadableReasons?: string[];
  warnings?: string[];
}

export interface OpenEffect {
  message_id: string;
}

export interface PrintEffect {
  message_id: string;
}

export interface QueuedMessage {
  id: string;
  draft: DraftInput;
  queuedAt: string;
  lastError: string | null;
  sendAfter: string | null;
  sendStarted?: string;
}

export interface SavedSearch {
  id: string;
  name: string;
  query: string;
  filters: SearchFilters | null;
}

export interface SearchFilters {
  accountIds: string[] | null;
  body: string | null;
  cc: string | null;
  dateFrom: string | null;
  dateTo: string | null;
  fields: string[] | null;
  from: string | null;
  hasAttachment: boolean | null;
  isEncrypted: boolean | null;
  isSigned: boolean | null;
  mailboxIds: string[] | null;
  messageIds: string[] | null;
  subject: string | null;
  to: string | null;
}

export interface SearchFiltersGiven {
  accountIds?: string[] | null;
  body?: string | null;
  cc?: string | null;
  dateFrom?: string | null;
  dateTo?: string | null;
  fields?: string[] | null;
  from?: string | null;
  hasAttachment?: boolean | null;
  isEncrypted?: boolean | null;
  isSigned?: boolean | null;
  mailboxIds?: string[] | null;
  messageIds?: string[] | null;
  subject?: string | null;
  to?: string | null;
}

export type SearchOrder = 'relevance' | 'newest' | 'oldest';

export interface SearchResults {
  headers: MessageHeader[];
  total: number;
  unreadable: UnreadableClause[];
}

export interface SenderCount {
  address: string;
  name: string;
  count: number;
}

export interface SignInOutcome {
  success: boolean;
  error: string | null;
}

export interface SignInStarted {
  authUrl: string;
  state: string;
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

export interface SoundEffect {
  source: string | null;
}

export interface SpecialFolderChoice {
  role: string;
  path: string;
  chosen: boolean;
}

export interface SpeechEffect {
  text: string;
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

export interface SuspiciousLink {
  displayed: string;
  actual: string;
  reason: string;
}

export interface SyncProgress {
  accountId: string;
  mailbox: string;
  done: number;
  total: number;
  phase: string;
  finished: boolean;
  failed?: boolean;
}

export interface SystemTheme {
  isDark: boolean;
  accentColor: string | null;
  backgroundColor: string | null;
  textColor: string | null;
  desktopEnvironment: string | null;
}

export interface ToneReport {
  level: number;
  hits: number;
  terms: string[];
}

export interface TrashEmptied {
  removed: number;
}

export interface UiPreferences {
  layoutMode: string;
  theme: string;
  compositionMode: string;
  composeWindowMode: string | null;
  composeWindowSize: WindowSize | null;
  sidebarCollapsed: boolean;
  previewPaneVisible: boolean;
  classicWindowPositions: Record<string, WindowPosition>;
  classicWindowExpandedHeights: Record<string, number> | null;
  classicWindowExpanded: Record<string, boolean> | null;
  classicOpenMailboxes: ClassicMailboxWindow[] | null;
  paneSizes: Record<string, number>;
  fontSettings: FontSettings | null;
  locale: string;
  threadMessages: boolean;
}

export interface UiPreferencesGiven {
  layoutMode?: string;
  theme?: string;
  compositionMode?: string;
  composeWindowMode?: string | null;
  composeWindowSize?: WindowSizeGiven | null;
  sidebarCollapsed?: boolean;
  previewPaneVisible?: boolean;
  classicWindowPositions?: Record<string, WindowPositionGiven>;
  classicWindowExpandedHeights?: Record<string, number> | null;
  classicWindowExpanded?: Record<string, boolean> | null;
  classicOpenMailboxes?: ClassicMailboxWindowGiven[] | null;
  paneSizes?: Record<string, number>;
  fontSettings?: FontSettingsGiven | null;
  locale?: string;
  threadMessages?: boolean;
}

export interface UnreadableClause {
  clause: string;
  reason: string;
}

export interface UnsubscribeOutcome {
  status: string;
  url: string | null;
}

export interface UpdateAnswer {
  current_version: string;
  latest_version: string;
  update_available: boolean;
  download_url: string;
  notes: string | null;
  managed_externally: boolean;
  is_linux: boolean;
  via_repo: boolean;
}

export interface WindowPosition {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface WindowPositionGiven {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface WindowSize {
  width: number;
  height: number;
}

export interface WindowSizeGiven {
  width: number;
  height: number;
}

export interface Commands {
  allow_proxied_images: { args: { token: string; urls: string[] }; result: null };
  check_for_updates: { args: Record<string, never>; result: UpdateAnswer };
  check_mood: { args: { text: string }; result: ToneReport };
  clear_link_history: { args: Record<string, never>; result: null };
  close_compose_window: { args: Record<string, never>; result: null };
  close_current_window: { args: Record<string, never>; result: null };
  compact_mailboxes: { args: { accountId: string }; result: CompactReport };
  complete_oauth2: { args: { provider: string; accountId: string; oauthState: string }; result: SignInOutcome };
  create_mailbox: { args: { accountId: string; name: string }; result: Mailbox };
  delete_mailbox: { args: { mailboxId: string }; result: null };
  delete_message: { args: { messageId: string; permanent?: boolean | null }; result: null };
  delete_saved_search: { args: { id: string }; result: null };
  distil_message: { args: { body: string }; result: DistilledText };
  empty_trash: { args: { accountId: string }; result: TrashEmptied };
  evaluate_filters: { args: { fields: MessageFields; target?: FilterTarget | null }; result: FilterAction[] };
  fetch_remote_images: { args: { urls: string[] }; result: (string | null)[] };
  filter_messages: { args: { messageIds: string[] }; result: FilterRunReport };
  get_all_message_labels: { args: Record<string, never>; result: Record<string, string> };
  get_all_message_personalities: { args: Record<string, never>; result: Record<string, string> };
  get_auto_reply_interval: { args: Record<string, never>; result: number };
  get_filters: { args: Record<string, never>; result: Filter[] };
  get_labels: { args: Record<string, never>; result: Label[] };
  get_link_history: { args: Record<string, never>; result: LinkVisit[] };
  get_mailboxes: { args: { accountId: string }; result: Mailbox[] };
  get_message_headers: { args: { mailboxId: string; offset: number; limit: number }; result: MessageHeader[] };
  get_message_source: { args: { messageId: string }; result: string };
  get_queued_messages: { args: Record<string, never>; result: QueuedMessage[] };
  get_saved_searches: { args: Record<string, never>; result: SavedSearch[] };
  get_signatures: { args: { accountId: string }; result: SignatureView[] };
  get_special_folders: { args: { accountId: string }; result: SpecialFolderChoice[] };
  get_stationery: { args: Record<string, never>; result: Stationery[] };
  get_system_theme: { args: Record<string, never>; result: SystemTheme };
  get_ui_preferences: { args: Record<string, never>; result: UiPreferences };
  import_mailbox: { args: { accountId: string; mailboxPath: string }; result: ImportResult | null };
  initiate_oauth2: { args: { provider: string; email: string; accountId?: string | null }; result: SignInStarted };
  load_draft: { args: { messageId: string }; result: LoadedDraft };
  mail_statistics: { args: { days?: number | null }; result: MailStatistics };
  mark_mailbox_read: { args: { mailboxId: string }; result: number };
  mark_message_read: { args: { messageId: string; read: boolean }; result: null };
  move_message: { args: { messageId: string; targetMailboxId: string }; result: string };
  notify: { args: { title: string; body: string; messageId?: string | null }; result: null };
  open_compose_window: { args: { width: number; height: number; handover?: string | null }; result: string };
  open_flagged_link: { args: { token: string }; result: null };
  open_link: { args: { url: string }; result: null };
  open_message_window: { args: { messageId: string }; result: string };
  open_search_window: { args: Record<string, never>; result: string };
  open_settings_window: { args: { path?: string | null }; result: string };
  open_source_window: { args: { messageId: string }; result: string };
  open_third_party_notices: { args: Record<string, never>; result: null };
  print_document: { args: { html: string }; result: null };
  queue_message: { args: { draft: DraftInputGiven; sendAfter?: string | null }; result: QueuedMessage };
  quit_app: { args: Record<string, never>; result: null };
  read_license: { args: Record<string, never>; result: LicenseTexts };
  rebuild_search_index: { args: Record<string, never>; result: null };
  record_link_visit: { args: { url: string; messageId?: string | null; subject?: string | null }; result: null };
  refresh_menu: { args: Record<string, never>; result: null };
  remove_account: { args: { id: string }; result: null };
  remove_queued_message: { args: { id: string }; result: null };
  rename_mailbox: { args: { mailboxId: string; newName: string }; result: null };
  render_markdown: { args: { markdown: string }; result: string };
  save_draft: { args: { draft: DraftInputGiven }; result: string };
  save_filters: { args: { filters: Filter[] }; result: null };
  save_labels: { args: { labels: Label[] }; result: null };
  save_search: { args: { name: string; query: string; filters: SearchFiltersGiven }; result: SavedSearch };
  save_signatures: { args: { accountId: string; signatures: Signature[] }; result: null };
  save_stationery: { args: { stationery: Stationery[] }; result: null };
  save_ui_preferences: { args: { preferences: UiPreferences }; result: null };
  scan_links: { args: { links: [string, string][] }; result: SuspiciousLink[] };
  search_messages: { args: { query: string; filters: SearchFiltersGiven; limit?: number | null; offset?: number | null; order?: SearchOrder | null }; result: SearchResults };
  send_message: { args: { draft: DraftInputGiven }; result: null };
  send_queued_message_now: { args: { id: string }; result: FlushSummary };
  send_queued_messages: { args: { held?: string[] | null }; result: FlushSummary };
  send_scheduled_messages: { args: { held?: string[] | null }; result: FlushSummary };
  send_test_notification: { args: Record<string, never>; result: null };
  set_auto_reply_interval: { args: { days: number }; result: null };
  set_inner_windows: { args: { windows: InnerWindow[] }; result: null };
  set_menu_locale: { args: { locale: string }; result: null };
  set_message_label: { args: { messageId: string; labelId?: string | null }; result: null };
  set_message_status: { args: { messageId: string; seen?: boolean | null; answered?: boolean | null; forwarded?: boolean | null; redirected?: boolean | null }; result: null };
  set_special_folder: { args: { accountId: string; role: string; path?: string | null }; result: null };
  store_account_password: { args: { accountId: string; password: string }; result: null };
  toggle_message_flag: { args: { messageId: string; flagged: boolean }; result: null };
  train_spam: { args: { text: string; isSpam: boolean }; result: number };
  unsubscribe_from_list: { args: { messageId: string }; result: UnsubscribeOutcome };
  update_queued_message: { args: { id: string; draft: DraftInputGiven; sendAfter?: string | null }; result: QueuedMessage };
  update_ui_preferences: { args: { changes: UiPreferencesGiven }; result: null };
}

// Commands whose arguments and answer are not declared yet.
export type UntypedCommand =
  | 'add_account'
  | 'add_contact'
  | 'delete_contact'
  | 'delete_pgp_key'
  | 'discover_exchange_settings'
  | 'download_attachment'
  | 'expand_recipients'
  | 'export_contacts_vcard'
  | 'export_pgp_key'
  | 'forget_pgp_passphrase'
  | 'generate_pgp_key'
  | 'get_accounts'
  | 'get_attachment_folder'
  | 'get_contact_groups'
  | 'get_contact_sources'
  | 'get_contacts'
  | 'get_message'
  | 'get_system_contacts'
  | 'import_contacts_vcard'
  | 'import_pgp_key'
  | 'import_pgp_key_file'
  | 'import_system_contacts'
  | 'list_pgp_keys'
  | 'log_from_webview'
  | 'open_attachment'
  | 'pgp_availability'
  | 'protect_pgp_key'
  | 'remember_pgp_passphrase'
  | 'reset_attachment_folder'
  | 'reveal_in_folder'
  | 'save_all_attachments'
  | 'save_all_attachments_to_folder'
  | 'save_attachment_as'
  | 'save_contact_groups'
  | 'save_messages_to_file'
  | 'search_contacts'
  | 'set_attachment_folder'
  | 'set_pgp_sha1_exception'
  | 'sync_account'
  | 'test_connection'
  | 'update_account'
  | 'update_contact';

export interface Events {
  'backfill-progress': BackfillProgress;
  'mailbox-counts': MailboxCounts;
  'mailboxes-updated': string;
  'mailto-requested': MailtoRequest;
  'menu-action': string;
  'message-flags-changed': MessageFlagsChanged;
  'message-link-flagged': FlaggedLink;
  'message-link-opened': null;
  'navigate-to': string;
  'new-mail-arrived': NewMailArrived;
  'notification-clicked': string;
  'queue-changed': null;
  'sync-progress': SyncProgress;
}
