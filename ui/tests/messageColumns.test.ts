import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { useColumnControls } from '../src/composables/columnControls.svelte';
import {
  addressCell,
  clampWidth,
  COLUMNS,
  columnHeading,
  compactDateText,
  COMPACT_DATE_WIDTH,
  formatSize,
  modernDateText,
  parseColumnState,
  modernSubjectMarks,
  statusInfo,
} from '../src/lib/messageColumns';
import { messageMenuItems, parseStatusChoice, statusMenuItems, transferMenuItems } from '../src/lib/messageMenu';
import type { MailboxNode } from '../src/lib/mailboxes';
import {
  CLASSIC_NARROW_DATE_WIDTH,
  CLASSIC_NARROW_SIZE_WIDTH,
  MessageColumnsStore,
  NARROW_FLEXIBLE_MIN_PX,
  NARROW_ICON_WIDTH,
} from '../src/stores/messageColumns.svelte';
import { setLocale, shortcutText, type LocaleCode } from '../src/lib/i18n.svelte';
import { deliverySummary, deliveryWarning } from '../src/lib/messageDisplay/delivery';
import { mailboxLabel, mailboxStatusLine } from '../src/lib/mailboxes';
import { mainPaneTitle } from '../src/lib/paneSizes';
import { installFakeShell, removeFakeShell } from './fakeShell';

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe('stored column state', () => {
  it.each<[string, string | null, string | null, object]>([
    ['a width of 5 for From reads as 60, 2000 for Date as 800; 0 and text are dropped',
      '{"modern":{"widths":{"from":5,"date":2000,"size":0,"subject":"wide","nope":50},"hidden":[]}}', null,
      { modern: { widths: { from: 60, date: 800 }, hidden: [] }, classic: { widths: {}, hidden: [] } }],
    ['hidden keys must name columns of the layout',
      '{"classic":{"widths":{},"hidden":["status","nope",3]}}', null,
      { modern: { widths: {}, hidden: [] }, classic: { widths: {}, hidden: ['status'] } }],
    ['a list hiding every classic column keeps all but its last entry',
      '{"classic":{"hidden":["status","flagged","priority","attachment","label","from","date","subject","size"]}}', null,
      { modern: { widths: {}, hidden: [] },
        classic: { widths: {}, hidden: ['status', 'flagged', 'priority', 'attachment', 'label', 'from', 'date', 'subject'] } }],
    ['unparsable text leaves the defaults', '{oops', '{"modern":{"from":300}}',
      { modern: { widths: {}, hidden: [] }, classic: { widths: {}, hidden: [] } }],
    ['without the new key the older widths are read', null, '{"modern":{"from":300.4},"classic":{"date":10}}',
      { modern: { widths: { from: 300 }, hidden: [] }, classic: { widths: { date: 60 }, hidden: [] } }],
  ])('%s', (_what, stored, older, expected) => {
    expect(parseColumnState(stored, older)).toEqual(expected);
  });

  it('clamps and rounds widths', () => {
    expect(clampWidth('flagged', 3)).toBe(16);
    expect(clampWidth('size', 10)).toBe(40);
    expect(clampWidth('subject', 99.6)).toBe(100);
  });
});

describe('columns store', () => {
  it('hiding Subject makes the last visible column flexible; hiding the last one is refused', () => {
    const store = new MessageColumnsStore();
    expect(store.flexibleKey('modern')).toBe('subject');
    store.toggleColumn('modern', 'subject');
    expect(store.flexibleKey('modern')).toBe('size');
    store.setWidth('modern', 'size', 300);
    expect(store.widthFor('modern', 'size')).toBe(64);
    for (const key of ['flagged', 'priority', 'attachment', 'label', 'from', 'date', 'size']) store.toggleColumn('modern', key);
    expect(store.visibleColumns('modern').map((c) => c.key)).toEqual(['size']);
    expect(JSON.parse(localStorage.getItem('messageListColumns')!).modern.hidden).not.toContain('size');
    store.reset('modern');
    expect(store.visibleColumns('modern').length).toBe(8);
    store.dispose();
  });

  it('a resize drag sets the clamped width as the pointer moves and saves when released', () => {
    const store = new MessageColumnsStore();
    {
      const controls = useColumnControls('modern', store);
      controls.startResize('date', new PointerEvent('pointerdown', { button: 0, clientX: 500 }));
      expect(controls.resizing).toBe(true);
      window.dispatchEvent(new PointerEvent('pointermove', { clientX: 470 }));
      expect(store.widthFor('modern', 'date')).toBe(66);
      expect(localStorage.getItem('messageListColumns')).toBeNull();
      window.dispatchEvent(new PointerEvent('pointerup', {}));
      expect(controls.resizing).toBe(false);
      expect(JSON.parse(localStorage.getItem('messageListColumns')!).modern.widths).toEqual({ date: 66 });
      // later moves change nothing
      window.dispatchEvent(new PointerEvent('pointermove', { clientX: 100 }));
      expect(store.widthFor('modern', 'date')).toBe(66);
      // double-click on a handle: every width back, every column shown, this layout only
      store.toggleColumn('modern', 'size');
      store.setWidth('classic', 'from', 250);
      controls.resetWidths();
      expect(store.widthFor('modern', 'date')).toBe(96);
      expect(store.isVisible('modern', 'size')).toBe(true);
      expect(store.widthFor('classic', 'from')).toBe(250);
      // the chooser ticks visible columns and toggles them
      controls.chooseColumn('column:size');
      expect(controls.columnMenuItems().find((i) => i.id === 'column:size')?.icon).toBe('\u3000');
      controls.chooseColumn('column:reset');
      expect(controls.columnMenuItems().find((i) => i.id === 'column:size')?.icon).toBe('✓');
    }
    store.dispose();
  });

  it('follows another window', () => {
    const store = new MessageColumnsStore();
    localStorage.setItem('messageListColumns', '{"modern":{"hidden":["size"]}}');
    window.dispatchEvent(new StorageEvent('storage', { key: 'messageListColumns' }));
    expect(store.isVisible('modern', 'size')).toBe(false);
    store.dispose();
  });
});

describe('cells', () => {
  const now = new Date(2026, 5, 15, 12, 0, 0);
  const ago = (hours: number) => new Date(now.getTime() - hours * 3_600_000).toString();

  it.each<[string, string]>([
    [ago(72), '3 days ago'],
    [ago(30), '1 day ago'],
    [ago(41.9), '1 day ago'],
    [ago(43), '2 days ago'],
    [ago(-10 / 60), 'in 10 minutes'],
    [ago(0.5), '12:00'.replace('12:00', `${String(new Date(now.getTime() - 1_800_000).getHours()).padStart(2, '0')}:30`)],
    [ago(8 * 24), new Date(now.getTime() - 8 * 86_400_000).toLocaleDateString()],
    ['garbage', ''],
  ])('a message dated %s shows %s', (date, expected) => {
    expect(modernDateText(date, now)).toBe(expected);
  });

  // Across a change of daylight-saving time the distance is counted on the
  // wall clock: Saturday 20:00 to Monday 13:30 reads 41.5 hours (one day)
  // both when the clocks went back an hour between (42.5 hours elapsed) and
  // when they went forward (40.5 hours elapsed).
  describe('across a daylight-saving change', () => {
    const zone = process.env.TZ;
    beforeAll(() => {
      process.env.TZ = 'Europe/Berlin';
    });
    afterAll(() => {
      process.env.TZ = zone;
      if (zone === undefined) delete process.env.TZ;
    });
    // [what, message date, now, shown] with local [month, day, hour, minute] of 2026
    it.each<[string, number[], number[], string]>([
      ['autumn', [9, 24, 20, 0], [9, 26, 13, 30], '1 day ago'],
      ['spring', [2, 28, 20, 0], [2, 30, 13, 30], '1 day ago'],
      ['autumn, past 42 wall-clock hours', [9, 24, 20, 0], [9, 26, 14, 30], '2 days ago'],
      ['spring, past 42 wall-clock hours', [2, 28, 20, 0], [2, 30, 14, 30], '2 days ago'],
    ])('%s', (_what, [m, d, h, min], [nm, nd, nh, nmin], expected) => {
      const date = new Date(2026, m, d, h, min);
      const at = new Date(2026, nm, nd, nh, nmin);
      expect(date.getTimezoneOffset()).not.toBe(at.getTimezoneOffset());
      expect(modernDateText(date.toISOString(), at)).toBe(expected);
    });
  });

  it('shows 20-hour-old mail by its time', () => {
    const date = new Date(now.getTime() - 20 * 3_600_000);
    expect(modernDateText(date.toString(), now)).toBe(
      `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`,
    );
  });

  it.each<[object, boolean, string]>([
    [{ from: [{ name: 'Ann', email: 'a@x' }, { email: 'b@x' }, { email: 'c@x' }], to: [] }, false, 'Ann +2'],
    [{ from: [{ name: '', email: 'a@x' }], to: [] }, false, 'a@x'],
    [{ from: [{ name: 'Ann', email: 'a@x' }], to: [{ name: 'Bo', email: 'b@x' }, { email: 'c@x' }, { email: 'd@x' }] }, true, 'Bo +2'],
    [{ from: [], to: [] }, false, 'Unknown'],
    [{ from: [{ email: 'a@x' }], to: [] }, true, 'No recipient'],
  ])('%j as sent: %s shows %s', (row, sent, expected) => {
    expect(addressCell(row as never, sent)).toBe(expected);
  });

  it.each<[number | null, string]>([
    [1023, '1023 B'],
    [1536, '2 KB'],
    [1_572_864, '1.5 MB'],
    [0, '0 B'],
    [1_048_575, '1024 KB'],
    [1_610_612_736, '1.5 GB'],
    [null, ''],
    [-1, ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
  ])('size %s reads %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each<[object, string]>([
    [{ seen: false, answered: true, redirected: true }, '⤳'],
    [{ seen: false, answered: true }, '↩'],
    [{ seen: true, answered: true, forwarded: true }, '↩'],
    [{ seen: true, forwarded: true }, '↪'],
    [{ seen: true }, ''],
    [{ seen: false }, '●'],
  ])('status of %j is %s', (row, icon) => {
    expect(statusInfo(row as never).icon).toBe(icon);
  });

  // The modern list shows the status of read messages only, and one reply mark.
  it.each<[object, string | null, boolean]>([
    [{ seen: true, answered: true }, '↩', false],
    [{ seen: false, answered: true }, null, true],
    [{ seen: true, answered: true, redirected: true }, '⤳', true],
    [{ seen: true, forwarded: true }, '↪', false],
    [{ seen: false }, null, false],
  ])('before the subject of %j: status %s, reply mark %s', (row, icon, replied) => {
    const marks = modernSubjectMarks(row as never);
    expect([marks.status?.icon ?? null, marks.replied]).toEqual([icon, replied]);
  });
});

describe('cells in the window\'s language', () => {
  const now = new Date(2026, 5, 15, 12, 0, 0);
  const ago = (hours: number) => new Date(now.getTime() - hours * 3_600_000).toString();
  const heading = (layout: 'modern' | 'classic', key: string, sent = false) =>
    columnHeading(COLUMNS[layout].find((c) => c.key === key)!, sent);

  beforeEach(() => installFakeShell({ update_ui_preferences: () => null, set_menu_locale: () => null }));
  afterEach(async () => {
    await setLocale('en');
    removeFakeShell();
  });

  it.each<[LocaleCode, string[]]>([
    // 3 days ago, 1 day ago, in 10 minutes, about 2 hours ahead, the From heading, as To, classic Who, Subject
    ['en', ['3 days ago', '1 day ago', 'in 10 minutes', 'in about 2 hours', 'From', 'To', 'Who', 'Subject']],
    ['de', ['vor 3 Tagen', 'vor 1 Tag', 'in 10 Minuten', 'in etwa 2 Stunden', 'Von', 'An', 'Wer', 'Betreff']],
    ['ja', ['3 日前', '1 日前', '10 分後', '約 2 時間後', '差出人', '宛先', '相手', '件名']],
    ['fr', ['il y a 3 jours', 'il y a 1 jour', 'dans 10 minutes', 'dans environ 2 heures', 'De', 'À', 'Qui', 'Objet']],
  ])('%s', async (code, expected) => {
    await setLocale(code);
    expect([
      modernDateText(ago(72), now),
      modernDateText(ago(30), now),
      modernDateText(ago(-10 / 60), now),
      modernDateText(ago(-2), now),
      heading('modern', 'from'),
      heading('modern', 'from', true),
      heading('classic', 'from'),
      heading('modern', 'subject'),
    ]).toEqual(expected);
    // symbols stay symbols
    expect(heading('modern', 'attachment')).toBe('📎');
  });

  it('writes older dates, shortcuts and failed checks the way the language does', async () => {
    const old = new Date(2026, 0, 9, 8, 0, 0);
    const failed = () => deliveryWarning(deliverySummary('mx; dkim=fail; spf=softfail', 'a@example.com', null, null))!;
    await setLocale('de');
    expect(modernDateText(old.toString(), now)).toBe('9.1.2026');
    expect(compactDateText(ago(72), now)).toBe('3 T.');
    expect(compactDateText(new Date(2026, 4, 2).toString(), now)).toBe('2.5.');
    expect(shortcutText('Ctrl+Shift+R')).toBe('Strg+Umschalt+R');
    expect(shortcutText('Del')).toBe('Entf');
    expect(failed().label).toBe('SPF und DKIM fehlgeschlagen');
    expect(addressCell({ from: [], to: [] } as never, true)).toBe('Kein Empfänger');
    await setLocale('ja');
    expect(modernDateText(old.toString(), now)).toBe('2026/1/9');
    expect(compactDateText(ago(72), now)).toBe('3日前');
    expect(shortcutText('Ctrl+R')).toBe('Ctrl+R');
    expect(failed().label).toBe('SPF、DKIM 失敗');
  });

  it.each<[string, string, string, string]>([
    ['Sent', 'sent', 'Sent', 'Gesendet'],
    ['TRASH', 'trash', 'Trash', 'Papierkorb'],
    ['Junk', 'spam', 'Junk', 'Spam'],
    // the person's own names, and the usual names on mailboxes of another kind, stay
    ['Gesendete Objekte', 'sent', 'Gesendete Objekte', 'Gesendete Objekte'],
    ['Sent', 'custom', 'Sent', 'Sent'],
    ['INBOX', 'inbox', 'Inbox', 'Posteingang'],
    ['Inbox', 'custom', 'Inbox', 'Inbox'],
  ])('the %s mailbox of kind %s reads %s in English, %s in German', async (name, type, inEnglish, inGerman) => {
    expect(mailboxLabel({ name, type })).toBe(inEnglish);
    await setLocale('de');
    expect(mailboxLabel({ name, type })).toBe(inGerman);
    // the Window menu names the main pane the same way
    expect(mainPaneTitle({ name, type, accountId: 'w' }, [{ id: 'w', name: 'Work' }])).toBe(`[Work] > ${inGerman}`);
  });
});

describe('the status line of a mailbox', () => {
  afterEach(async () => {
    await setLocale('en');
  });
  // [total, unread, English, German]
  it.each<[number, number, string, string]>([
    [1, 1, 'Inbox — 1 message, 1 unread', 'Posteingang – 1 Nachricht, 1 ungelesen'],
    [0, 0, 'Inbox — 0 messages, 0 unread', 'Posteingang – 0 Nachrichten, 0 ungelesen'],
    [1234, 2, 'Inbox — 1,234 messages, 2 unread', 'Posteingang – 1.234 Nachrichten, 2 ungelesen'],
  ])('%i messages, %i unread', async (totalMessages, unreadMessages, english, german) => {
    const inbox = { name: 'INBOX', type: 'inbox', totalMessages, unreadMessages };
    expect(mailboxStatusLine(inbox)).toBe(english);
    await setLocale('de');
    expect(mailboxStatusLine(inbox)).toBe(german);
  });
});

describe('message menu', () => {
  const t = (key: string) => key;
  const row = { id: 'm', seen: true, answered: true, flagged: true } as never;

  it('ticks the status submenu and reads its choices back', () => {
    const items = statusMenuItems(row, t);
    expect(items.map((i) => `${i.icon ?? ''}${i.id}`)).toEqual([
      '\u3000status:seen:off',
      '✓status:seen:on',
      'status-separator',
      '✓status:answered:off',
      '\u3000status:forwarded:on',
      '\u3000status:redirected:on',
    ]);
    expect(parseStatusChoice('status:answered:off')).toEqual({ answered: false });
    expect(parseStatusChoice('status:seen:on')).toEqual({ seen: true });
    expect(parseStatusChoice('status:flagged:on')).toBeNull();
    expect(parseStatusChoice('delete')).toBeNull();
  });

  it('reaches every depth of the Transfer tree within the four levels the menu draws', () => {
    const node = (path: string, children: MailboxNode[] = [], depth = 0): MailboxNode => ({
      id: `a:${path}`, accountId: 'a', name: path.slice(path.lastIndexOf('/') + 1), path, localPath: '', delimiter: '/',
      type: 'custom', totalMessages: 0, unreadMessages: 0, depth, children,
    });
    // P > P/1 > P/1/2 > P/1/2/3 > P/1/2/3/4, and P/1/2/3b beside P/1/2/3
    const tree = [
      node('P', [node('P/1', [node('P/1/2', [node('P/1/2/3', [node('P/1/2/3/4', [], 4)], 3), node('P/1/2/3b', [], 3)], 2)], 1)]),
    ];
    // Transfer (level 1) > P's submenu (level 2) > P/1's submenu (level 3): the last one drawn
    const level1 = transferMenuItems(tree);
    const level2 = level1[0].submenu!;
    expect(level2.map((i) => i.id)).toEqual(['transfer:a:P', 'transfer-sep:a:P', 'transfer:a:P/1']);
    const level3 = level2[2].submenu!;
    const indent = '\u00a0\u00a0\u00a0';
    expect(level3.map((i) => [i.id, i.label, i.submenu])).toEqual([
      ['transfer:a:P/1', '1', undefined],
      ['transfer-sep:a:P/1', undefined, undefined],
      ['transfer:a:P/1/2', '2', undefined],
      ['transfer:a:P/1/2/3', `${indent}3`, undefined],
      ['transfer:a:P/1/2/3/4', `${indent}${indent}4`, undefined],
      ['transfer:a:P/1/2/3b', `${indent}3b`, undefined],
    ]);
    // the mailbox the messages are in is left out of the flat list too
    expect(transferMenuItems(tree, 'a:P/1/2/3')[0].submenu![2].submenu!.map((i) => i.id)).toEqual([
      'transfer:a:P/1', 'transfer-sep:a:P/1', 'transfer:a:P/1/2', 'transfer:a:P/1/2/3/4', 'transfer:a:P/1/2/3b',
    ]);
  });

  it('lists its entries in order, with shortcuts only when asked, and entries not built yet off', () => {
    const tree: MailboxNode[] = [
      { id: 'a:INBOX', accountId: 'a', name: 'Inbox', path: 'INBOX', localPath: '', delimiter: '/', type: 'inbox', totalMessages: 0, unreadMessages: 0, depth: 0,
        children: [{ id: 'a:INBOX/x', accountId: 'a', name: 'x', path: 'INBOX/x', localPath: '', delimiter: '/', type: 'custom', totalMessages: 0, unreadMessages: 0, depth: 1, children: [] }] },
    ];
    const transfer = transferMenuItems(tree);
    // a mailbox with children opens them, so its submenu offers it first
    expect(transfer[0]).toMatchObject({
      id: 'transfer:a:INBOX',
      icon: '↓',
      submenu: [{ id: 'transfer:a:INBOX', icon: '↓' }, { separator: true }, { id: 'transfer:a:INBOX/x', icon: '▹' }],
    });
    expect(transfer[0].submenu![0].submenu).toBeUndefined();
    expect(transfer[0].submenu![2].submenu).toBeUndefined();
    // the mailbox the messages are in is no target; with children it stays for them
    expect(transferMenuItems(tree, 'a:INBOX/x')).toMatchObject([{ id: 'transfer:a:INBOX', submenu: [{ id: 'transfer:a:INBOX' }] }]);
    expect(transferMenuItems(tree, 'a:INBOX')[0].submenu!.map((i) => i.id)).toEqual(['transfer:a:INBOX/x']);
    expect(transferMenuItems(tree[0].children, 'a:INBOX/x')).toEqual([]);
    const items = messageMenuItems({
      target: row, t, transfer, labels: [], saveAsCount: 3, shortcuts: false, openInWindow: false,
      unavailable: new Set(['reply', 'make-filter']),
    });
    expect(items.map((i) => i.id)).toEqual([
      'reply', 'reply-all', 'forward', 'redirect', 'sep1', 'transfer', 'sep2', 'toggle-flag', 'status', 'sep3',
      'mark-junk', 'mark-not-junk', 'save-as', 'make-filter', 'run-filters', 'sep4', 'delete',
    ]);
    expect(items.find((i) => i.id === 'toggle-flag')).toMatchObject({ label: 'contextMenu.unflag', icon: '☆' });
    expect(items.find((i) => i.id === 'reply')).toMatchObject({ disabled: true });
    expect(items.find((i) => i.id === 'delete')?.shortcut).toBeUndefined();
    expect(items.find((i) => i.id === 'save-as')?.submenu?.find((i) => i.id === 'save-as:raw')?.disabled).toBe(true);
    const withWindow = messageMenuItems({ target: row, t, transfer, labels: [{ id: 'label:none' }], saveAsCount: 1, shortcuts: true, openInWindow: true });
    expect(withWindow.slice(0, 2).map((i) => i.id)).toEqual(['open', 'sep0']);
    expect(withWindow.some((i) => i.id === 'label')).toBe(true);
    expect(withWindow.find((i) => i.id === 'delete')?.shortcut).toBe('Del');
  });
});

describe('a narrow list', () => {
  const now = new Date(2026, 5, 15, 12, 0, 0);
  // [message date, compact text]
  it.each<[Date, string]>([
    [new Date(2026, 5, 15, 9, 5), '09:05'],
    [new Date(2026, 5, 15, 12, 10), '12:10'],
    [new Date(2026, 5, 12, 12, 0), '3d'],
    [new Date(2026, 5, 14, 11, 0), '1d'],
    [new Date(2026, 4, 2), new Date(2026, 4, 2).toLocaleDateString(undefined, { day: 'numeric', month: 'numeric' })],
    [new Date(2025, 4, 2), new Date(2025, 4, 2).toLocaleDateString(undefined, { day: 'numeric', month: 'numeric', year: '2-digit' })],
  ])('writes %s as %s', (date, text) => {
    expect(compactDateText(date.toString(), now)).toBe(text);
  });

  it('gives Subject twice the share of From, shortens Date unless its width was set, and goes compact when Date is narrow', () => {
    localStorage.clear();
    const store = new MessageColumnsStore();
    expect(store.styleFor('modern', 'subject')).toContain('flex: 2 1 0%');
    expect(store.styleFor('modern', 'from')).toContain('flex: 1 1 0%; max-width: 200px');
    expect(store.styleFor('modern', 'date', true)).toContain(`width: ${COMPACT_DATE_WIDTH}px`);
    expect(store.styleFor('modern', 'date', false)).toContain('width: 96px');
    expect([store.compactDate('modern', true), store.compactDate('modern', false)]).toEqual([true, false]);
    // a narrow list lets Subject give up more and draws the symbol columns slimmer
    expect(store.styleFor('modern', 'subject', true)).toContain(`min-width: ${NARROW_FLEXIBLE_MIN_PX}px`);
    expect(store.styleFor('modern', 'flagged', true)).toContain(`width: ${NARROW_ICON_WIDTH}px`);
    expect(store.styleFor('modern', 'flagged', false)).toContain('width: 24px');
    store.setWidth('modern', 'flagged', 30);
    expect(store.styleFor('modern', 'flagged', true)).toContain('width: 30px');
    store.setWidth('modern', 'date', 120);
    expect(store.styleFor('modern', 'date', true)).toContain('width: 120px');
    expect(store.compactDate('modern', true)).toBe(false);
    store.setWidth('modern', 'date', 70);
    expect(store.compactDate('modern', false)).toBe(true);
    store.dispose();
  });

  it('keeps the classic date with its time and the size when narrow, only slimmer', () => {
    localStorage.clear();
    const store = new MessageColumnsStore();
    expect(store.styleFor('classic', 'date', false)).toContain('width: 128px');
    expect(store.styleFor('classic', 'date', true)).toContain(`width: ${CLASSIC_NARROW_DATE_WIDTH}px`);
    expect(store.styleFor('classic', 'size', false)).toContain('width: 64px');
    expect(store.styleFor('classic', 'size', true)).toContain(`width: ${CLASSIC_NARROW_SIZE_WIDTH}px`);
    expect(store.styleFor('classic', 'status', true)).toContain(`width: ${NARROW_ICON_WIDTH}px`);
    // the modern list leaves Size out when narrow, at its own width
    expect(store.styleFor('modern', 'size', true)).toContain('width: 64px');
    store.setWidth('classic', 'size', 90);
    expect(store.styleFor('classic', 'size', true)).toContain('width: 90px');
    store.dispose();
  });
});
