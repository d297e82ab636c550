// The search window's pure parts: the operators a query may carry, the
// filter record sent with it, the stored sort, the hand-over from another
// window, the mailbox choice and the labels of the date range.

import type { SearchFiltersInput } from '../generated/ipc';

export const SEARCH_SORT_KEY = 'searchSort';

export const SEARCH_FIELDS = ['from', 'to', 'cc', 'subject', 'body', 'attachments'] as const;
export type SearchField = (typeof SEARCH_FIELDS)[number];

// The restrictions `search_messages` takes beside the free text; keys not
// asked for are absent.
export type SearchFilters = SearchFiltersInput;

export interface ParsedQuery {
  text: string;
  filters: SearchFilters;
  // Operators taken out of the text without restricting anything, as
  // typed: the search is wider than what was asked for, and the view says so.
  leftOut: string[];
}

// Takes the first match of `pattern` (any case) out of `text`; returns the
// match and the rest, trimmed, or null when there is none.
function takeOut(text: string, pattern: RegExp): { match: RegExpExecArray; rest: string } | null {
  const match = pattern.exec(text);
  if (!match) return null;
  const rest = (text.slice(0, match.index) + text.slice(match.index + match[0].length)).trim();
  return { match, rest };
}

// What is left of the operators once the known ones are out: a field named
// with nothing after it, and has:, is: and date: with values that are none
// of ours (or a second time). Left in the text, the index would read them
// as fields it does not have and match nothing.
const LEFTOVER = /(?<=^|\s)(?:(?:from|to|subject):(?=\s|$)|(?:has|is|date):\S*)/gi;

// Operators are taken out one at a time, each once (its first occurrence),
// in a fixed order; what is left is the free text.
export function parseQuery(input: string): ParsedQuery {
  let text = input.trim();
  const filters: SearchFilters = {};
  const leftOut: string[] = [];
  const from = takeOut(text, /from:(\S+)/i);
  if (from) {
    filters.from = from.match[1];
    text = from.rest;
  }
  const to = takeOut(text, /to:(\S+)/i);
  if (to) {
    filters.to = to.match[1];
    text = to.rest;
  }
  const subject = takeOut(text, /subject:(?:"([^"]*)"|(\S+))/i);
  if (subject) {
    filters.subject = subject.match[1] ?? subject.match[2];
    text = subject.rest;
  }
  const attachment = takeOut(text, /has:attachment/i);
  if (attachment) {
    filters.hasAttachment = true;
    text = attachment.rest;
  }
  const encrypted = takeOut(text, /is:encrypted/i);
  if (encrypted) {
    filters.isEncrypted = true;
    text = encrypted.rest;
  }
  const signed = takeOut(text, /is:signed/i);
  if (signed) {
    filters.isSigned = true;
    text = signed.rest;
  }
  const date = takeOut(text, /date:(\d{4}-\d{2}-\d{2})\.\.(\d{4}-\d{2}-\d{2})/i);
  if (date) {
    // Shaped like dates but no days of the calendar (February 30th): the
    // index would quietly search every date.
    if (parseDay(date.match[1]) && parseDay(date.match[2])) {
      filters.dateFrom = date.match[1];
      filters.dateTo = date.match[2];
    } else {
      leftOut.push(date.match[0]);
    }
    text = date.rest;
  }
  const applied = new Set(
    [attachment, encrypted, signed].flatMap((taken) => (taken ? [taken.match[0].toLowerCase()] : [])),
  );
  const leftover = text.match(LEFTOVER);
  if (leftover) {
    for (const clause of leftover) if (!applied.has(clause.toLowerCase())) leftOut.push(clause);
    text = text.replace(LEFTOVER, '').replace(/\s+/g, ' ').trim();
  }
  return { text, filters, leftOut };
}

export interface DateRange {
  from: string;
  to: string;
}

export interface SearchRequestInput {
  input: string;
  range: DateRange;
  scope: '' | SearchField;
  withinResults: boolean;
  resultIds: readonly string[];
  chosenMailboxes: ReadonlySet<string>;
  knownMailboxes: readonly string[];
}

// What a search from the view sends: the free text and the filters made of
// the operators, the date range (unless the text gave dates), the field
// scope and either the present results or the chosen mailboxes. Null when
// there is nothing to search for.
export function searchRequest(
  o: SearchRequestInput,
): { query: string; filters: SearchFilters; leftOut: string[] } | null {
  if (o.input.trim() === '' && o.range.from === '' && o.range.to === '') return null;
  const parsed = parseQuery(o.input);
  const filters: SearchFilters = { ...parsed.filters };
  if (filters.dateFrom === undefined && filters.dateTo === undefined) {
    if (o.range.from !== '') filters.dateFrom = o.range.from;
    if (o.range.to !== '') filters.dateTo = o.range.to;
  }
  if (o.scope !== '') filters.fields = [o.scope];
  if (o.withinResults && o.resultIds.length > 0) {
    filters.messageIds = [...o.resultIds];
  } else {
    const chosen = o.knownMailboxes.filter((id) => o.chosenMailboxes.has(id));
    if (chosen.length > 0 && chosen.length < o.knownMailboxes.length) filters.mailboxIds = chosen;
  }
  return { query: parsed.text, filters, leftOut: parsed.leftOut };
}

export function isEmptyFilters(filters: SearchFilters): boolean {
  return Object.keys(filters).length === 0;
}

// ---- sort -----------------------------------------------------------------

export const SEARCH_SORT_FIELDS = ['relevance', 'date', 'from', 'subject', 'size', 'attachment'] as const;
export type SearchSortField = (typeof SEARCH_SORT_FIELDS)[number];
export interface SearchSort {
  field: SearchSortField;
  direction: 'asc' | 'desc';
}
export const DEFAULT_SEARCH_SORT: SearchSort = { field: 'relevance', direction: 'desc' };

export function isSearchSortField(value: unknown): value is SearchSortField {
  return typeof value === 'string' && (SEARCH_SORT_FIELDS as readonly string[]).includes(value);
}

export function readSearchSort(stored: string | null): SearchSort {
  if (stored === null) return { ...DEFAULT_SEARCH_SORT };
  try {
    const value: unknown = JSON.parse(stored);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return { ...DEFAULT_SEARCH_SORT };
    const { field, direction } = value as Record<string, unknown>;
    if (!isSearchSortField(field)) return { ...DEFAULT_SEARCH_SORT };
    return { field, direction: direction === 'asc' ? 'asc' : 'desc' };
  } catch {
    return { ...DEFAULT_SEARCH_SORT };
  }
}

// The same field flips the direction; a new one starts where people expect
// it to: names and subjects from A, everything else from the top.
export function nextSearchSort(current: SearchSort, field: SearchSortField): SearchSort {
  if (current.field === field) return { field, direction: current.direction === 'asc' ? 'desc' : 'asc' };
  return { field, direction: field === 'from' || field === 'subject' ? 'asc' : 'desc' };
}

// ---- pages -----------------------------------------------------------------

// The hits asked for at a time as the list scrolls: a few screens of rows.
export const SEARCH_PAGE_SIZE = 100;
// A sort the index cannot give is made here, over at most this many of the
// best matches; "search within these results" narrows to as many.
export const SORTED_AT_MOST = 1000;

export type SearchOrder = 'relevance' | 'newest' | 'oldest';

// The order in which the index gives the hits of a sort, page by page; null
// for a sort made here over the best SORTED_AT_MOST hits.
export function indexOrder(sort: SearchSort): SearchOrder | null {
  if (sort.field === 'relevance') return sort.direction === 'desc' ? 'relevance' : null;
  if (sort.field === 'date') return sort.direction === 'desc' ? 'newest' : 'oldest';
  return null;
}

// ---- hand-over from another window ------------------------------------------

export interface SearchLaunch {
  query: string;
  mailboxId: string | null;
  at: number;
}

export function readSearchLaunch(stored: string | null): SearchLaunch | null {
  if (stored === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  return {
    query: typeof record.query === 'string' ? record.query : '',
    mailboxId: typeof record.mailboxId === 'string' ? record.mailboxId : null,
    at: typeof record.at === 'number' ? record.at : 0,
  };
}

// ---- mailbox choice ----------------------------------------------------------

// The choice after the known mailboxes changed: a choice of none or of every
// mailbox known before follows the new list whole; a partial one stays.
export function followMailboxes(
  chosen: ReadonlySet<string>,
  previouslyKnown: readonly string[],
  known: readonly string[],
): Set<string> {
  const wasAll = previouslyKnown.length > 0 && previouslyKnown.every((id) => chosen.has(id));
  if (known.length > 0 && (chosen.size === 0 || wasAll)) return new Set(known);
  return new Set([...chosen].filter((id) => known.includes(id)));
}

// ---- dates --------------------------------------------------------------------

export interface Day {
  year: number;
  month: number; // 0 = January
  day: number;
}

const two = (n: number) => String(n).padStart(2, '0');

export function dayText(day: Day): string {
  return `${String(day.year).padStart(4, '0')}-${two(day.month + 1)}-${two(day.day)}`;
}

export function parseDay(text: string): Day | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const day = { year: Number(match[1]), month: Number(match[2]) - 1, day: Number(match[3]) };
  const date = new Date(day.year, day.month, day.day);
  if (date.getFullYear() !== day.year || date.getMonth() !== day.month || date.getDate() !== day.day) return null;
  return day;
}

export function today(now: Date = new Date()): Day {
  return { year: now.getFullYear(), month: now.getMonth(), day: now.getDate() };
}

// A picked day against the range being made: the first pick starts it, the
// second ends it, the two in order.
export function pickIntoRange(range: DateRange, picked: Day, waitingForEnd: boolean): { range: DateRange; done: boolean } {
  const text = dayText(picked);
  if (!waitingForEnd || range.from === '') return { range: { from: text, to: '' }, done: false };
  const [from, to] = range.from <= text ? [range.from, text] : [text, range.from];
  return { range: { from, to }, done: true };
}

export function dayMark(range: DateRange, day: Day): '' | 'selected' | 'in-range' {
  const text = dayText(day);
  if (text === range.from || text === range.to) return 'selected';
  if (range.from !== '' && range.to !== '' && text > range.from && text < range.to) return 'in-range';
  return '';
}

type Lookup = (key: string, values?: Record<string, unknown>) => string;

// The range picker's button label, dates as day, short month and year in
// the window's language.
export function rangeLabel(range: DateRange, t: Lookup, locale: string): string {
  const show = (text: string) => {
    const day = parseDay(text);
    if (!day) return text;
    return new Date(day.year, day.month, day.day).toLocaleDateString(locale, {
      day: 'numeric',
      month: 'short',
      year: 'numeric',
    });
  };
  if (range.from !== '' && range.to !== '') {
    if (range.from === range.to) return show(range.from);
    return t('search.dateRange', { from: show(range.from), to: show(range.to) });
  }
  if (range.from !== '') return t('search.dateFrom', { date: show(range.from) });
  if (range.to !== '') return t('search.dateUntil', { date: show(range.to) });
  return t('search.anyDate');
}

// The footer of the mailbox choice.
export function mailboxChoiceText(chosen: number, known: number, t: Lookup): string {
  if (chosen === 0 || chosen >= known) return t('search.allMailboxes');
  if (chosen === 1) return t('search.oneMailbox');
  return t('search.someMailboxes', { count: chosen });
}
