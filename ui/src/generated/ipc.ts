// The back end's IPC contract: the records, commands and events the C++
// side declares, printed by tools/ipc_ts (`build/tools/ipc_ts >
// ui/src/generated/ipc.ts`). Do not edit; change the C++ declarations.

export interface Account {
  id: string;
  name: string;
  displayName: string | null;
  email: string;
  protocol: string;
  incoming: ServerConfig;
  outgoing: ServerConfig;
  enabled: boolean;
  lastSync: string | null;
  syncError: string | null;
  identities: Identity[];
  pop: PopOptions;
  stationeryId: string | null;
  downloadFullMessages: boolean;
  watchForNewMail: boolean;
  messagesPerConnection: number | null;
  storagePath: string | null;
}

export interface AccountInput {
  id?: string;
  name: string;
  displayName?: string | null;
  email: string;
  protocol: string;
  incoming: ServerConfigInput;
  outgoing: ServerConfigInput;
  enabled?: boolean;
  lastSync?: string | null;
  syncError?: string | null;
  identities?: IdentityInput[];
  pop?: PopOptionsInput;
  stationeryId?: string | null;
  downloadFullMessages?: boolean;
  watchForNewMail?: boolean;
  messagesPerConnection?: number | null;
  storagePath?: string | null;
}

export interface AddAccountRequestInput {
  name: string;
  displayName?: string | null;
  email: string;
  protocol: string;
  incoming: ServerConfigInput;
  outgoing: ServerConfigInput;
  password?: string | null;
  downloadFullMessages?: boolean;
  enabled: boolean;
}

export interface Address {
  name: string | null;
  email: string;
}

export interface AddressInput {
  name?: string | null;
  email: string;
}

export interface AttachedFile {
  name: string;
  path: string;
  mimeType: string | null;
}

export interface AttachedFileInput {
  name: string;
  path: string;
  mimeType?: string | null;
}

export interface Attachment {
  id: string;
  filename: string;
  mimeType: string;
  size: number;
  inline: boolean;
  contentId: string | null;
  inlineData: string | null;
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

export interface ClassicMailboxWindowInput {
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

export interface ConnectionConfigInput {
  protocol?: string;
  incoming: ServerConfigInput;
  outgoing: ServerConfigInput;
  email?: string | null;
  password?: string | null;
  accountId?: string | null;
}

export interface ConnectionTestReport {
  incoming: boolean | null;
  outgoing: boolean | null;
  error: string | null;
  authenticated: boolean;
}

export interface Contact {
  id: string;
  displayName: string;
  emails: ContactEmail[];
  organization: string | null;
  notes: string | null;
  nicknames: string[];
  fields: ContactField[];
  favorite: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface ContactEmail {
  label: string;
  address: string;
  primary: boolean;
}

export interface ContactEmailInput {
  label?: string;
  address: string;
  primary?: boolean;
}

export interface ContactField {
  name: string;
  value: string;
}

export interface ContactFieldInput {
  name: string;
  value: string;
}

export interface ContactGroup {
  id: string;
  name: string;
  members: string[];
  notes: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ContactGroupInput {
  id: string;
  name: string;
  members?: string[];
  notes?: string | null;
  createdAt?: string;
  updatedAt?: string;
}

export interface ContactInput {
  id: string;
  displayName: string;
  emails?: ContactEmailInput[];
  organization?: string | null;
  notes?: string | null;
  nicknames?: string[];
  fields?: ContactFieldInput[];
  favorite?: boolean;
  createdAt?: string;
  updatedAt?: string;
}

export type ContactSource = 'app' | 'system';

export interface DayCount {
  day: string;
  count: number;
}

export interface DiscoverRequestInput {
  email: string;
  username?: string | null;
  password: string;
}

export interface DistilledText {
  text: string;
  removedLines: number;
  changed: boolean;
}

export interface Draft {
  id: string | null;
  accountId: string;
  to: Address[];
  cc: Address[];
  bcc: Address[];
  subject: string;
  body: string;
  bodyType: string;
  attachments: AttachedFile[] | null;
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

export interface DraftInput {
  id?: string | null;
  accountId: string;
  to: AddressInput[];
  cc: AddressInput[];
  bcc: AddressInput[];
  subject: string;
  body: string;
  bodyType: string;
  attachments?: AttachedFileInput[] | null;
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

export interface EncryptionInfo {
  encrypted: boolean;
  decrypted: boolean;
  error: string | null;
  lockedKeys: LockedKey[];
  unencryptedParts: number;
}

export interface ExchangeSettings {
  incoming: ServerConfig;
  outgoing: ServerConfig;
  displayName: string | null;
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

export interface FontSettingsInput {
  fontFamily: string;
  fontSize: string;
}

export interface Identity {
  id: string;
  name: string;
  email: string;
  displayName: string | null;
  replyTo: string | null;
  signatureId: string | null;
  stationeryId: string | null;
}

export interface IdentityInput {
  id: string;
  name: string;
  email: string;
  displayName?: string | null;
  replyTo?: string | null;
  signatureId?: string | null;
  stationeryId?: string | null;
}

export interface ImportResult {
  imported: number;
  failed: number;
  errors: string[];
  skipped: number;
  possibleMerges: number;
  possiblyCut: number;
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

export interface LeftOutProperty {
  property: string;
  count: number;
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
  attachments: AttachedFile[];
  signMessage: boolean;
  encryptMessage: boolean;
  priority: number | null;
  requestReceipt: boolean;
  replacesMessageId: string;
}

export interface LockedKey {
  fingerprint: string;
  label: string;
}

export type LogLevel = 'error' | 'warn' | 'info' | 'debug';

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

export interface Message {
  id: string;
  messageId: string;
  accountId: string;
  mailboxId: string;
  from: Address[];
  to: Address[];
  cc: Address[];
  bcc: Address[];
  replyTo: Address[];
  subject: string;
  date: string;
  textBody: string | null;
  htmlBody: string | null;
  attachments: Attachment[];
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  signatureInfo: SignatureInfo | null;
  encryptionInfo: EncryptionInfo | null;
  headers: Record<string, string>;
  unsubscribe: UnsubscribeOffer | null;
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

export interface PgpAvailability {
  canSign: boolean;
  canEncrypt: boolean;
  missingKeys: string[];
  unusableKeys: UnusableKey[];
  signingKeyLocked: boolean;
  signingKeyFingerprint: string | null;
  signingProblem: string | null;
}

export interface PgpKey {
  fingerprint: string;
  userId: string | null;
  userIds: string[];
  emails: string[];
  created: string;
  hasSecret: boolean;
  canSign: boolean;
  canEncrypt: boolean;
  passphraseStored: boolean;
  needsPassphrase: boolean;
  unprotected: boolean;
  sha1Accepted: boolean;
  sha1WouldHelp: boolean;
  problem: string | null;
}

export interface PopOptions {
  leaveOnServer: boolean;
  deleteAfterDays: number;
  skipOverKb: number;
}

export interface PopOptionsInput {
  leaveOnServer?: boolean;
  deleteAfterDays?: number;
  skipOverKb?: number;
}

export interface PrintEffect {
  message_id: string;
}

export interface ProviderCapabilities {
  source: ContactSource;
  displayName: string;
  available: boolean;
  read: boolean;
  write: boolean;
}

export interface QueuedMessage {
  id: string;
  draft: Draft;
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

export interface SearchFiltersInput {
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

export interface ServerConfig {
  host: string;
  port: number;
  security: string;
  auth: string;
  username: string | null;
}

export interface ServerConfigInput {
  host: string;
  port: number;
  security: string;
  auth: string;
  username?: string | null;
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

export interface SignatureInfo {
  valid: boolean;
  signerEmail: string | null;
  signedAt: string | null;
  error: string | null;
  unknownKey: boolean;
  partial: boolean;
  notSender: boolean;
}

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

export interface UiPreferencesInput {
  layoutMode?: string;
  theme?: string;
  compositionMode?: string;
  composeWindowMode?: string | null;
  composeWindowSize?: WindowSizeInput | null;
  sidebarCollapsed?: boolean;
  previewPaneVisible?: boolean;
  classicWindowPositions?: Record<string, WindowPositionInput>;
  classicWindowExpandedHeights?: Record<string, number> | null;
  classicWindowExpanded?: Record<string, boolean> | null;
  classicOpenMailboxes?: ClassicMailboxWindowInput[] | null;
  paneSizes?: Record<string, number>;
  fontSettings?: FontSettingsInput | null;
  locale?: string;
  threadMessages?: boolean;
}

export interface UnreadableClause {
  clause: string;
  reason: string;
}

export interface UnsubscribeOffer {
  kind: string;
  target: string;
  unsubscribedAt: string | null;
}

export interface UnsubscribeOutcome {
  status: string;
  url: string | null;
}

export interface UnusableKey {
  address: string;
  reason: string;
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

export interface VcardImport {
  added: number;
  skippedCards: number;
  leftOut: LeftOutProperty[];
}

export interface WindowPosition {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface WindowPositionInput {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface WindowSize {
  width: number;
  height: number;
}

export interface WindowSizeInput {
  width: number;
  height: number;
}

export interface Commands {
  add_account: { args: { account: AddAccountRequestInput }; result: Account };
  add_contact: { args: { contact: ContactInput }; result: Contact };
  allow_proxied_images: { args: { token: string; urls: string[] }; result: null };
  check_for_updates: { args: Record<string, never>; result: UpdateAnswer };
  check_mood: { args: { text: string }; result: ToneReport };
  clear_link_history: { args: Record<string, never>; result: null };
  close_compose_window: { args: Record<string, never>; result: null };
  close_current_window: { args: Record<string, never>; result: null };
  compact_mailboxes: { args: { accountId: string }; result: CompactReport };
  complete_oauth2: { args: { provider: string; accountId: string; oauthState: string }; result: SignInOutcome };
  create_mailbox: { args: { accountId: string; name: string }; result: Mailbox };
  delete_contact: { args: { id: string }; result: null };
  delete_mailbox: { args: { mailboxId: string }; result: null };
  delete_message: { args: { messageId: string; permanent?: boolean | null }; result: null };
  delete_pgp_key: { args: { fingerprint: string }; result: null };
  delete_saved_search: { args: { id: string }; result: null };
  discover_exchange_settings: { args: { request: DiscoverRequestInput }; result: ExchangeSettings };
  distil_message: { args: { body: string }; result: DistilledText };
  download_attachment: { args: { messageId: string; attachmentId: string; forward?: string | null }; result: string };
  empty_trash: { args: { accountId: string }; result: TrashEmptied };
  evaluate_filters: { args: { fields: MessageFields; target?: FilterTarget | null }; result: FilterAction[] };
  expand_recipients: { args: { recipients: string[] }; result: string[] };
  export_contacts_vcard: { args: Record<string, never>; result: boolean };
  export_pgp_key: { args: { fingerprint: string; secret: boolean; suggestedName: string }; result: string | null };
  fetch_remote_images: { args: { urls: string[] }; result: (string | null)[] };
  filter_messages: { args: { messageIds: string[] }; result: FilterRunReport };
  forget_pgp_passphrase: { args: { fingerprint: string }; result: null };
  generate_pgp_key: { args: { name?: string | null; email: string; passphrase?: string | null }; result: string };
  get_accounts: { args: Record<string, never>; result: Account[] };
  get_all_message_labels: { args: Record<string, never>; result: Record<string, string> };
  get_all_message_personalities: { args: Record<string, never>; result: Record<string, string> };
  get_attachment_folder: { args: Record<string, never>; result: string };
  get_auto_reply_interval: { args: Record<string, never>; result: number };
  get_contact_groups: { args: Record<string, never>; result: ContactGroup[] };
  get_contact_sources: { args: Record<string, never>; result: ProviderCapabilities[] };
  get_contacts: { args: Record<string, never>; result: Contact[] };
  get_filters: { args: Record<string, never>; result: Filter[] };
  get_labels: { args: Record<string, never>; result: Label[] };
  get_link_history: { args: Record<string, never>; result: LinkVisit[] };
  get_mailboxes: { args: { accountId: string }; result: Mailbox[] };
  get_message: { args: { messageId: string }; result: Message };
  get_message_headers: { args: { mailboxId: string; offset: number; limit: number }; result: MessageHeader[] };
  get_message_source: { args: { messageId: string }; result: string };
  get_queued_messages: { args: Record<string, never>; result: QueuedMessage[] };
  get_saved_searches: { args: Record<string, never>; result: SavedSearch[] };
  get_signatures: { args: { accountId: string }; result: SignatureView[] };
  get_special_folders: { args: { accountId: string }; result: SpecialFolderChoice[] };
  get_stationery: { args: Record<string, never>; result: Stationery[] };
  get_system_contacts: { args: Record<string, never>; result: Contact[] };
  get_system_theme: { args: Record<string, never>; result: SystemTheme };
  get_ui_preferences: { args: Record<string, never>; result: UiPreferences };
  import_contacts_vcard: { args: Record<string, never>; result: VcardImport | null };
  import_mailbox: { args: { accountId: string; mailboxPath: string }; result: ImportResult | null };
  import_pgp_key: { args: { keyData: string; passphrase?: string | null }; result: string[] };
  import_pgp_key_file: { args: Record<string, never>; result: string[] | null };
  import_system_contacts: { args: Record<string, never>; result: number };
  initiate_oauth2: { args: { provider: string; email: string; accountId?: string | null }; result: SignInStarted };
  list_pgp_keys: { args: Record<string, never>; result: PgpKey[] };
  load_draft: { args: { messageId: string }; result: LoadedDraft };
  log_from_webview: { args: { level: LogLevel; message: string }; result: null };
  mail_statistics: { args: { days?: number | null }; result: MailStatistics };
  mark_mailbox_read: { args: { mailboxId: string }; result: number };
  mark_message_read: { args: { messageId: string; read: boolean }; result: null };
  move_message: { args: { messageId: string; targetMailboxId: string }; result: string };
  notify: { args: { title: string; body: string; messageId?: string | null }; result: null };
  open_attachment: { args: { messageId: string; attachmentId: string }; result: null };
  open_compose_window: { args: { width: number; height: number; handover?: string | null }; result: string };
  open_flagged_link: { args: { token: string }; result: null };
  open_link: { args: { url: string }; result: null };
  open_message_window: { args: { messageId: string }; result: string };
  open_search_window: { args: Record<string, never>; result: string };
  open_settings_window: { args: { path?: string | null }; result: string };
  open_source_window: { args: { messageId: string }; result: string };
  open_third_party_notices: { args: Record<string, never>; result: null };
  pgp_availability: { args: { sender: string; recipients: string[] }; result: PgpAvailability };
  print_document: { args: { html: string }; result: null };
  protect_pgp_key: { args: { fingerprint: string; currentPassphrase?: string | null; newPassphrase: string }; result: null };
  queue_message: { args: { draft: DraftInput; sendAfter?: string | null }; result: QueuedMessage };
  quit_app: { args: Record<string, never>; result: null };
  read_license: { args: Record<string, never>; result: LicenseTexts };
  rebuild_search_index: { args: Record<string, never>; result: null };
  record_link_visit: { args: { url: string; messageId?: string | null; subject?: string | null }; result: null };
  refresh_menu: { args: Record<string, never>; result: null };
  remember_pgp_passphrase: { args: { fingerprint: string; passphrase: string }; result: null };
  remove_account: { args: { id: string }; result: null };
  remove_queued_message: { args: { id: string }; result: null };
  rename_mailbox: { args: { mailboxId: string; newName: string }; result: null };
  render_markdown: { args: { markdown: string }; result: string };
  reset_attachment_folder: { args: Record<string, never>; result: null };
  reveal_in_folder: { args: { path: string }; result: null };
  save_all_attachments: { args: { messageId: string }; result: string[] };
  save_all_attachments_to_folder: { args: { messageId: string }; result: string[] };
  save_attachment_as: { args: { messageId: string; attachmentId: string }; result: string | null };
  save_contact_groups: { args: { groups: ContactGroupInput[] }; result: ContactGroup[] };
  save_draft: { args: { draft: DraftInput }; result: string };
  save_filters: { args: { filters: Filter[] }; result: null };
  save_labels: { args: { labels: Label[] }; result: null };
  save_messages_to_file: { args: { messageIds: string[]; suggestedName: string; format: string }; result: string | null };
  save_search: { args: { name: string; query: string; filters: SearchFiltersInput }; result: SavedSearch };
  save_signatures: { args: { accountId: string; signatures: Signature[] }; result: null };
  save_stationery: { args: { stationery: Stationery[] }; result: null };
  save_ui_preferences: { args: { preferences: UiPreferences }; result: null };
  scan_links: { args: { links: string[][] }; result: SuspiciousLink[] };
  search_contacts: { args: { query: string; limit?: number | null }; result: Contact[] };
  search_messages: { args: { query: string; filters: SearchFiltersInput; limit?: number | null; offset?: number | null; order?: SearchOrder | null }; result: SearchResults };
  send_message: { args: { draft: DraftInput; queuedMessageId?: string | null }; result: null };
  send_queued_message_now: { args: { id: string }; result: FlushSummary };
  send_queued_messages: { args: { held?: string[] | null }; result: FlushSummary };
  send_scheduled_messages: { args: { held?: string[] | null }; result: FlushSummary };
  send_test_notification: { args: Record<string, never>; result: null };
  set_attachment_folder: { args: Record<string, never>; result: string | null };
  set_auto_reply_interval: { args: { days: number }; result: null };
  set_inner_windows: { args: { windows: InnerWindow[] }; result: null };
  set_menu_locale: { args: { locale: string }; result: null };
  set_message_label: { args: { messageId: string; labelId?: string | null }; result: null };
  set_message_status: { args: { messageId: string; seen?: boolean | null; answered?: boolean | null; forwarded?: boolean | null; redirected?: boolean | null }; result: null };
  set_pgp_sha1_exception: { args: { fingerprint: string; accept: boolean }; result: null };
  set_special_folder: { args: { accountId: string; role: string; path?: string | null }; result: null };
  store_account_password: { args: { accountId: string; password: string }; result: null };
  sync_account: { args: { accountId: string }; result: NewMailSummary };
  test_connection: { args: { config: ConnectionConfigInput; side?: string | null }; result: ConnectionTestReport };
  toggle_message_flag: { args: { messageId: string; flagged: boolean }; result: null };
  train_spam: { args: { text: string; isSpam: boolean }; result: number };
  unsubscribe_from_list: { args: { messageId: string }; result: UnsubscribeOutcome };
  update_account: { args: { id: string; updates: AccountInput }; result: Account };
  update_contact: { args: { contact: ContactInput }; result: Contact };
  update_queued_message: { args: { id: string; draft: DraftInput; sendAfter?: string | null }; result: QueuedMessage };
  update_ui_preferences: { args: { changes: UiPreferencesInput }; result: null };
}

export interface Events {
  'backfill-progress': BackfillProgress;
  'compose-taken': string | null;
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
