// Which columns the message lists show and how wide they are, per layout,
// kept in local storage and followed across windows.
import {
  clampWidth,
  COLUMNS,
  COMPACT_DATE_WIDTH,
  isIconColumn,
  minWidth,
  parseColumnState,
  type ColumnDef,
  type ColumnLayout,
  type ColumnState,
} from '../lib/messageColumns';
import { onStoredChange, readStored, writeStored } from '../lib/storage';

const KEY = 'messageListColumns';
const OLDER_KEY = 'messageListColumnWidths';
export const FLEXIBLE_MIN_PX = 80;
// In a narrow list the flexible column may give up more, and the symbol
// columns are drawn slimmer, so that Date stays in view beside From and
// Subject (a list of about 300 px at 800×600).
export const NARROW_FLEXIBLE_MIN_PX = 48;
export const NARROW_ICON_WIDTH = 20;
// The classic list keeps its date with the time and its size when narrow
// (its default mailbox window is 500 px wide): as wide as their longest
// texts in bold in every language, "31.12.2026 23:59" and "1023 KB".
export const CLASSIC_NARROW_DATE_WIDTH = 116;
export const CLASSIC_NARROW_SIZE_WIDTH = 56;

function readState(): ColumnState {
  return parseColumnState(readStored(KEY), readStored(OLDER_KEY));
}

export class MessageColumnsStore {
  state: ColumnState = $state(readState());
  #stop: (() => void) | null = null;

  constructor() {
    if (typeof window !== 'undefined') this.#stop = onStoredChange([KEY], () => (this.state = readState()));
  }

  isVisible(layout: ColumnLayout, key: string): boolean {
    return !this.state[layout].hidden.includes(key);
  }

  visibleColumns(layout: ColumnLayout): ColumnDef[] {
    return COLUMNS[layout].filter((c) => this.isVisible(layout, c.key));
  }

  flexibleKey(layout: ColumnLayout): string | null {
    if (this.isVisible(layout, 'subject')) return 'subject';
    return this.visibleColumns(layout).at(-1)?.key ?? null;
  }

  toggleColumn(layout: ColumnLayout, key: string): void {
    if (!COLUMNS[layout].some((c) => c.key === key)) return;
    const hidden = this.state[layout].hidden;
    if (hidden.includes(key)) {
      this.state[layout].hidden = hidden.filter((k) => k !== key);
    } else {
      if (this.visibleColumns(layout).length <= 1) return;
      this.state[layout].hidden = [...hidden, key];
    }
    this.persist();
  }

  widthFor(layout: ColumnLayout, key: string): number {
    const stored = this.state[layout].widths[key];
    if (typeof stored === 'number') return stored;
    return COLUMNS[layout].find((c) => c.key === key)?.width ?? 100;
  }

  setWidth(layout: ColumnLayout, key: string, px: number): void {
    if (key === this.flexibleKey(layout) || !Number.isFinite(px)) return;
    this.state[layout].widths[key] = clampWidth(key, px);
  }

  reset(layout: ColumnLayout): void {
    this.state[layout] = { widths: {}, hidden: [] };
    this.persist();
  }

  // The flexible column fills what the others leave, and keeps enough room
  // to be read; when a narrow pane cannot hold every fixed width, the From
  // column gives way (down to its minimum) rather than the row overflowing.
  // With Subject flexible, From and Subject share the width the fixed columns
  // leave, Subject twice From's part, From never past its own width; in a
  // narrow list the Date column takes its compact width unless one was set.
  styleFor(layout: ColumnLayout, key: string, narrow = false): string {
    const flexible = this.flexibleKey(layout);
    if (key === flexible) return `flex: 2 1 0%; min-width: ${narrow ? NARROW_FLEXIBLE_MIN_PX : FLEXIBLE_MIN_PX}px;`;
    let px = this.widthFor(layout, key);
    const own = this.state[layout].widths[key] !== undefined;
    if (narrow && key === 'date' && !own) px = layout === 'classic' ? CLASSIC_NARROW_DATE_WIDTH : COMPACT_DATE_WIDTH;
    if (narrow && key === 'size' && !own && layout === 'classic') px = CLASSIC_NARROW_SIZE_WIDTH;
    if (narrow && isIconColumn(key) && !own) px = NARROW_ICON_WIDTH;
    if (key === 'from' && flexible === 'subject')
      return `flex: 1 1 0%; max-width: ${px}px; min-width: ${minWidth(key)}px;`;
    if (key === 'from') return `flex: 0 1 ${px}px; width: ${px}px; min-width: ${minWidth(key)}px;`;
    return `flex: 0 0 ${px}px; width: ${px}px; min-width: 0;`;
  }

  // Whether the Date column shows its compact text.
  compactDate(layout: ColumnLayout, narrow: boolean): boolean {
    return this.widthFor(layout, 'date') < 90 || (narrow && this.state[layout].widths.date === undefined);
  }

  persist(): void {
    writeStored(KEY, JSON.stringify(this.state));
  }

  dispose(): void {
    this.#stop?.();
    this.#stop = null;
  }
}

export const messageColumns = new MessageColumnsStore();
