import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { t } from '../src/lib/i18n.svelte';
import { filterVisits, linkHost, type LinkVisit } from '../src/lib/linkHistory';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

const visit = (url: string, fields: Partial<LinkVisit> = {}): LinkVisit => ({
  url,
  messageId: 'acc:INBOX:1',
  subject: null,
  openedAt: '2026-12-18T09:30:00Z',
  ...fields,
});

describe('the shown entries', () => {
  const list = [
    visit('https://example.test/minutes', { subject: 'Board Minutes' }),
    visit('https://shop.example.test/order/77', { subject: null }),
  ];

  it.each<[string, string, string[]]>([
    ['a blank filter shows everything', '   ', list.map((v) => v.url)],
    ['a filter matching only a subject keeps that entry', ' board ', ['https://example.test/minutes']],
    ['a filter matches the address in any case', 'ORDER/77', ['https://shop.example.test/order/77']],
    ['a filter matching nothing shows nothing', 'invoice', []],
  ])('%s', (_, filter, urls) => {
    expect(filterVisits(list, filter).map((v) => v.url)).toEqual(urls);
  });

  it.each<[string, string]>([
    ['https://news.example.test:8443/a?b=c', 'news.example.test:8443'],
    ['not a url at all', 'not a url at all'],
    ['mailto:ann@example.test', 'mailto:ann@example.test'],
  ])('%s is headed %s', (url, host) => {
    expect(linkHost(url)).toBe(host);
  });
});

describe('link history view', () => {
  let shell: FakeShell;
  let history: LinkVisit[];

  async function open(handlers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}) {
    shell = installFakeShell({
      get_link_history: () => history,
      open_link: () => null,
      record_link_visit: (args) => {
        const entry = history.find((v) => v.url === args?.url)!;
        history = [{ ...entry, openedAt: '2026-12-19T10:00:00Z' }, ...history.filter((v) => v !== entry)];
        return null;
      },
      clear_link_history: () => {
        history = [];
        return null;
      },
      open_message_window: () => 'message-x',
      ...handlers,
    });
    const { default: LinkHistoryView } = await import('../src/views/LinkHistoryView.svelte');
    render(LinkHistoryView);
  }

  const hosts = () => [...document.querySelectorAll('.host')].map((e) => e.textContent);

  it('opening an old entry again moves it to the top', async () => {
    history = [visit('https://new.example.test/'), visit('https://old.example.test/', { subject: 'Old news' })];
    await open();
    await screen.findByText('old.example.test');
    expect(screen.getByText(/from “Old news”/)).toBeTruthy();
    await fireEvent.click(screen.getAllByRole('button', { name: t('linkHistory.open') })[1]);
    await waitFor(() => expect(hosts()).toEqual(['old.example.test', 'new.example.test']));
    expect(shell.calls.find((c) => c.command === 'record_link_visit')?.args).toEqual({
      url: 'https://old.example.test/',
      messageId: 'acc:INBOX:1',
      subject: 'Old news',
    });
  });

  it.each<[string, Record<string, () => unknown>, string, boolean]>([
    ['a link that would not open', { open_link: () => { throw 'no handler for https'; } }, 'Could not open that link: no handler for https', false],
    [
      'a link that opened but could not be recorded',
      { record_link_visit: () => { throw 'config.toml is read-only'; } },
      'The link opened, but not recorded: config.toml is read-only',
      true,
    ],
  ])('%s says so', async (_, handlers, notice, recorded) => {
    history = [visit('https://example.test/')];
    await open(handlers);
    await fireEvent.click(await screen.findByRole('button', { name: t('linkHistory.open') }));
    expect((await screen.findByRole('status')).textContent).toBe(notice);
    expect(shell.calls.some((c) => c.command === 'record_link_visit')).toBe(recorded);
  });

  it('an entry without a message has no Message button; one with opens its window', async () => {
    history = [visit('https://a.example.test/', { messageId: null }), visit('https://b.example.test/', { messageId: 'acc:INBOX:9' })];
    await open();
    const buttons = await screen.findAllByRole('button', { name: t('linkHistory.message') });
    expect(buttons).toHaveLength(1);
    await fireEvent.click(buttons[0]);
    expect(shell.calls.at(-1)).toEqual({ command: 'open_message_window', args: { messageId: 'acc:INBOX:9' } });
  });

  it('an address that is no URL is shown whole in the bold line', async () => {
    history = [visit('example dot test')];
    await open();
    expect((await screen.findAllByText('example dot test'))[0].className).toContain('host');
  });

  it.each<[string, boolean, string[], string | null]>([
    ['cancelling the confirmation leaves the history alone', false, ['example.test'], null],
    ['confirming clears it', true, [], 'Link history cleared.'],
  ])('%s', async (_, answer, left, notice) => {
    history = [visit('https://example.test/')];
    await open();
    await screen.findByText('example.test');
    const asked = vi.spyOn(window, 'confirm').mockReturnValue(answer);
    await fireEvent.click(screen.getByRole('button', { name: t('linkHistory.clear') }));
    expect(asked).toHaveBeenCalledWith('Forget every link you have opened from a message?\n\nThis cannot be undone.');
    await waitFor(() => expect(hosts()).toEqual(left));
    expect(screen.queryByRole('status')?.textContent ?? null).toBe(notice);
    expect(shell.calls.some((c) => c.command === 'clear_link_history')).toBe(answer);
  });

  it('a history that cannot be read shows the empty list', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await open({ get_link_history: () => { throw 'config.toml: bad TOML'; } });
    await screen.findByText(t('linkHistory.none'));
  });
});
