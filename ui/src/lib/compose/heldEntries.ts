// Outbox entries open in a composer: every window shares the list through
// local storage, and the passes of the main window leave those entries for
// the composer to send, change or give back. A composer renews its mark
// while it is open, so a window that went away without a word (a crash)
// holds nothing for long.

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const HELD_ENTRIES_KEY = 'outboxEntriesInComposer';
export const HOLD_RENEW_MS = 20_000;
export const HOLD_LIFETIME_MS = 60_000;

function read(storage: StorageLike): Record<string, number> {
  try {
    const value: unknown = JSON.parse(storage.getItem(HELD_ENTRIES_KEY) ?? '{}');
    if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
    const out: Record<string, number> = {};
    for (const [id, at] of Object.entries(value)) if (typeof at === 'number' && Number.isFinite(at)) out[id] = at;
    return out;
  } catch {
    return {};
  }
}

function write(storage: StorageLike, marks: Record<string, number>): void {
  try {
    if (Object.keys(marks).length === 0) storage.removeItem(HELD_ENTRIES_KEY);
    else storage.setItem(HELD_ENTRIES_KEY, JSON.stringify(marks));
  } catch {
    // a mark that cannot be written holds nothing
  }
}

export function holdEntry(storage: StorageLike, id: string, now: number): void {
  const marks = read(storage);
  for (const [other, at] of Object.entries(marks)) if (now - at > HOLD_LIFETIME_MS) delete marks[other];
  marks[id] = now;
  write(storage, marks);
}

export function releaseEntry(storage: StorageLike, id: string): void {
  const marks = read(storage);
  if (!(id in marks)) return;
  delete marks[id];
  write(storage, marks);
}

// The ids a pass leaves alone now.
export function heldEntries(storage: StorageLike, now: number): string[] {
  return Object.entries(read(storage))
    .filter(([, at]) => now - at <= HOLD_LIFETIME_MS && at <= now + HOLD_LIFETIME_MS)
    .map(([id]) => id);
}
