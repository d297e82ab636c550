// The modern layout's three column widths, as percentages that add to 100.
import { mailboxLabel } from './mailboxes';

export interface PaneSizes {
  sidebar: number;
  messageList: number;
  messageView: number;
}

export const DEFAULT_SIZES: PaneSizes = { sidebar: 20, messageList: 35, messageView: 45 };
export const SMALLEST_STORED = 5;
export const MIN_WHILE_DRAGGING: PaneSizes = { sidebar: 3, messageList: 5, messageView: 5 };

function usable(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 && value >= SMALLEST_STORED ? value : null;
}

const round2 = (n: number) => Math.round(n * 100) / 100;

export function normalizePaneSizes(stored: Record<string, unknown> | null | undefined): PaneSizes {
  const source = stored ?? {};
  const sidebar = usable(source.sidebar);
  const messageList = usable(source.messageList);
  let messageView = usable(source.messageView);
  if (messageView === null && sidebar !== null && messageList !== null) {
    const rest = 100 - sidebar - messageList;
    if (rest >= SMALLEST_STORED) messageView = rest;
  }
  const filled = {
    sidebar: sidebar ?? DEFAULT_SIZES.sidebar,
    messageList: messageList ?? DEFAULT_SIZES.messageList,
    messageView: messageView ?? DEFAULT_SIZES.messageView,
  };
  const sum = filled.sidebar + filled.messageList + filled.messageView;
  if (sum <= 0) return { ...DEFAULT_SIZES };
  const scale = 100 / sum;
  const s = round2(filled.sidebar * scale);
  const l = round2(filled.messageList * scale);
  return { sidebar: s, messageList: l, messageView: round2(100 - s - l) };
}

// The title of the main window's one pane in the native Window menu.
export function mainPaneTitle(
  mailbox: { name: string; type?: string; accountId: string } | null,
  accounts: readonly { id: string; name: string }[],
): string {
  if (!mailbox) return 'Larkwhistle';
  const name = mailboxLabel({ name: mailbox.name, type: mailbox.type ?? 'custom' });
  const account = accounts.find((a) => a.id === mailbox.accountId);
  return account ? `[${account.name}] > ${name}` : name;
}
