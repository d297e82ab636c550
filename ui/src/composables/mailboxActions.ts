// Menu actions on mailboxes: opening a mailbox of a kind, emptying the
// Trash, compacting an account's mailboxes.
import { t } from '../lib/i18n.svelte';
import { errorText, invoke } from '../lib/bridge';
import type { AccountsStore } from '../stores/accounts.svelte';
import { formatSize } from '../lib/messageColumns';
import type { CompactReport } from '../generated/ipc';

export const SHORTCUT_KINDS: Record<string, string> = { '1': 'inbox', '2': 'sent', '3': 'drafts', '4': 'trash' };
export const MAILBOX_KINDS = ['inbox', 'sent', 'drafts', 'trash'];

// "mailbox:<account id>:<kind>": the account id is everything between the
// prefix and the last colon and must not be empty.
export function parseMailboxAction(id: string): { accountId: string; kind: string } | null {
  if (!id.startsWith('mailbox:')) return null;
  const rest = id.slice('mailbox:'.length);
  const colon = rest.lastIndexOf(':');
  if (colon <= 0) return null;
  const kind = rest.slice(colon + 1);
  if (!MAILBOX_KINDS.includes(kind)) return null;
  return { accountId: rest.slice(0, colon), kind };
}

export function openMailboxOfKind(store: AccountsStore, accountId: string, kind: string): boolean {
  const mailbox = store.mailboxes.find((m) => m.accountId === accountId && m.type === kind);
  if (!mailbox) return false;
  store.selectMailbox(mailbox.id);
  window.dispatchEvent(new CustomEvent('classic-open-mailbox', { detail: mailbox.id }));
  return true;
}

export function currentAccountId(store: AccountsStore): string | null {
  return store.selectedAccountId ?? store.accounts[0]?.id ?? null;
}

// Sizes are written one way everywhere: the lists' columns, the attachment
// bar and the compaction report.
export { formatSize };

export type { CompactReport };

export function compactionText(r: CompactReport): string {
  // One text for a count of one, another for the rest.
  const counted = (n: number, one: string, many: string) => (n === 1 ? t(one) : t(many, { count: n }));
  const parts = [counted(r.mailboxesCompacted, 'dialogs.compactedOne', 'dialogs.compactedMailboxes')];
  if (r.staleMessagesRemoved > 0)
    parts.push(counted(r.staleMessagesRemoved, 'dialogs.clearedStaleOne', 'dialogs.clearedStale'));
  if (r.attachmentsRechecked > 0)
    parts.push(counted(r.attachmentsRechecked, 'dialogs.recheckedAttachmentsOne', 'dialogs.recheckedAttachments'));
  parts.push(
    r.bytesReclaimed > 0 ? t('dialogs.reclaimed', { total: formatSize(r.bytesReclaimed) }) : t('dialogs.nothingReclaimed'),
  );
  return parts.join(' ');
}

export async function emptyTrash(store: AccountsStore): Promise<void> {
  const accountId = currentAccountId(store);
  if (!accountId) return;
  const account = store.accounts.find((a) => a.id === accountId);
  const label = account?.name || account?.email || t('dialogs.thisAccount');
  if (!window.confirm(t('dialogs.emptyTrashConfirm', { name: label }))) return;
  try {
    const result = await invoke('empty_trash', { accountId });
    store.bumpSyncCounter();
    await store.loadMailboxes(accountId);
    console.log(`Emptied Trash: ${result?.removed ?? 0} messages removed`);
  } catch (err) {
    console.error('Failed to empty Trash:', errorText(err));
    window.alert(t('dialogs.emptyTrashFailed', { error: errorText(err) }));
  }
}

export async function compactMailboxes(store: AccountsStore): Promise<void> {
  const accountId = currentAccountId(store);
  if (!accountId) return;
  if (!window.confirm(t('dialogs.compactConfirm'))) return;
  try {
    const report = await invoke('compact_mailboxes', { accountId });
    window.alert(compactionText(report));
    store.bumpSyncCounter();
    await store.loadMailboxes(accountId);
  } catch (err) {
    console.error('Failed to compact mailboxes:', errorText(err));
    window.alert(t('dialogs.compactFailed', { error: errorText(err) }));
  }
}
