// The context menu of a mailbox row.
import { t } from '../lib/i18n.svelte';
import { isInboxPath, type Mailbox } from '../lib/mailboxes';

export interface MenuEntry {
  id: string;
  label?: string;
  disabled?: boolean;
  // Why the entry is off, shown as its tooltip.
  title?: string;
  separator?: boolean;
}

// Marks a whole mailbox read; the messages store provides it.
export const markMailboxReadHook: { run: ((mailboxId: string) => Promise<unknown>) | null } = { run: null };

export function mailboxMenuItems(mailbox: Mailbox, busy: boolean, canMarkRead: boolean): MenuEntry[] {
  const inbox = isInboxPath(mailbox.path);
  const busyReason = busy ? t('disabledReasons.busy') : undefined;
  const markReason =
    busyReason ??
    (!canMarkRead ? t('toolbar.unavailable') : mailbox.unreadMessages <= 0 ? t('disabledReasons.nothingUnread') : undefined);
  const fixedReason = busyReason ?? (inbox ? t('disabledReasons.inboxFixed') : undefined);
  return [
    { id: 'mark-all-read', label: t('mailboxMenu.markAllRead'), disabled: markReason !== undefined, title: markReason },
    { id: 'mailbox-ops-separator', separator: true },
    { id: 'new-mailbox', label: t('mailboxMenu.newMailbox') },
    { id: 'rename-mailbox', label: t('mailboxMenu.renameMailbox'), disabled: fixedReason !== undefined, title: fixedReason },
    { id: 'delete-mailbox', label: t('mailboxMenu.deleteMailbox'), disabled: fixedReason !== undefined, title: fixedReason },
  ];
}

export function useMailboxMenu() {
  let visible = $state(false);
  let position = $state({ x: 0, y: 0 });
  let target: Mailbox | null = $state(null);
  let busy = $state(false);
  const items = $derived(target ? mailboxMenuItems(target, busy, markMailboxReadHook.run !== null) : []);

  function open(mailbox: Mailbox, event: MouseEvent) {
    event.preventDefault();
    target = mailbox;
    position = { x: event.clientX, y: event.clientY };
    visible = true;
  }
  function close() {
    visible = false;
  }
  async function select(id: string) {
    const mailbox = target;
    close();
    if (!mailbox) return;
    const item = items.find((i) => i.id === id);
    if (!item || item.disabled) return;
    switch (id) {
      case 'mark-all-read':
        if (!markMailboxReadHook.run) return;
        busy = true;
        try {
          await markMailboxReadHook.run(mailbox.id);
        } catch {
          // the counts stay as they were
        } finally {
          busy = false;
        }
        return;
      case 'new-mailbox':
        window.dispatchEvent(new CustomEvent('show-new-mailbox', { detail: { accountId: mailbox.accountId } }));
        return;
      case 'rename-mailbox':
        window.dispatchEvent(new CustomEvent('show-rename-mailbox', { detail: mailbox }));
        return;
      case 'delete-mailbox':
        window.dispatchEvent(new CustomEvent('show-delete-mailbox', { detail: mailbox }));
        return;
    }
  }

  return {
    get visible() {
      return visible;
    },
    get position() {
      return position;
    },
    get items() {
      return items;
    },
    open,
    close,
    select,
  };
}
