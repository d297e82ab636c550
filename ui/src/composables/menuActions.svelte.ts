// Native menu items, as the back end hands them to this window.
import { onMount } from 'svelte';
import { errorText, invoke, listen } from '../lib/bridge';
import { DOCUMENTATION_URL } from '../lib/links';
import { accounts } from '../stores/accounts.svelte';
import { license } from '../stores/license.svelte';
import { messages } from '../stores/messages.svelte';
import { threading } from '../stores/threading.svelte';
import { welcome } from '../stores/welcome.svelte';
import { copySelection, cutSelection, pasteClipboard, selectAllInFocus } from './editActions';
import { checkMail } from './mailCheck.svelte';
import {
  compactMailboxes,
  currentAccountId,
  emptyTrash,
  openMailboxOfKind,
  parseMailboxAction,
  SHORTCUT_KINDS,
} from './mailboxActions';
import { runMessageViewAction } from './messageViewActions';
import { printSelectedMessage, saveSelectedMessages } from './printSave';
import { openCompose, openComposeWithStationery, replyWithStationery, respondToSelected } from './composeOpener.svelte';
import { redoFocused, undoFocused } from '../lib/textFieldHistory';
import { openSearch, openSettings } from './windows.svelte';
import { router } from '../lib/router.svelte';
import { queue } from '../stores/queue.svelte';
import { updateCheck } from '../stores/updateCheck.svelte';
import { runManualFilters, showMakeFilter } from './filterRuns.svelte';

const TOOL_ROUTES: Record<string, string> = {
  settings: '/settings',
  'address-book': '/contacts',
  signatures: '/signatures',
  stationery: '/stationery',
  filters: '/filters',
  labels: '/labels',
  statistics: '/statistics',
  'link-history': '/links',
};

const logged = (what: string) => (err: unknown) => console.error(what, errorText(err));

function openKindOfCurrent(kind: string): void {
  const accountId = currentAccountId(accounts);
  if (accountId) openMailboxOfKind(accounts, accountId, kind);
}

export function runMenuAction(id: string): boolean {
  const mailbox = parseMailboxAction(id);
  if (mailbox) {
    openMailboxOfKind(accounts, mailbox.accountId, mailbox.kind);
    return true;
  }
  if (id.startsWith('inner-window:')) {
    window.dispatchEvent(new CustomEvent('focus-inner-window', { detail: id.slice('inner-window:'.length) }));
    return true;
  }
  if (id.startsWith('new-with:')) {
    void openComposeWithStationery(id.slice('new-with:'.length));
    return true;
  }
  if (id.startsWith('reply-with:')) {
    void replyWithStationery(id.slice('reply-with:'.length));
    return true;
  }
  if (id in TOOL_ROUTES) {
    void openSettings(TOOL_ROUTES[id]);
    return true;
  }
  if (runMessageViewAction(id)) return true;
  switch (id) {
    case 'new-message':
      void openCompose();
      return true;
    case 'reply':
    case 'reply-all':
    case 'forward':
    case 'redirect':
      respondToSelected(id);
      return true;
    case 'undo':
      undoFocused();
      return true;
    case 'redo':
      redoFocused();
      return true;
    case 'about':
      window.dispatchEvent(new CustomEvent('show-about'));
      return true;
    case 'help-license':
      license.show();
      return true;
    case 'check-updates':
      void updateCheck.check(true);
      return true;
    case 'donate':
      messages.clearSelection();
      welcome.showFromMenu();
      return true;
    case 'search-mailboxes':
      openSearch(undefined, accounts.selectedMailboxId).catch(logged('Could not open the search:'));
      return true;
    case 'show-outbox':
      router.push('/outbox');
      return true;
    case 'send-queued':
      // the store logs a failure itself
      queue.sendAll().catch(() => {});
      return true;
    case 'print':
      void printSelectedMessage();
      return true;
    case 'save-as':
      void saveSelectedMessages();
      return true;
    case 'thread-messages':
      void threading.toggleMode();
      return true;
    case 'help-docs':
      invoke('open_link', { url: DOCUMENTATION_URL }).catch((err) =>
        console.error('Failed to open documentation:', errorText(err)),
      );
      return true;
    case 'check-mail':
      void checkMail();
      return true;
    case 'import-mbox':
      window.dispatchEvent(new CustomEvent('show-import-mailbox'));
      return true;
    case 'new-mailbox':
      window.dispatchEvent(new CustomEvent('show-new-mailbox'));
      return true;
    case 'mailbox-inbox':
    case 'mailbox-sent':
    case 'mailbox-drafts':
    case 'mailbox-trash':
      openKindOfCurrent(id.slice('mailbox-'.length));
      return true;
    case 'empty-trash':
      void emptyTrash(accounts);
      return true;
    case 'compact-mailboxes':
      void compactMailboxes(accounts);
      return true;
    case 'edit-copy':
      copySelection().catch(logged('Could not copy:'));
      return true;
    case 'edit-cut':
      cutSelection().catch(logged('Could not cut:'));
      return true;
    case 'edit-paste':
      pasteClipboard().catch(logged('Could not paste:'));
      return true;
    case 'edit-select-all':
      selectAllInFocus();
      return true;
    case 'mark-read':
      if (messages.selectedMessageId !== null) void messages.markAsRead(messages.selectedMessageId);
      return true;
    case 'mark-unread':
      if (messages.selectedMessageId !== null) void messages.markAsUnread(messages.selectedMessageId);
      return true;
    case 'toggle-flag':
      if (messages.selectedMessageId !== null) messages.toggleFlag(messages.selectedMessageId).catch(() => {});
      return true;
    case 'delete':
      messages.deleteMessages(messages.selectionForAction()).catch(() => {});
      return true;
    case 'make-filter':
      showMakeFilter();
      return true;
    case 'filter-messages':
      void runManualFilters();
      return true;
    case 'transfer-to':
      if (messages.selectionForAction().length > 0) window.dispatchEvent(new CustomEvent('show-transfer-picker'));
      return true;
    default:
      return false;
  }
}

// Ctrl or Cmd with 1 to 4 opens a mailbox kind when more than one account
// exists (with one, the menu's own accelerators send the actions).
export function handleMailboxShortcut(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
  if (accounts.accounts.length < 2) return;
  const kind = SHORTCUT_KINDS[event.key];
  if (!kind) return;
  event.preventDefault();
  openKindOfCurrent(kind);
}

export function useMenuActions(): void {
  onMount(() => {
    let stop: (() => void) | null = null;
    let unmounted = false;
    listen('menu-action', (event) => {
      if (typeof event.payload !== 'string') return;
      console.info('Menu action:', event.payload);
      if (!runMenuAction(event.payload)) console.warn('Unhandled menu action:', event.payload);
    })
      .then((unlisten) => (unmounted ? unlisten() : (stop = unlisten)))
      .catch(() => {});
    window.addEventListener('keydown', handleMailboxShortcut);
    return () => {
      unmounted = true;
      stop?.();
      window.removeEventListener('keydown', handleMailboxShortcut);
    };
  });
}

// Ctrl or Cmd with W closes the window (the back end keeps "main"), with Q
// quits; neither with Alt or Shift.
export function handleWindowKeys(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
  const key = event.key.toLowerCase();
  if (key === 'w') {
    event.preventDefault();
    invoke('close_current_window').catch(() => {});
  } else if (key === 'q') {
    event.preventDefault();
    invoke('quit_app').catch(() => {});
  }
}

export function useWindowKeys(): void {
  onMount(() => {
    window.addEventListener('keydown', handleWindowKeys);
    return () => window.removeEventListener('keydown', handleWindowKeys);
  });
}
