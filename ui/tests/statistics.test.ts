import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLocale, t } from '../src/lib/i18n.svelte';
import { barHeight, dayText, mailboxPlace, periodFigures, type MailStatistics } from '../src/lib/statistics';
import { accounts } from '../src/stores/accounts.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

const day = (d: string, count: number) => ({ day: d, count });

describe('figures of a period', () => {
  it.each<[string, { day: string; count: number }[], number, number, string | null]>([
    ['a period without mail', [day('2026-12-01', 0), day('2026-12-02', 0)], 1, 0, null],
    ['the earliest of two busiest days', [day('2026-12-01', 2), day('2026-12-02', 5), day('2026-12-03', 5)], 5, 12, '2026-12-02'],
    ['no days at all', [], 1, 0, null],
  ])('%s', (_, days, largest, sum, busiest) => {
    const figures = periodFigures(days);
    expect(figures.largest).toBe(largest);
    expect(figures.sum).toBe(sum);
    expect(figures.busiest?.day ?? null).toBe(busiest);
  });

  it.each<[number, number, string]>([
    [0, 10, '2px'],
    [10, 10, '100%'],
    [5, 10, '50%'],
    [1, 100, '4%'],
  ])('a day of %i beside a largest of %i is %s high', (count, largest, height) => {
    expect(barHeight(count, largest)).toBe(height);
  });

  it.each<[string, string]>([
    ['2026-12-17', 'Dec 17'],
    ['2026-02-30', '2026-02-30'],
    ['someday', 'someday'],
  ])('writes %s as %s', (text, shown) => {
    expect(dayText(text, 'en')).toBe(shown);
  });

  it.each<[string, string | null, string]>([
    ['acc:INBOX', 'Work', 'Inbox'],
    ['acc:Archive', 'Work', 'Archive'],
    ['acc:Lists:2026', 'Work', 'Lists:2026'],
    ['acc:Projects/Sent', 'Work', 'Projects/Sent'],
    ['acc:Unlisted', 'Work', 'Unlisted'],
    ['gone:Archive', null, 'Archive'],
    ['bare:Sent', 'bare@example.test', 'Sent'],
  ])('places %s with %s', (id, account, path) => {
    const list = [
      { id: 'acc', name: 'Work', email: 'w@example.test' },
      { id: 'bare', name: '', email: 'bare@example.test' },
    ];
    const mailboxes = [
      { id: 'acc:INBOX', name: 'INBOX', path: 'INBOX', type: 'inbox' },
      { id: 'acc:Archive', name: 'Archive', path: 'Archive', type: 'archive' },
      { id: 'acc:Lists:2026', name: 'Lists:2026', path: 'Lists:2026', type: 'custom' },
      { id: 'acc:Projects/Sent', name: 'Sent', path: 'Projects/Sent', type: 'sent' },
    ];
    expect(mailboxPlace(id, list, mailboxes)).toEqual({ account, path });
  });

  it('names a special folder in the window language', async () => {
    await setLocale('de');
    try {
      expect(mailboxPlace('acc:Archive', [], [{ id: 'acc:Archive', name: 'Archive', path: 'Archive', type: 'archive' }]).path).toBe('Archiv');
    } finally {
      await setLocale('en');
    }
  });
});

describe('statistics view', () => {
  const figures = (days: number, count: number): MailStatistics => ({
    totalMessages: 12345,
    unreadMessages: 6,
    withAttachments: 2,
    totalBytes: 5 * 1024 * 1024 + 300 * 1024,
    perDay: Array.from({ length: days }, (_, i) => day(`2026-11-${String(i + 1).padStart(2, '0')}`, i === 2 ? count : 0)),
    topSenders: [
      { address: 'ann@example.test', name: 'Ann', count: 4 },
      { address: 'bo@example.test', name: '', count: 2 },
    ],
    perMailbox: [{ mailboxId: 'acc:Projects/Alpha', count: 7 }],
    errors: ['Could not read old: database is locked'],
  });

  async function open(answer: (days: number) => Promise<MailStatistics>) {
    installFakeShell({
      get_accounts: () => [{ id: 'acc', name: 'Work', email: 'w@example.test', enabled: true }],
      mail_statistics: (args) => answer(args?.days as number),
    });
    accounts.accounts = [];
    const { default: StatisticsView } = await import('../src/views/StatisticsView.svelte');
    render(StatisticsView);
  }

  it('shows the totals, the period line, one bar per day and the lists', async () => {
    await open(async (days) => figures(days, 3));
    await screen.findByText('12,345');
    expect(screen.getByText('5.3 MB')).toBeTruthy();
    expect(document.querySelector('[data-period-line]')?.textContent?.trim()).toBe('3 in the last 30 days, busiest Nov 3 with 3.');
    const bars = [...document.querySelectorAll<HTMLElement>('.bar')];
    expect(bars).toHaveLength(30);
    expect(bars[2].style.height).toBe('100%');
    expect(bars[0].style.height).toBe('2px');
    expect(bars[2].parentElement?.title).toBe('Nov 3: 3');
    expect(screen.getByText(/Ann/).textContent).toContain('Ann — ann@example.test');
    expect(screen.getByText('bo@example.test')).toBeTruthy();
    expect(document.querySelector('[data-mailbox-id="acc:Projects/Alpha"]')?.textContent).toMatch(/Work — Projects\/Alpha\s*7/);
    expect(screen.getByText('Could not read old: database is locked')).toBeTruthy();
  });

  it('a period without mail has a sum of 0, no busiest day and only flat bars', async () => {
    await open(async (days) => figures(days, 0));
    await screen.findByText('12,345');
    expect(document.querySelector('[data-period-line]')?.textContent?.trim()).toBe('0 in the last 30 days.');
    expect([...document.querySelectorAll<HTMLElement>('.bar')].every((b) => b.style.height === '2px')).toBe(true);
  });

  it('pressing 7d while a load runs loads again, and the last answer shown is the one that came last', async () => {
    const pending: ((value: MailStatistics) => void)[] = [];
    await open((days) => new Promise((resolve) => pending.push(() => resolve(figures(days, 1)))));
    await waitFor(() => expect(pending).toHaveLength(1));
    pending[0](figures(30, 1));
    await screen.findByText('12,345');
    await fireEvent.click(screen.getByRole('button', { name: t('statistics.periodDays', { count: 7 }) }));
    await fireEvent.click(screen.getByRole('button', { name: t('statistics.periodDays', { count: 90 }) }));
    expect(pending).toHaveLength(3);
    pending[2](figures(90, 1));
    pending[1](figures(7, 1));
    await waitFor(() => expect(document.querySelectorAll('.bar')).toHaveLength(7));
  });

  it('a failure says so and offers no period buttons', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await open(async () => {
      throw 'database disk image is malformed';
    });
    await screen.findByText(t('statistics.failed'));
    expect(screen.queryByRole('button', { name: t('statistics.periodDays', { count: 7 }) })).toBeNull();
    expect(logged).toHaveBeenCalledWith('Could not work out mail statistics:', 'database disk image is malformed');
  });
});
