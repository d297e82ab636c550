// Which accounts are folded away and which mailboxes are open in the
// mailbox trees, kept in local storage and shared by every window.
import { onStoredChange, readStored, writeStored } from '../lib/storage';

export const EXPANDED_KEY = 'expandedMailboxes';
export const COLLAPSED_KEY = 'collapsedAccounts';

export function readStringSet(text: string | null, fallback: string[]): Set<string> {
  if (text === null) return new Set(fallback);
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return new Set();
    return new Set(value.filter((v): v is string => typeof v === 'string'));
  } catch {
    return new Set();
  }
}

export class MailboxTreeStore {
  expandedPaths = $state(readStringSet(readStored(EXPANDED_KEY), ['INBOX']));
  collapsedAccounts = $state(readStringSet(readStored(COLLAPSED_KEY), []));

  constructor() {
    if (typeof window === 'undefined') return;
    onStoredChange([EXPANDED_KEY, COLLAPSED_KEY], (key) => {
      if (key === EXPANDED_KEY) this.expandedPaths = readStringSet(readStored(EXPANDED_KEY), ['INBOX']);
      else this.collapsedAccounts = readStringSet(readStored(COLLAPSED_KEY), []);
    });
  }

  isExpanded(path: string): boolean {
    return this.expandedPaths.has(path);
  }
  toggleExpand(path: string): void {
    const next = new Set(this.expandedPaths);
    if (!next.delete(path)) next.add(path);
    this.expandedPaths = next;
    writeStored(EXPANDED_KEY, JSON.stringify([...next]));
  }
  isAccountCollapsed(accountId: string): boolean {
    return this.collapsedAccounts.has(accountId);
  }
  toggleAccount(accountId: string): void {
    const next = new Set(this.collapsedAccounts);
    if (!next.delete(accountId)) next.add(accountId);
    this.collapsedAccounts = next;
    writeStored(COLLAPSED_KEY, JSON.stringify([...next]));
  }
}

export const mailboxTree = new MailboxTreeStore();
