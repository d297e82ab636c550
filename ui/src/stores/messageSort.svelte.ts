// How message lists are sorted: one default and one sort per mailbox the
// user sorted by hand, kept in local storage and followed across windows.
import { DEFAULT_SORT, isSortField, isValidSort, type Sort, type SortField } from '../lib/messageRows';
import { onStoredChange, readStored, writeStored } from '../lib/storage';

const FIELD_KEY = 'messageSortField';
const DIRECTION_KEY = 'messageSortDirection';
const BY_MAILBOX_KEY = 'messageSortByMailbox';

export function readDefaultSort(): Sort {
  const field = readStored(FIELD_KEY);
  if (!isSortField(field)) return { ...DEFAULT_SORT };
  return { field, direction: readStored(DIRECTION_KEY) === 'asc' ? 'asc' : 'desc' };
}

export function readSortsByMailbox(): Record<string, Sort> {
  const text = readStored(BY_MAILBOX_KEY);
  if (text === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out: Record<string, Sort> = {};
  for (const [mailbox, sort] of Object.entries(parsed as Record<string, unknown>))
    if (isValidSort(sort)) out[mailbox] = { field: sort.field, direction: sort.direction };
  return out;
}

export class MessageSortStore {
  defaultSort: Sort = $state(readDefaultSort());
  byMailbox: Record<string, Sort> = $state.raw(readSortsByMailbox());
  #stop: (() => void) | null = null;

  constructor() {
    if (typeof window !== 'undefined')
      this.#stop = onStoredChange([FIELD_KEY, DIRECTION_KEY, BY_MAILBOX_KEY], (key) => {
        if (key === BY_MAILBOX_KEY) this.byMailbox = readSortsByMailbox();
        else this.defaultSort = readDefaultSort();
      });
  }

  sortFor(mailboxId: string | null | undefined): Sort {
    if (mailboxId) {
      const own = this.byMailbox[mailboxId];
      if (own) return own;
    }
    return this.defaultSort;
  }

  sortBy(mailboxId: string | null | undefined, field: SortField): Sort {
    const current = this.sortFor(mailboxId);
    const next: Sort =
      current.field === field
        ? { field, direction: current.direction === 'asc' ? 'desc' : 'asc' }
        : { field, direction: field === 'date' ? 'desc' : 'asc' };
    if (mailboxId) {
      this.byMailbox = { ...this.byMailbox, [mailboxId]: next };
      writeStored(BY_MAILBOX_KEY, JSON.stringify(this.byMailbox));
    } else {
      this.defaultSort = next;
      writeStored(FIELD_KEY, next.field);
      writeStored(DIRECTION_KEY, next.direction);
    }
    return next;
  }

  dispose(): void {
    this.#stop?.();
    this.#stop = null;
  }
}

export const messageSort = new MessageSortStore();
