// Stationery: how a template is laid over the composer's fields and over a
// draft, which template a new message of an account or identity starts
// from, the store (a list that failed to load is never saved over), the
// Stationery view, the composer's chooser and the menu's new-with and
// reply-with flows.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { newDraft, pushPendingCompose, PENDING_COMPOSE_KEY, type DraftInput } from '../src/lib/compose/drafts';
import {
  applyStationeryToDraft,
  applyStationeryToFields,
  defaultStationeryId,
  type Stationery,
  type StationeryFields,
} from '../src/lib/compose/stationery';
import { t } from '../src/lib/i18n.svelte';
import { accounts, type Account } from '../src/stores/accounts.svelte';
import { messages } from '../src/stores/messages.svelte';
import { signatures } from '../src/stores/signatures.svelte';
import { StationeryStore, stationery } from '../src/stores/stationery.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

function template(fields: Partial<Stationery> = {}): Stationery {
  return { id: 'tpl', name: 'Template', subject: '', body: '', bodyType: '', to: '', cc: '', bcc: '', priority: null, ...fields };
}

const EMPTY: StationeryFields = { subject: '', to: '', cc: '', bcc: '', body: '', compositionMode: 'plaintext', priority: 3 };
const FILLED: StationeryFields = {
  subject: 'Mine',
  to: 'carol@example.test',
  cc: '',
  bcc: '  ',
  body: 'My words',
  compositionMode: 'markdown',
  priority: 3,
};
const FULL = template({
  subject: 'Support request',
  to: 'help@example.test',
  cc: 'team@example.test',
  bcc: 'log@example.test',
  body: 'Dear team,',
  bodyType: 'html',
  priority: 1,
});

describe('a template on the composer fields', () => {
  const rows: { what: string; fields: StationeryFields; tpl: Stationery; fillOnly: boolean; expected: Partial<StationeryFields> }[] = [
    {
      what: 'only a body, on an empty message, sets the body and nothing else',
      fields: EMPTY,
      tpl: template({ body: 'Hello,', subject: '   ' }),
      fillOnly: false,
      expected: { body: 'Hello,' },
    },
    {
      what: 'a body in front of the words already written',
      fields: { ...EMPTY, body: 'Hello,' },
      tpl: template({ body: 'Hello,' }),
      fillOnly: false,
      expected: { body: 'Hello,\n\nHello,' },
    },
    {
      what: 'everything, replacing what is there',
      fields: FILLED,
      tpl: FULL,
      fillOnly: false,
      expected: {
        subject: 'Support request',
        to: 'help@example.test',
        cc: 'team@example.test',
        bcc: 'log@example.test',
        body: 'Dear team,\n\nMy words',
        compositionMode: 'html',
        priority: 1,
      },
    },
    {
      what: 'fill-only leaves filled fields alone but still sets priority, mode and body',
      fields: FILLED,
      tpl: FULL,
      fillOnly: true,
      expected: { cc: 'team@example.test', bcc: 'log@example.test', body: 'Dear team,\n\nMy words', compositionMode: 'html', priority: 1 },
    },
    { what: 'body type "text" is plain text', fields: FILLED, tpl: template({ bodyType: 'text' }), fillOnly: false, expected: { compositionMode: 'plaintext' } },
    { what: 'body type "markdown"', fields: EMPTY, tpl: template({ bodyType: 'markdown' }), fillOnly: true, expected: { compositionMode: 'markdown' } },
    { what: 'no priority leaves the priority', fields: { ...EMPTY, priority: 5 }, tpl: template({ priority: null }), fillOnly: false, expected: {} },
  ];
  it.each(rows)('$what', ({ fields, tpl, fillOnly, expected }) => {
    expect(applyStationeryToFields(fields, tpl, { fillOnly })).toEqual({ ...fields, ...expected });
  });
});

describe('a template on a draft', () => {
  it('parses the recipients into address lists and writes the body type', () => {
    const out = applyStationeryToDraft(newDraft('acc', 'text'), { ...FULL, to: 'Help Desk <help@example.test>, second@example.test' });
    expect(out.to).toEqual([{ name: 'Help Desk', email: 'help@example.test' }, { email: 'second@example.test' }]);
    expect(out.cc).toEqual([{ email: 'team@example.test' }]);
    expect(out).toMatchObject({ subject: 'Support request', body: 'Dear team,', bodyType: 'html', priority: 1 });
  });

  it('fill-only on a reply keeps its recipients, subject and quote', () => {
    const reply: DraftInput = {
      ...newDraft('acc', 'text'),
      to: [{ email: 'ann@example.test' }],
      subject: 'Re: Plans',
      body: '\n\nOn Mon, Ann wrote:\n> hi',
      replyToMessageId: 'acc:INBOX:1',
    };
    const out = applyStationeryToDraft(reply, FULL, { fillOnly: true });
    expect(out.to).toEqual([{ email: 'ann@example.test' }]);
    expect(out.cc).toEqual([{ email: 'team@example.test' }]);
    expect(out.subject).toBe('Re: Plans');
    expect(out.body).toBe('Dear team,\n\n\n\nOn Mon, Ann wrote:\n> hi');
    expect(reply.cc).toEqual([]);
  });

  it('a template body type of "" leaves the draft in its kind', () => {
    expect(applyStationeryToDraft(newDraft('acc', 'markdown'), template({ body: 'x' })).bodyType).toBe('markdown');
  });
});

describe('the default template of an account or identity', () => {
  const account = {
    id: 'acc',
    stationeryId: 'for-account',
    identities: [
      { id: 'sales', stationeryId: 'for-sales' },
      { id: 'plain', stationeryId: '' },
      { id: 'unset' },
    ],
  };
  it.each([
    [account, undefined, 'for-account'],
    [account, 'sales', 'for-sales'],
    [account, 'plain', null],
    [account, 'unset', null],
    [account, 'missing', null],
    [{ id: 'acc', stationeryId: '' }, undefined, null],
    [null, undefined, null],
  ])('%#: identity %s gives %s', (acc, identity, expected) => {
    expect(defaultStationeryId(acc, identity)).toBe(expected);
  });
});

describe('the stationery store', () => {
  afterEach(() => {
    removeFakeShell();
    vi.restoreAllMocks();
  });

  it('saves the changed list and rebuilds the menus; a menu failure only warns', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const shell = installFakeShell({
      get_stationery: () => [{ ...template({ id: 'a', name: 'A' }), priority: null }],
      save_stationery: () => null,
      refresh_menu: () => Promise.reject('no menu bar'),
    });
    const store = new StationeryStore();
    await store.load();
    expect(store.items).toEqual([template({ id: 'a', name: 'A' })]);
    await store.upsert(template({ id: 'b', name: 'B' }));
    await store.upsert(template({ id: 'a', name: 'A2' }));
    expect(store.items.map((s) => s.name)).toEqual(['A2', 'B']);
    await store.remove('a');
    expect(store.items.map((s) => s.id)).toEqual(['b']);
    const saves = shell.calls.filter((c) => c.command === 'save_stationery').map((c) => (c.args?.stationery as Stationery[]).map((s) => s.id));
    expect(saves).toEqual([['a', 'b'], ['a', 'b'], ['b']]);
    expect(warn).toHaveBeenCalledWith('Could not rebuild the menu after saving stationery:', 'no menu bar');
    // Each save is told to the other windows by this one.
    expect(shell.emitted).toEqual(Array(3).fill({ event: 'stationery-changed', payload: null }));
  });

  it('a failed save leaves the list as it was and tells no window', async () => {
    const shell = installFakeShell({ get_stationery: () => [template({ id: 'a' })], save_stationery: () => Promise.reject('disk full') });
    const store = new StationeryStore();
    await store.load();
    await expect(store.upsert(template({ id: 'b' }))).rejects.toBe('disk full');
    expect(store.items.map((s) => s.id)).toEqual(['a']);
    expect(shell.emitted).toEqual([]);
  });

  it('a list that failed to load is empty, loaded, and never saved over', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = installFakeShell({ get_stationery: () => Promise.reject('config.toml is unreadable'), save_stationery: () => null });
    const store = new StationeryStore();
    await store.initialize();
    expect(store).toMatchObject({ items: [], loaded: true, loadError: 'config.toml is unreadable' });
    await expect(store.upsert(template())).rejects.toThrow('config.toml is unreadable');
    expect(shell.calls.some((c) => c.command === 'save_stationery')).toBe(false);
    await store.initialize();
    expect(shell.calls.filter((c) => c.command === 'get_stationery')).toHaveLength(1);
  });
});

// ---- the view -----------------------------------------------------------------

function resetStores() {
  stationery.items = [];
  stationery.loaded = false;
  stationery.loadError = null;
  signatures.byAccount.clear();
  signatures.failed.clear();
}

describe('the Stationery view', () => {
  beforeEach(resetStores);
  afterEach(() => {
    cleanup();
    removeFakeShell();
    vi.restoreAllMocks();
  });

  async function openView(handlers: Parameters<typeof installFakeShell>[0]): Promise<FakeShell> {
    const shell = installFakeShell({ refresh_menu: () => null, ...handlers });
    const { default: StationeryView } = await import('../src/views/StationeryView.svelte');
    render(StationeryView);
    return shell;
  }
  const saved = (shell: FakeShell) => shell.calls.filter((c) => c.command === 'save_stationery').map((c) => c.args?.stationery as Stationery[]);

  it('a new template needs a name; saved, it shows as a card', async () => {
    const shell = await openView({ get_stationery: () => [], save_stationery: () => null });
    await screen.findByText(t('stationery.none'));
    await fireEvent.click(screen.getByRole('button', { name: `+ ${t('stationery.new')}` }));
    expect(screen.getByRole('heading', { name: t('stationery.newHeading') })).toBeTruthy();
    await fireEvent.input(screen.getByLabelText(t('contacts.name')), { target: { value: '   ' } });
    await fireEvent.click(screen.getByRole('button', { name: t('common.save') }));
    await screen.findByText(t('stationery.nameRequired'));
    expect(saved(shell)).toEqual([]);
    await fireEvent.input(screen.getByLabelText(t('contacts.name')), { target: { value: '  Support reply ' } });
    await fireEvent.input(screen.getByLabelText(t('stationery.subject')), { target: { value: 'About your request' } });
    await fireEvent.change(screen.getByLabelText(t('compose.priority')), { target: { value: '2' } });
    await fireEvent.click(screen.getByRole('button', { name: t('common.save') }));
    await screen.findByText(t('stationery.saved', { name: 'Support reply' }));
    expect(saved(shell)[0]).toEqual([
      expect.objectContaining({ name: 'Support reply', subject: 'About your request', priority: 2, bodyType: '', body: '' }),
    ]);
    expect(screen.queryByRole('heading', { name: t('stationery.newHeading') })).toBeNull();
    const card = document.querySelector('.card')!;
    expect(card.textContent).toContain(t('stationery.subjectLine', { text: 'About your request' }));
    expect(card.textContent).toContain(t('stationery.noBody'));
  });

  it('editing keeps the body type; "Leave unchanged" removes the priority; deleting the open one closes it', async () => {
    const shell = await openView({
      get_stationery: () => [template({ id: 'a', name: 'HTML note', bodyType: 'html', priority: 1, body: 'x'.repeat(150) })],
      save_stationery: () => null,
    });
    await waitFor(() => expect(document.querySelector('[data-stationery-id="a"]')).not.toBeNull());
    expect(document.querySelector('.excerpt')?.textContent).toBe('x'.repeat(100));
    await fireEvent.click(screen.getByRole('button', { name: t('common.edit') }));
    expect(screen.getByRole('heading', { name: t('stationery.editHeading') })).toBeTruthy();
    await fireEvent.change(screen.getByLabelText(t('compose.priority')), { target: { value: '' } });
    await fireEvent.click(screen.getByRole('button', { name: t('common.save') }));
    await screen.findByText(t('stationery.saved', { name: 'HTML note' }));
    const first = saved(shell)[0][0];
    expect(first.bodyType).toBe('html');
    expect('priority' in first).toBe(false);
    await fireEvent.click(screen.getByRole('button', { name: t('common.edit') }));
    await fireEvent.click(screen.getByRole('button', { name: t('common.delete') }));
    await screen.findByText(t('stationery.deleted', { name: 'HTML note' }));
    expect(screen.queryByRole('heading', { name: t('stationery.editHeading') })).toBeNull();
    expect(saved(shell)[1]).toEqual([]);
  });

  it('a list that could not be read shows the error with a retry and offers nothing to save', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let failing = true;
    const shell = await openView({
      get_stationery: () => (failing ? Promise.reject('config.toml is unreadable') : [template({ id: 'a', name: 'Kept' })]),
      save_stationery: () => null,
    });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain(t('stationery.loadFailed', { error: 'config.toml is unreadable' }));
    expect(screen.queryByText(t('stationery.none'))).toBeNull();
    const create = screen.getByRole('button', { name: `+ ${t('stationery.new')}` }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    expect(create.title).toBe(t('stationery.readOnly'));
    failing = false;
    await fireEvent.click(screen.getByRole('button', { name: t('common.retry') }));
    await screen.findByText('Kept');
    expect(create.disabled).toBe(false);
    expect(saved(shell)).toEqual([]);
  });

  it('a failed save keeps the editor open and says why', async () => {
    await openView({ get_stationery: () => [], save_stationery: () => Promise.reject('disk full') });
    await fireEvent.click(await screen.findByRole('button', { name: `+ ${t('stationery.new')}` }));
    await fireEvent.input(screen.getByLabelText(t('contacts.name')), { target: { value: 'Note' } });
    await fireEvent.click(screen.getByRole('button', { name: t('common.save') }));
    await screen.findByText(t('stationery.saveFailed', { error: 'disk full' }));
    expect(screen.getByRole('heading', { name: t('stationery.newHeading') })).toBeTruthy();
  });
});

// ---- the composer and the menus ----------------------------------------------

const ACCOUNTS = [
  { id: 'acc', name: 'Work', email: 'me@work.test', enabled: true, stationeryId: 'hello', identities: [{ id: 'sales', name: 'Sales', email: 'sales@work.test', stationeryId: 'offer' }] },
  { id: 'home', name: 'Home', email: 'me@home.test', enabled: true },
] as unknown as Account[];

const TEMPLATES = [
  template({ id: 'hello', name: 'Hello', subject: 'Greetings', body: 'Hello,', priority: 2 }),
  template({ id: 'offer', name: 'Offer', to: 'buyer@example.test', cc: 'boss@example.test', body: 'Our offer:' }),
  template({ id: 'rich', name: 'Rich', body: '<p>Styled</p>', bodyType: 'html' }),
];

function draft(fields: Partial<DraftInput> = {}): DraftInput {
  return { ...newDraft('acc', 'text'), ...fields };
}

describe('stationery in the composer', () => {
  beforeEach(() => {
    resetStores();
    accounts.accounts = ACCOUNTS;
  });
  afterEach(() => {
    cleanup();
    removeFakeShell();
    localStorage.clear();
    vi.restoreAllMocks();
  });

  async function openComposer(d: DraftInput): Promise<FakeShell> {
    const shell = installFakeShell({
      pgp_availability: () => ({ canSign: false, canEncrypt: false, missingKeys: [], unusableKeys: [], signingProblem: null }),
      get_stationery: () => TEMPLATES,
      get_signatures: () => [],
      refresh_menu: () => null,
    });
    const key = pushPendingCompose(localStorage, { draft: d });
    const { router } = await import('../src/lib/router.svelte');
    router.push('/compose', { handover: key, standalone: 'true' });
    const { default: ComposeView } = await import('../src/views/ComposeView.svelte');
    render(ComposeView);
    await waitFor(() => expect(document.querySelector('.composer')?.getAttribute('data-loaded')).toBe('true'));
    return shell;
  }
  const value = (selector: string) => (document.querySelector(`.composer ${selector}`) as HTMLInputElement | null)?.value;

  it.each([
    ['a new blank message of the account', draft(), 'Greetings', 'Hello,'],
    ['a new blank message of an identity', draft({ identityId: 'sales' }), '', 'Our offer:'],
    ['a reply', draft({ subject: 'Re: x', body: '\n\nOn Mon, Ann wrote:\n> hi', replyToMessageId: 'acc:INBOX:1' }), 'Re: x', '\n\nOn Mon, Ann wrote:\n> hi'],
    ['a message with words already', draft({ body: 'Mine' }), '', 'Mine'],
  ])('%s opens with subject %j and body %j', async (_what, d, subject, body) => {
    await openComposer(d);
    await waitFor(() => expect(value('textarea.body-text')).toBe(body));
    expect(value('input.subject')).toBe(subject);
  });

  it('choosing an identity fills its template into the blank fields and shows Cc', async () => {
    await openComposer(draft({ accountId: 'home', to: [{ email: 'carol@example.test' }] }));
    expect(value('textarea.body-text')).toBe('');
    await fireEvent.change(document.querySelector('.composer select.from')!, { target: { value: 'acc::sales' } });
    expect(value('textarea.body-text')).toBe('Our offer:');
    expect(value('input[aria-label="To:"]')).toBe('carol@example.test');
    expect(value('input[aria-label="Cc:"]')).toBe('boss@example.test');
  });

  it('the chooser applies the whole template, switches the mode without converting, and returns to its first entry', async () => {
    await openComposer(draft({ body: 'a < b' }));
    const chooser = document.querySelector('.composer select.stationery-choice') as HTMLSelectElement;
    expect([...chooser.options].map((o) => o.textContent)).toEqual([t('compose.stationeryPick'), 'Hello', 'Offer', 'Rich']);
    await fireEvent.change(chooser, { target: { value: 'rich' } });
    expect(chooser.value).toBe('');
    expect(value('select.mode-choice')).toBe('html');
    await waitFor(() => expect(document.querySelector('.composer .html-editor')?.innerHTML).toBe('<p>Styled</p>\n\na &lt; b'));
  });

  it('the compose menu applies a template it names and ignores one that is gone', async () => {
    const shell = await openComposer(draft({ subject: 'Mine' }));
    shell.fire('menu-action', 'compose:stationery:gone');
    expect(value('input.subject')).toBe('Mine');
    shell.fire('menu-action', 'compose:stationery:hello');
    await waitFor(() => expect(value('input.subject')).toBe('Greetings'));
    expect(value('select[aria-label="' + t('compose.priority') + '"]')).toBe('2');
  });

  it('without a readable list there is no chooser and no default template', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = installFakeShell({
      pgp_availability: () => ({ canSign: false, canEncrypt: false, missingKeys: [], unusableKeys: [], signingProblem: null }),
      get_stationery: () => Promise.reject('unreadable'),
      get_signatures: () => [],
    });
    const key = pushPendingCompose(localStorage, { draft: draft() });
    const { router } = await import('../src/lib/router.svelte');
    router.push('/compose', { handover: key, standalone: 'true' });
    const { default: ComposeView } = await import('../src/views/ComposeView.svelte');
    render(ComposeView);
    await waitFor(() => expect(document.querySelector('.composer')?.getAttribute('data-loaded')).toBe('true'));
    expect(shell.calls.filter((c) => c.command === 'get_stationery')).toHaveLength(1);
    expect(document.querySelector('.composer select.stationery-choice')).toBeNull();
    expect(value('textarea.body-text')).toBe('');
  });
});

describe('new-with and reply-with from the main menu', () => {
  beforeEach(() => {
    resetStores();
    accounts.accounts = ACCOUNTS;
    accounts.selectedAccountId = null;
    messages.selectedMessageId = null;
  });
  afterEach(() => {
    removeFakeShell();
    localStorage.clear();
    vi.restoreAllMocks();
  });

  const handed = (): DraftInput[] => (JSON.parse(localStorage.getItem(PENDING_COMPOSE_KEY) ?? '[]') as { draft: DraftInput }[]).map((e) => e.draft);

  async function run(id: string, handlers: Parameters<typeof installFakeShell>[0] = {}) {
    const alerts: string[] = [];
    vi.spyOn(window, 'alert').mockImplementation((text) => void alerts.push(String(text)));
    const shell = installFakeShell({ get_stationery: () => TEMPLATES, open_compose_window: () => 'compose', ...handlers });
    const { runMenuAction } = await import('../src/composables/menuActions.svelte');
    expect(runMenuAction(id)).toBe(true);
    await waitFor(() => expect(alerts.length > 0 || shell.calls.some((c) => c.command === 'open_compose_window')).toBe(true));
    return { alerts, shell };
  }

  it('new-with opens a new message of the first account with the template applied', async () => {
    const { alerts } = await run('new-with:offer');
    expect(alerts).toEqual([]);
    expect(handed()).toEqual([expect.objectContaining({ accountId: 'acc', body: 'Our offer:', to: [{ email: 'buyer@example.test' }] })]);
  });

  it.each([
    ['new-with:gone', t('stationery.gone')],
    ['reply-with:hello', t('stationery.noMessage')],
  ])('%s says %j and opens nothing', async (id, text) => {
    const { alerts, shell } = await run(id);
    expect(alerts).toEqual([text]);
    expect(shell.calls.some((c) => c.command === 'open_compose_window')).toBe(false);
  });

  it('reply-with fills only what the reply leaves blank', async () => {
    messages.selectedMessageId = 'acc:INBOX:7';
    const message = {
      id: 'acc:INBOX:7',
      accountId: 'acc',
      subject: 'Plans',
      from: [{ name: 'Ann', email: 'ann@example.test' }],
      to: [{ email: 'me@work.test' }],
      cc: [],
      date: '2026-12-17T10:00:00Z',
      textBody: 'hi',
      htmlBody: null,
      attachments: [],
    };
    const { alerts } = await run('reply-with:offer', { get_message: () => message, mark_as_read: () => null });
    expect(alerts).toEqual([]);
    const [reply] = handed();
    expect(reply).toMatchObject({ replyToMessageId: 'acc:INBOX:7', subject: 'Re: Plans', to: [{ name: 'Ann', email: 'ann@example.test' }] });
    expect(reply.cc).toEqual([{ email: 'boss@example.test' }]);
    expect(reply.body.startsWith('Our offer:\n\n')).toBe(true);
    expect(reply.body).toContain('> hi');
  });

  it('new-with without any account asks for one first', async () => {
    accounts.accounts = [];
    const { alerts } = await run('new-with:hello');
    expect(alerts).toEqual([t('stationery.noAccount')]);
  });
});
