// The columns of the message lists: which there are per layout, their
// limits, how stored column state is read back, and what a cell shows.
import { locale, t } from './i18n.svelte';
import type { Address, MessageHeader } from './messageRows';

export type ColumnLayout = 'modern' | 'classic';

// `heading` is a symbol shown as it is, or empty when the heading is the
// column's name; `name` is the catalog key of the name the column menu shows.
export interface ColumnDef {
  key: string;
  heading: string;
  name: string;
  width: number | null;
}

export const COLUMNS: Record<ColumnLayout, ColumnDef[]> = {
  modern: [
    { key: 'flagged', heading: '☆', name: 'messageList.colFlag', width: 24 },
    { key: 'priority', heading: '!', name: 'messageList.colPriority', width: 24 },
    { key: 'attachment', heading: '📎', name: 'messageList.colAttachment', width: 24 },
    { key: 'label', heading: '🏷', name: 'messageList.colLabel', width: 24 },
    { key: 'from', heading: '', name: 'messageList.colFrom', width: 200 },
    { key: 'subject', heading: '', name: 'messageList.colSubject', width: null },
    { key: 'date', heading: '', name: 'messageList.colDate', width: 96 },
    { key: 'size', heading: '', name: 'messageList.colSize', width: 64 },
  ],
  classic: [
    { key: 'status', heading: '•', name: 'messageList.colStatus', width: 24 },
    { key: 'flagged', heading: 'S', name: 'messageList.colFlag', width: 24 },
    { key: 'priority', heading: '!', name: 'messageList.colPriority', width: 24 },
    { key: 'attachment', heading: '📎', name: 'messageList.colAttachment', width: 24 },
    { key: 'label', heading: '🏷', name: 'messageList.colLabel', width: 24 },
    { key: 'from', heading: '', name: 'messageList.colWho', width: 200 },
    { key: 'date', heading: '', name: 'messageList.colDate', width: 128 },
    { key: 'subject', heading: '', name: 'messageList.colSubject', width: null },
    { key: 'size', heading: '', name: 'messageList.colSize', width: 64 },
  ],
};

export const LAYOUTS: ColumnLayout[] = ['modern', 'classic'];

// What a column's heading shows: its symbol, else its name; the From column
// of Sent and Drafts lists recipients and says so.
export function columnHeading(column: ColumnDef, sentLike: boolean): string {
  if (column.key === 'from' && sentLike) return t('messageList.colTo');
  return column.heading || t(column.name);
}
export const MAX_WIDTH = 800;
const NARROW = new Set(['status', 'flagged', 'priority', 'attachment', 'label']);

// The status, flag, priority, attachment and label columns: a symbol each.
export function isIconColumn(key: string): boolean {
  return NARROW.has(key);
}

export function minWidth(key: string): number {
  if (NARROW.has(key)) return 16;
  if (key === 'from' || key === 'date') return 60;
  return 40;
}

export function clampWidth(key: string, px: number): number {
  return Math.round(Math.min(MAX_WIDTH, Math.max(minWidth(key), px)));
}

export interface LayoutColumns {
  widths: Record<string, number>;
  hidden: string[];
}
export type ColumnState = Record<ColumnLayout, LayoutColumns>;

export function defaultColumnState(): ColumnState {
  return { modern: { widths: {}, hidden: [] }, classic: { widths: {}, hidden: [] } };
}

function hasColumn(layout: ColumnLayout, key: unknown): key is string {
  return typeof key === 'string' && COLUMNS[layout].some((c) => c.key === key);
}

function readWidths(layout: ColumnLayout, value: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [key, px] of Object.entries(value as Record<string, unknown>))
    if (hasColumn(layout, key) && typeof px === 'number' && Number.isFinite(px) && px > 0) out[key] = clampWidth(key, px);
  return out;
}

function readHidden(layout: ColumnLayout, value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const hidden = value.filter((key) => hasColumn(layout, key));
  const all = COLUMNS[layout].every((c) => hidden.includes(c.key));
  return all ? hidden.slice(0, -1) : hidden;
}

// Stored column state as text (`messageListColumns`), else the older
// widths-only text (`messageListColumnWidths`); both may be null.
export function parseColumnState(stored: string | null, olderWidths: string | null): ColumnState {
  const state = defaultColumnState();
  const parse = (text: string | null): unknown => {
    if (text === null) return null;
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  };
  const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
  if (stored !== null) {
    const value = parse(stored);
    if (!isObject(value)) return state;
    for (const layout of LAYOUTS) {
      const entry = value[layout];
      if (!isObject(entry)) continue;
      state[layout] = { widths: readWidths(layout, entry.widths), hidden: readHidden(layout, entry.hidden) };
    }
    return state;
  }
  const older = parse(olderWidths);
  if (isObject(older)) for (const layout of LAYOUTS) state[layout].widths = readWidths(layout, older[layout]);
  return state;
}

// ---- cells ------------------------------------------------------------------

// The From cell: the first sender (or recipient in Sent and Drafts), its
// name or else its address, and how many more there are.
export function addressCell(row: Pick<MessageHeader, 'from' | 'to'>, sentLike: boolean): string {
  const list: Address[] = (sentLike ? row.to : row.from) ?? [];
  if (list.length === 0) return t(sentLike ? 'messageList.noRecipient' : 'messageList.unknownSender');
  const first = list[0].name || list[0].email;
  return list.length > 1 ? `${first} +${list.length - 1}` : first;
}

const two = (n: number) => String(n).padStart(2, '0');

export function localTime(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

// Months between two dates by the calendar, like a person counts them.
function calendarMonths(from: Date, to: Date): number {
  let months = (to.getFullYear() - from.getFullYear()) * 12 + (to.getMonth() - from.getMonth());
  if (to.getDate() < from.getDate()) months -= 1;
  return Math.max(0, months);
}

// "3 days", "about 1 hour", … for the distance between two dates, in the
// window's language: each wording is a catalog text, one for a count of one
// and one for the others.
export function distanceWords(date: Date, now: Date): string {
  const [early, late] = date < now ? [date, now] : [now, date];
  const seconds = Math.round((late.getTime() - early.getTime()) / 1000);
  const offsetSeconds = (late.getTimezoneOffset() - early.getTimezoneOffset()) * 60;
  const minutes = Math.round((seconds - offsetSeconds) / 60);
  const plural = (n: number, one: string, many: string) =>
    n === 1 ? t(`messageList.${one}`) : t(`messageList.${many}`, { count: n.toLocaleString(locale()) });
  if (minutes < 1) return t('messageList.lessThanMinute');
  if (minutes < 2) return t('messageList.oneMinute');
  if (minutes < 45) return plural(minutes, 'oneMinute', 'minutes');
  if (minutes < 90) return t('messageList.aboutOneHour');
  if (minutes < 1440) return plural(Math.round(minutes / 60), 'aboutOneHour', 'aboutHours');
  if (minutes < 2520) return t('messageList.oneDay');
  if (minutes < 43200) return plural(Math.round(minutes / 1440), 'oneDay', 'days');
  if (minutes < 86400) return plural(Math.round(minutes / 43200), 'aboutOneMonth', 'aboutMonths');
  const months = calendarMonths(early, late);
  if (months < 12) return plural(Math.round(minutes / 43200), 'oneMonth', 'months');
  const years = Math.floor(months / 12);
  const rest = months % 12;
  if (rest < 3) return plural(years, 'aboutOneYear', 'aboutYears');
  if (rest < 9) return plural(years, 'overOneYear', 'overYears');
  return plural(years + 1, 'almostOneYear', 'almostYears');
}

// The modern list's Date cell.
export function modernDateText(value: string, now: Date = new Date()): string {
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return '';
  const date = new Date(time);
  const age = Math.floor((now.getTime() - time) / 86_400_000);
  if (age === 0) return localTime(date);
  if (age < 7) {
    const words = distanceWords(date, now);
    return t(time > now.getTime() ? 'messageList.timeAhead' : 'messageList.timeAgo', { time: words });
  }
  return date.toLocaleDateString(locale());
}

// The modern list's Date cell when the column is narrow: today's time, the
// days of the last week ("3d"), then day and month (and the year, when it is
// not this one's), as the locale writes them.
export const COMPACT_DATE_WIDTH = 64;

export function compactDateText(value: string, now: Date = new Date()): string {
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return '';
  const date = new Date(time);
  const age = Math.floor((now.getTime() - time) / 86_400_000);
  if (age <= 0) return localTime(date);
  if (age < 7) return t('messageList.daysShort', { count: age });
  const options: Intl.DateTimeFormatOptions =
    date.getFullYear() === now.getFullYear()
      ? { day: 'numeric', month: 'numeric' }
      : { day: 'numeric', month: 'numeric', year: '2-digit' };
  return date.toLocaleDateString(locale(), options);
}

// The classic list's Date cell.
export function classicDateText(value: string): string {
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return '';
  const date = new Date(time);
  return `${date.toLocaleDateString(locale())} ${localTime(date)}`;
}

// Sizes in bytes as people read them.
export function formatSize(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  const kb = bytes / 1024;
  if (kb < 1024) return `${Math.round(kb)} KB`;
  const mb = kb / 1024;
  if (mb < 1024) return `${mb.toFixed(1)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}

// The priority icon, its colour and its title; nothing for normal.
export function priorityInfo(priority: number | null | undefined): { icon: string; color: string; label: string } | null {
  switch (priority) {
    case 1:
      return { icon: '↑↑', color: '#dc2626', label: t('messageList.priorityHighest') };
    case 2:
      return { icon: '↑', color: '#ea580c', label: t('messageList.priorityHigh') };
    case 4:
      return { icon: '↓', color: '#2563eb', label: t('messageList.priorityLow') };
    case 5:
      return { icon: '↓↓', color: '#2563eb', label: t('messageList.priorityLowest') };
    default:
      return null;
  }
}

// The status icon and its title, the first that applies.
export function statusInfo(row: Pick<MessageHeader, 'seen' | 'answered' | 'forwarded' | 'redirected'>): { icon: string; label: string } {
  if (row.redirected) return { icon: '⤳', label: t('status.redirected') };
  if (row.answered) return { icon: '↩', label: t('messageList.replied') };
  if (row.forwarded) return { icon: '↪', label: t('status.forwarded') };
  if (row.seen) return { icon: '', label: '' };
  return { icon: '●', label: t('status.unread') };
}

// The marks before a subject in the modern list: the status of a read
// message, and the reply mark, which a status that already says "replied"
// does not repeat.
export function modernSubjectMarks(
  row: Pick<MessageHeader, 'seen' | 'answered' | 'forwarded' | 'redirected'>,
): { status: { icon: string; label: string } | null; replied: boolean } {
  const info = statusInfo(row);
  const status = row.seen && info.icon ? info : null;
  return { status, replied: !!row.answered && status?.icon !== '↩' };
}

// The status badge of an outbox entry: waiting, or waiting after a failure.
export function queuedStatusInfo(hasError: boolean): { icon: string; label: string } {
  return hasError ? { icon: '-', label: t('outbox.queuedError') } : { icon: 'Q', label: t('outbox.queued') };
}
