// Times to send a queued message: the local form a date-and-time field
// reads and writes, the ISO time the back end keeps, and how both are shown.
import { locale } from './i18n.svelte';
import type { FlushSummary } from '../generated/ipc';

const two = (n: number) => String(n).padStart(2, '0');
export const LOCAL_INPUT_FORM = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/;

function readTime(value: string | null | undefined): Date | null {
  if (typeof value !== 'string' || value.trim() === '') return null;
  const date = new Date(value.trim());
  return Number.isNaN(date.getTime()) ? null : date;
}

export function localInputOf(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${two(date.getMonth() + 1)}-${two(date.getDate())}T${two(date.getHours())}:${two(date.getMinutes())}`;
}

// An ISO or RFC 3339 time in the local input form; empty when it does not read.
export function toLocalInputValue(value: string | null | undefined): string {
  const date = readTime(value);
  return date ? localInputOf(date) : '';
}

// A typed time (the local input form is local time) as an ISO UTC time.
export function toIsoTime(text: string | null | undefined): string | undefined {
  if (typeof text !== 'string') return undefined;
  const trimmed = text.trim();
  if (trimmed === '') return undefined;
  const local = LOCAL_INPUT_FORM.exec(trimmed);
  const date = local
    ? new Date(Number(local[1]), Number(local[2]) - 1, Number(local[3]), Number(local[4]), Number(local[5]))
    : new Date(trimmed);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}

export function isSendTimeDue(value: string | null | undefined, now: Date = new Date()): boolean {
  const date = readTime(value);
  return date === null || date.getTime() <= now.getTime();
}

export function describeSendTime(value: string | null | undefined): string | undefined {
  const date = readTime(value);
  return date ? date.toLocaleString(locale(), { dateStyle: 'medium', timeStyle: 'short' }) : undefined;
}

// What the three send commands answer.
export type SendResult = FlushSummary;

type Lookup = (key: string, values?: Record<string, unknown>) => string;

// The Outbox view's line after "Send Queued Messages".
export function sendResultText(result: SendResult, t: Lookup): string {
  const waiting = result.waiting > 0 ? ` ${t(result.waiting === 1 ? 'outbox.waitingOne' : 'outbox.waitingMany', { count: result.waiting })}` : '';
  if (result.failed > 0) return t('outbox.sentSomeFailed', { sent: result.sent, failed: result.failed }) + waiting;
  if (result.sent === 0) return t('outbox.nothingReady') + waiting;
  return t(result.sent === 1 ? 'outbox.sentOne' : 'outbox.sentMany', { count: result.sent }) + waiting;
}

// The time the send-later dialog proposes: an hour from now, then on to the
// next half or full hour.
export function proposedSendTime(now: Date = new Date()): Date {
  const at = new Date(now.getTime() + 3_600_000);
  at.setSeconds(0, 0);
  if (at.getMinutes() < 30) at.setMinutes(30);
  else at.setMinutes(60);
  return at;
}

// Why a typed send time cannot be used (a catalog key), or null when it can
// (an empty text is no time and can be used).
export function sendTimeProblem(text: string, now: Date = new Date()): string | null {
  if (text.trim() === '') return null;
  const iso = toIsoTime(text);
  if (iso === undefined) return 'compose.notATime';
  return new Date(iso).getTime() > now.getTime() ? null : 'compose.timePassed';
}
