import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { scheduledSending } from '../src/composables/scheduledSending.svelte';
import { setLocale, t } from '../src/lib/i18n.svelte';
import { firstWeekday, monthGrid } from '../src/lib/calendar';
import MonthCalendar from '../src/components/dates/MonthCalendar.svelte';
import DateTimePicker from '../src/components/dates/DateTimePicker.svelte';
import { isSendTimeDue, proposedSendTime, sendResultText, sendTimeProblem, toIsoTime, toLocalInputValue } from '../src/lib/schedule';
import { pushPendingCompose } from '../src/lib/compose/drafts';
import { QueueStore, type QueuedMessage } from '../src/stores/queue.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

function entry(id: string, fields: Partial<QueuedMessage> = {}, subject = `Subject ${id}`): QueuedMessage {
  return {
    id,
    draft: {
      accountId: 'acc',
      to: [{ name: 'Carol', email: 'carol@example.test' }],
      cc: [{ email: 'dave@example.test' }],
      bcc: [],
      subject,
      body: 'Hi',
    } as unknown as QueuedMessage['draft'],
    queuedAt: '2026-12-18T09:00:00.000Z',
    lastError: null,
    sendAfter: null,
    ...fields,
  };
}

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('send times', () => {
  it('reads the local input form as local time and writes it back unchanged', () => {
    const iso = toIsoTime('2026-12-24T18:30')!;
    expect(iso).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(new Date(iso).getHours()).toBe(18);
    expect(toLocalInputValue(iso)).toBe('2026-12-24T18:30');
  });

  it.each(['', '   ', 'soon', undefined])('%j is no time', (text) => {
    expect(toIsoTime(text)).toBeUndefined();
    expect(toLocalInputValue(text)).toBe('');
  });

  it.each([
    [null, true],
    ['rubbish', true],
    ['2026-12-18T09:59:00Z', true],
    ['2026-12-18T10:00:00Z', true],
    ['2026-12-18T10:01:00Z', false],
  ])('%s is due at 10:00: %s', (time, due) => {
    expect(isSendTimeDue(time, new Date('2026-12-18T10:00:00Z'))).toBe(due);
  });

  it.each([
    [{ sent: 2, failed: 0, errors: [], waiting: 1 }, 'Sent 2 messages. 1 is waiting for the time you set.'],
    [{ sent: 1, failed: 0, errors: [], waiting: 0 }, 'Sent 1 message.'],
    [{ sent: 0, failed: 0, errors: [], waiting: 0 }, 'Nothing was ready to send.'],
    [{ sent: 0, failed: 0, errors: [], waiting: 3 }, 'Nothing was ready to send. 3 are waiting for the time you set.'],
    [
      { sent: 1, failed: 1, errors: ['refused'], waiting: 0 },
      'Sent 1, 1 still queued. Messages that failed keep their place so you can try again.',
    ],
  ])('the line after sending %j', (result, text) => {
    expect(sendResultText(result, t)).toBe(text);
  });
});

describe('send-later times', () => {
  it.each([
    ['10:10', '11:30'],
    ['10:40', '12:00'],
    ['10:30', '12:00'],
    ['23:50', '01:00'],
  ])('at %s it proposes %s', (now, proposed) => {
    const [h, m] = now.split(':').map(Number);
    const at = proposedSendTime(new Date(2026, 11, 18, h, m, 17, 400));
    expect(`${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`).toBe(proposed);
    expect(at.getSeconds() + at.getMilliseconds()).toBe(0);
  });

  it.each([
    ['', null],
    ['whenever', 'compose.notATime'],
    ['2026-12-18T09:59', 'compose.timePassed'],
    ['2026-12-18T10:00', 'compose.timePassed'],
    ['2026-12-18T10:01', null],
  ])('%j: %s', (text, problem) => {
    expect(sendTimeProblem(text, new Date(2026, 11, 18, 10, 0))).toBe(problem);
  });
});

describe('month calendar', () => {
  // December 2026 begins on a Tuesday, February 2026 on a Sunday.
  it.each([
    ['en', 2026, 11, 0, 2, 31],
    ['ja', 2026, 11, 0, 2, 31],
    ['pt-BR', 2026, 1, 0, 0, 28],
    ['de', 2026, 11, 1, 1, 31],
    ['fr', 2026, 1, 1, 6, 28],
    ['el', 2028, 1, 1, 1, 29],
  ] as const)('%s, %i-%i: weeks start on weekday %i, %i empty cells, %i days', (language, year, month, start, lead, days) => {
    expect(firstWeekday(language)).toBe(start);
    const grid = monthGrid(year, month, firstWeekday(language));
    expect(grid.weekdays[0]).toBe(start);
    expect([...grid.weekdays].sort()).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(grid.lead).toBe(lead);
    expect(grid.days).toBe(days);
  });

  it('draws the week from the language\'s first day and moves across the year\'s end', async () => {
    installFakeShell({ update_ui_preferences: () => null, set_menu_locale: () => null });
    const cells = (container: HTMLElement) => [...container.querySelector('.grid')!.children];
    const picked = vi.fn();
    try {
      await setLocale('de');
      const { container } = render(MonthCalendar, { initialYear: 2026, initialMonth: 11, onpick: picked });
      expect(cells(container)[0].textContent).toBe('M');
      // Monday-first: one blank before Tuesday the 1st
      expect(cells(container)[7].textContent).toBe('');
      expect(cells(container)[8].textContent).toBe('1');
      await fireEvent.click(screen.getByRole('button', { name: t('search.nextMonth') }));
      expect(container.querySelector('.title')!.textContent).toBe('Januar 2027');
      await fireEvent.click(screen.getByRole('button', { name: '15' }));
      expect(picked).toHaveBeenCalledWith({ year: 2027, month: 0, day: 15 });
      cleanup();
      await setLocale('en');
      const english = render(MonthCalendar, { initialYear: 2026, initialMonth: 11, onpick: picked });
      expect(cells(english.container)[0].textContent).toBe('S');
      expect(cells(english.container).slice(7, 10).map((c) => c.textContent)).toEqual(['', '', '1']);
    } finally {
      await setLocale('en');
    }
  });
});

describe('date and time picker', () => {
  const two = (n: number) => String(n).padStart(2, '0');

  it('proposes a time at once, offers today but not yesterday, and keeps an odd minute it is given', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 11, 18, 10, 10, 42) });
    const changes: string[] = [];
    const { container, unmount } = render(DateTimePicker, { modelValue: '', onchange: (v: string) => changes.push(v) });
    expect(changes).toEqual(['2026-12-18T11:30']);
    const day = (n: number) => [...container.querySelectorAll<HTMLButtonElement>('.day')].find((b) => b.textContent === String(n))!;
    expect(day(17).disabled).toBe(true);
    expect(day(18).disabled).toBe(false);
    expect(day(18).dataset.mark).toBe('selected');
    await fireEvent.click(day(24));
    expect(changes.at(-1)).toBe('2026-12-24T11:30');
    const [hours, minutes] = screen.getAllByRole('combobox', { name: 'Time' }) as HTMLSelectElement[];
    expect([...hours.options].map((o) => o.textContent)).toEqual(Array.from({ length: 24 }, (_, h) => two(h)));
    expect([...minutes.options].map((o) => o.textContent)).toEqual(Array.from({ length: 12 }, (_, i) => two(i * 5)));
    await fireEvent.change(minutes, { target: { value: '45' } });
    expect(changes.at(-1)).toBe('2026-12-24T11:45');
    unmount();

    changes.length = 0;
    render(DateTimePicker, { modelValue: '2026-12-20T09:07', onchange: (v: string) => changes.push(v) });
    expect(changes).toEqual([]);
  });

  it('follows a new value in the local input form and ignores anything else', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: new Date(2026, 11, 18, 10, 40) });
    const changes: string[] = [];
    const { container, rerender } = render(DateTimePicker, { modelValue: '', onchange: (v: string) => changes.push(v) });
    expect(changes).toEqual(['2026-12-18T12:00']);
    await rerender({ modelValue: '2027-01-05T08:15', onchange: (v: string) => changes.push(v) });
    expect(container.querySelector('.title')!.textContent).toBe('January 2027');
    expect(container.querySelector('[data-mark="selected"]')!.textContent).toBe('5');
    await rerender({ modelValue: '', onchange: (v: string) => changes.push(v) });
    expect(container.querySelector('[data-mark="selected"]')!.textContent).toBe('5');
    expect(changes.filter((c) => c !== '2027-01-05T08:15')).toEqual(['2026-12-18T12:00']);
  });
});

describe('queue store', () => {
  let shell: FakeShell;
  let held: QueuedMessage[];

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    held = [entry('a'), entry('b', { sendAfter: '2026-12-19T10:00:00Z' })];
    shell = installFakeShell({
      get_queued_messages: () => held,
      queue_message: (args) => ({ ...entry('new'), draft: args?.draft, sendAfter: args?.sendAfter ?? null }),
      update_queued_message: (args) => ({ ...entry(String(args?.id)), sendAfter: args?.sendAfter ?? null }),
      remove_queued_message: () => null,
      send_queued_messages: () => ({ sent: 2, failed: 0, errors: [], waiting: 0 }),
      send_scheduled_messages: () => ({ sent: 0, failed: 0, errors: [], waiting: 1 }),
    });
  });

  const count = (command: string) => shell.calls.filter((c) => c.command === command).length;

  it('loads, adds, replaces and removes entries in the back end order', async () => {
    const store = new QueueStore();
    await store.load();
    expect(store.count).toBe(2);
    expect(store.hasScheduled).toBe(true);
    await store.queueMessage(entry('x').draft, '2026-12-20T08:00:00.000Z');
    expect(shell.calls.at(-1)?.args).toMatchObject({ sendAfter: '2026-12-20T08:00:00.000Z' });
    await store.updateMessage('b', entry('b').draft);
    expect(shell.calls.at(-1)?.args).not.toHaveProperty('sendAfter');
    expect(store.messages.map((m) => m.id)).toEqual(['a', 'b', 'new']);
    expect(store.messages[1].sendAfter).toBeNull();
    await store.removeMessage('a');
    expect(store.messages.map((m) => m.id)).toEqual(['b', 'new']);
    expect(store.hasScheduled).toBe(true);
    await store.removeMessage('new');
    expect(store.hasScheduled).toBe(false);
  });

  it('an outbox that cannot be read shows as empty', async () => {
    installFakeShell({ get_queued_messages: () => Promise.reject('queue.json: unexpected end of input') });
    const store = new QueueStore();
    store.messages = [entry('stale')];
    await store.load();
    expect(store.messages).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('Failed to load the outgoing queue:', 'queue.json: unexpected end of input');
  });

  it('a second send of all while one runs does nothing', async () => {
    let finish: (value: unknown) => void = () => {};
    installFakeShell({
      get_queued_messages: () => [],
      send_queued_messages: () => new Promise((resolve) => (finish = resolve)),
      send_scheduled_messages: () => ({ sent: 1, failed: 0, errors: [], waiting: 0 }),
    });
    const store = new QueueStore();
    const first = store.sendAll();
    expect(await store.sendAll()).toBeUndefined();
    expect(await store.sendDue()).toBeUndefined();
    finish({ sent: 1, failed: 0, errors: [], waiting: 0 });
    expect(await first).toEqual({ sent: 1, failed: 0, errors: [], waiting: 0 });
    expect(store.sending).toBe(false);
  });

  it('sending due entries reloads only when something went or failed; failures pass on from sending all', async () => {
    const store = new QueueStore();
    await store.sendDue();
    expect(count('get_queued_messages')).toBe(0);
    await store.sendAll();
    expect(count('get_queued_messages')).toBe(1);
    installFakeShell({ send_queued_messages: () => Promise.reject('SMTP: connection refused') });
    await expect(store.sendAll()).rejects.toBe('SMTP: connection refused');
    expect(console.error).toHaveBeenCalledWith('Failed to send queued messages:', 'SMTP: connection refused');
    expect(store.sending).toBe(false);
  });
});

describe('scheduled sending', () => {
  it('ticks once a minute only while something has a time', async () => {
    vi.useFakeTimers();
    const store = { sendDue: vi.fn(async () => undefined), load: vi.fn(async () => {}) } as unknown as QueueStore;
    const timer = scheduledSending(store);
    timer.follow(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(store.sendDue).not.toHaveBeenCalled();
    timer.follow(true);
    timer.follow(true);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(store.sendDue).toHaveBeenCalledTimes(2);
    timer.follow(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(store.sendDue).toHaveBeenCalledTimes(2);
    await timer.reload();
    expect(store.load).toHaveBeenCalledOnce();
    expect(store.sendDue).toHaveBeenCalledTimes(3);
  });
});

describe('outbox view', () => {
  let shell: FakeShell;
  let held: QueuedMessage[];

  async function open(sendResult: () => unknown) {
    shell = installFakeShell({
      get_queued_messages: () => held,
      remove_queued_message: (args) => {
        if (args?.id === 'stuck') throw 'queue.json is read-only';
        held = held.filter((m) => m.id !== args?.id);
        return null;
      },
      send_queued_messages: () => sendResult(),
    });
    const { queue } = await import('../src/stores/queue.svelte');
    queue.messages = [];
    const { default: OutboxView } = await import('../src/views/OutboxView.svelte');
    render(OutboxView);
    return queue;
  }

  it('shows an empty outbox with its help and a disabled send button', async () => {
    held = [];
    await open(() => ({}));
    await screen.findByText(t('outbox.none'));
    expect(screen.getByText(t('outbox.noneHelp'))).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Send Queued Messages' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows each entry with its recipients, times and last error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const future = new Date(Date.now() + 86_400_000).toISOString();
    held = [
      entry('a', { sendAfter: '2020-01-01T08:00:00Z' }, ''),
      entry('b', { sendAfter: future, lastError: 'SMTP 550: mailbox unavailable' }, 'Tomorrow'),
    ];
    held[0].draft.to = [];
    held[0].draft.cc = [];
    await open(() => ({}));
    await screen.findByText('(No subject)');
    expect(screen.getByText('2 waiting')).toBeTruthy();
    expect(screen.getByText('(no recipients)')).toBeTruthy();
    expect(screen.getByText('To: Carol, dave@example.test')).toBeTruthy();
    expect(screen.getByText(/^🕒 Was due /)).toBeTruthy();
    expect(screen.getByText(/^🕒 Waits until /)).toBeTruthy();
    expect(screen.getByText('Last attempt failed: SMTP 550: mailbox unavailable')).toBeTruthy();
    expect(screen.getByTitle(t('outbox.queuedError')).textContent).toBe('-');
    expect(screen.getByTitle(t('outbox.queued')).textContent).toBe('Q');
  });

  it('turns "Waits until" into "Was due" when the time comes, with the view left open', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      vi.setSystemTime(new Date('2026-12-18T10:00:30Z'));
      held = [entry('a', { sendAfter: '2026-12-18T10:01:00Z' }, 'At ten past one')];
      await open(() => ({}));
      await screen.findByText(/^🕒 Waits until /);
      await vi.advanceTimersByTimeAsync(29_000);
      expect(screen.queryByText(/^🕒 Was due /)).toBeNull();
      await vi.advanceTimersByTimeAsync(1_000);
      expect(screen.getByText(/^🕒 Was due /)).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('asks before discarding: No keeps the entry, Yes removes it, a failure is said in the line', async () => {
    held = [entry('gone', {}, 'Gone soon'), entry('stuck', {}, 'Stuck')];
    await open(() => ({}));
    await screen.findByText('Gone soon');
    const discardOf = (i: number) => screen.getAllByRole('button', { name: 'Discard' })[i];
    const removals = () => shell.calls.filter((c) => c.command === 'remove_queued_message').length;

    await fireEvent.click(discardOf(0));
    const asked = await screen.findByRole('dialog');
    expect(asked.textContent).toContain('Discard “Gone soon”?');
    expect(asked.textContent).toContain('It leaves the outbox and is not sent.');
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(removals()).toBe(0);
    expect(screen.getByText('Gone soon')).toBeTruthy();

    await fireEvent.click(discardOf(0));
    const dialog = await screen.findByRole('dialog');
    await fireEvent.click(dialog.querySelector('.danger-button')!);
    await waitFor(() => expect(screen.queryByText('Gone soon')).toBeNull());
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(removals()).toBe(1);

    await fireEvent.click(discardOf(0));
    await fireEvent.click((await screen.findByRole('dialog')).querySelector('.danger-button')!);
    await screen.findByText('Could not remove the message: queue.json is read-only');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Stuck')).toBeTruthy();
  });

  it('reports what sending all did, or why it could not', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    held = [entry('a'), entry('b')];
    let result: () => unknown = () => ({ sent: 1, failed: 1, errors: ['refused'], waiting: 0 });
    await open(() => result());
    await screen.findByText('Subject a');
    await fireEvent.click(screen.getByRole('button', { name: 'Send Queued Messages' }));
    await screen.findByText('Sent 1, 1 still queued. Messages that failed keep their place so you can try again.');
    result = () => Promise.reject('No route to the SMTP server');
    await fireEvent.click(screen.getByRole('button', { name: 'Send Queued Messages' }));
    await screen.findByText('Could not send: No route to the SMTP server');
    flushSync();
    expect(shell.calls.filter((c) => c.command === 'send_queued_messages')).toHaveLength(2);
  });
});

describe('send later from the composer', () => {
  async function openComposer(entry: { draft: QueuedMessage['draft']; queuedMessageId?: string }, held: QueuedMessage[]) {
    const shell = installFakeShell({
      get_queued_messages: () => held,
      queue_message: (args) => ({ ...entry, id: 'fresh', queuedAt: '', lastError: null, sendAfter: args?.sendAfter ?? null }),
      update_queued_message: (args) => ({ ...held[0], sendAfter: args?.sendAfter ?? null }),
      pgp_availability: () => ({ canSign: false, canEncrypt: false, missingKeys: [], unusableKeys: [], signingProblem: null }),
      close_compose_window: () => null,
    });
    const key = pushPendingCompose(localStorage, entry);
    const { router } = await import('../src/lib/router.svelte');
    router.push('/compose', { handover: key, standalone: 'true' });
    const { default: ComposeView } = await import('../src/views/ComposeView.svelte');
    render(ComposeView);
    return shell;
  }

  it('an outbox entry opens with its time, and Schedule replaces it in place with the new time', async () => {
    vi.spyOn(window, 'alert').mockImplementation(() => {});
    const queued = entry('q1', { sendAfter: '2099-05-01T08:30:00.000Z' });
    const shell = await openComposer({ draft: queued.draft, queuedMessageId: 'q1' }, [queued]);
    const chip = await screen.findByTitle(/^Queued to go out at /);
    expect(chip.textContent).toContain('🕒');
    await fireEvent.click(screen.getByRole('button', { name: 'More ways to send' }));
    await fireEvent.click(screen.getByRole('menuitem'));
    await screen.findByRole('dialog');
    expect((screen.getAllByRole('combobox', { name: 'Time' })[0] as HTMLSelectElement).value).toBe(
      String(new Date('2099-05-01T08:30:00.000Z').getHours()),
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Schedule' }));
    await waitFor(() => expect(shell.calls.some((c) => c.command === 'update_queued_message')).toBe(true));
    const update = shell.calls.find((c) => c.command === 'update_queued_message')!.args!;
    expect(update.id).toBe('q1');
    expect(update.sendAfter).toBe('2099-05-01T08:30:00.000Z');
    expect(shell.calls.some((c) => c.command === 'queue_message')).toBe(false);
  });

  it('a new message with the time cleared goes in the outbox with no time', async () => {
    const shell = await openComposer({ draft: entry('n').draft }, []);
    await screen.findByRole('button', { name: 'More ways to send' });
    await fireEvent.click(screen.getByRole('button', { name: 'More ways to send' }));
    await fireEvent.click(screen.getByRole('menuitem'));
    // the picker proposes a time at once
    await screen.findByRole('button', { name: 'Schedule' });
    await fireEvent.click(screen.getByRole('button', { name: 'Clear time' }));
    await fireEvent.click(await screen.findByRole('button', { name: 'Put in Outbox' }));
    await waitFor(() => expect(shell.calls.some((c) => c.command === 'queue_message')).toBe(true));
    expect(shell.calls.find((c) => c.command === 'queue_message')!.args).not.toHaveProperty('sendAfter');
  });

  it('Escape closes the dialog as Cancel does and queues nothing', async () => {
    const shell = await openComposer({ draft: entry('n').draft }, []);
    await fireEvent.click(await screen.findByRole('button', { name: 'More ways to send' }));
    await fireEvent.click(screen.getByRole('menuitem'));
    await screen.findByRole('dialog');
    await fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(shell.calls.some((c) => c.command === 'queue_message' || c.command === 'update_queued_message')).toBe(false);
  });
});

describe('menu actions of the outbox', () => {
  it('"show-outbox" opens the outbox here and "send-queued" sends all', async () => {
    const shell = installFakeShell({
      send_queued_messages: () => ({ sent: 0, failed: 0, errors: [], waiting: 0 }),
      get_queued_messages: () => [],
    });
    const { runMenuAction } = await import('../src/composables/menuActions.svelte');
    const { router } = await import('../src/lib/router.svelte');
    expect(runMenuAction('show-outbox')).toBe(true);
    expect(router.path).toBe('/outbox');
    expect(runMenuAction('send-queued')).toBe(true);
    await waitFor(() => expect(shell.calls.some((c) => c.command === 'send_queued_messages')).toBe(true));
  });
});
