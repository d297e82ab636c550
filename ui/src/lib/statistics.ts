// What the statistics view works out from the back end's `mail_statistics`
// record: the period's figures, day names and where a mailbox lives.
import type { DayCount } from '../generated/ipc';
import { accountOfMailboxId, mailboxLabel, type Mailbox } from './mailboxes';

export type { DayCount, MailStatistics, SenderCount } from '../generated/ipc';

export const PERIODS = [7, 30, 90, 365] as const;

export interface PeriodFigures {
  // The largest daily count, at least 1, so that bars can be scaled by it.
  largest: number;
  sum: number;
  // The first day with the largest count, or null when no day has mail.
  busiest: DayCount | null;
}

export function periodFigures(days: readonly DayCount[]): PeriodFigures {
  let largest = 0;
  let sum = 0;
  let busiest: DayCount | null = null;
  for (const day of days) {
    sum += day.count;
    if (day.count > largest) {
      largest = day.count;
      busiest = day;
    }
  }
  return { largest: Math.max(1, largest), sum, busiest };
}

// A bar's height: a share of the largest count, never under 4 %; a day
// without mail is a 2-pixel line.
export function barHeight(count: number, largest: number): string {
  if (count <= 0) return '2px';
  return `${Math.max(4, (count / largest) * 100)}%`;
}

// "2026-12-17" as the locale's short month and the day; anything else as it came.
export function dayText(day: string, locale: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!match) return day;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  if (Number.isNaN(date.getTime()) || date.getDate() !== Number(match[3])) return day;
  return date.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

// A mailbox as "account — path"; the path alone when the account is unknown.
// A top-level special folder the window knows is named as the mailbox tree
// names it (in the window's language), a deeper one by its whole path.
export function mailboxPlace(
  mailboxId: string,
  accounts: readonly { id: string; name?: string; email?: string }[],
  mailboxes: readonly Pick<Mailbox, 'id' | 'name' | 'path' | 'type'>[] = [],
): { account: string | null; path: string } {
  const accountId = accountOfMailboxId(mailboxId);
  const path = mailboxId.length > accountId.length ? mailboxId.slice(accountId.length + 1) : mailboxId;
  const known = mailboxes.find((m) => m.id === mailboxId);
  const shown = known && known.path === known.name ? mailboxLabel(known) : path;
  const account = accounts.find((a) => a.id === accountId);
  if (!account) return { account: null, path: shown };
  return { account: account.name || account.email || accountId, path: shown };
}
