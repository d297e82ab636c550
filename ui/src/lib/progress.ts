// The text of a download progress row.
import { t } from './i18n.svelte';

interface Entry {
  accountId: string;
  mailbox: string;
  done: number;
  total: number;
  phase?: string;
  failure?: string;
}
interface AccountLike {
  id: string;
  name?: string;
  email?: string;
}

export interface ProgressRow {
  key: string;
  location: string;
  phase: string;
  counts: string;
  percent: number | null;
  failure: string | null;
  tooltip: string;
}

export function progressLocation(entry: Pick<Entry, 'accountId' | 'mailbox'>, accounts: readonly AccountLike[]): string {
  const pieces = entry.mailbox.split(/[/.]/).filter((p) => p !== '');
  const where = pieces.length > 0 ? pieces.join('/') : entry.mailbox;
  const account = accounts.find((a) => a.id === entry.accountId);
  const name = account ? (account.name?.trim() ? account.name : (account.email ?? '')) : '';
  return name.trim() ? `[${name}] > ${where}` : where;
}

export function progressRow(entry: Entry, accounts: readonly AccountLike[], backfill: boolean, locale?: string): ProgressRow {
  const location = progressLocation(entry, accounts);
  const number = (n: number) => n.toLocaleString(locale);
  const percent = entry.total > 0 ? Math.min(100, Math.max(0, (entry.done / entry.total) * 100)) : null;
  const failure = entry.failure ?? null;
  return {
    key: `${backfill ? 'b' : 's'}:${entry.accountId}`,
    location,
    phase: t(backfill ? 'status.phaseBodies' : entry.phase === 'messages' ? 'status.phaseMessages' : 'status.phaseHeaders'),
    counts: entry.total > 0 ? `${number(entry.done)} / ${number(entry.total)}` : number(entry.done),
    percent,
    failure,
    tooltip: failure ?? t('status.downloading', { what: location }),
  };
}
