// Signatures: the form a signature takes in each composition mode, where
// the quoted part of a reply or forward begins, taking a placed signature
// out again (marked HTML blocks included), the store, the Signatures view
// and the composer's placement as the person changes mode and account.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Mode } from '../src/lib/compose/bodyText';
import { convertBody } from '../src/lib/compose/bodyText';
import { pushPendingCompose, type DraftInput } from '../src/lib/compose/drafts';
import {
  convertSignature,
  htmlToPlainText,
  placeSignature,
  quoteStartIndex,
  removeMarkedSignatures,
  signatureBlock,
  withoutSignature,
  type Placement,
  type Signature,
  type SignatureFormat,
} from '../src/lib/compose/signatures';
import { t } from '../src/lib/i18n.svelte';
import { accounts, type Account } from '../src/stores/accounts.svelte';
import { displayPrefs } from '../src/stores/displayPrefs.svelte';
import { SignaturesStore, signatures } from '../src/stores/signatures.svelte';
import { stationery } from '../src/stores/stationery.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

const PLAIN = 'Ann & Bob <ann@example.test>\n"The Team"';
const MARKDOWN = '**Ann**\nSupport';
const RENDERED = '<p><strong>Ann</strong><br>Support</p><img src=x onerror="alert(1)"><script>alert(2)</script>';
const HTML = '<p>Ann <b>Smith</b></p><div>Line 2</div>';

describe('a signature in each composition mode', () => {
  const rows: [Mode, SignatureFormat | undefined, string, string | undefined, string][] = [
    ['html', 'html', HTML, undefined, HTML],
    ['html', 'markdown', MARKDOWN, RENDERED, '<p><strong>Ann</strong><br>Support</p><img src="x">'],
    ['html', 'markdown', MARKDOWN, undefined, '**Ann**<br>Support'],
    ['html', 'plaintext', PLAIN, undefined, 'Ann &amp; Bob &lt;ann@example.test&gt;<br>&quot;The Team&quot;'],
    ['html', undefined, 'one\r\ntwo', undefined, 'one<br>two'],
    ['markdown', 'markdown', MARKDOWN, RENDERED, MARKDOWN],
    ['markdown', 'plaintext', 'one\n\ntwo  \nthree\nfour', undefined, 'one  \n\ntwo  \nthree  \nfour'],
    ['markdown', 'html', HTML, undefined, 'Ann Smith  \nLine 2'],
    ['plaintext', 'html', HTML, undefined, 'Ann Smith\nLine 2'],
    ['plaintext', 'plaintext', PLAIN, undefined, PLAIN],
    ['plaintext', 'markdown', MARKDOWN, RENDERED, MARKDOWN],
  ];
  it.each(rows)('%s message, %s signature', (mode, format, content, rendered, expected) => {
    expect(convertSignature(content, format, mode, rendered)).toBe(expected);
  });

  it.each([
    ['plaintext', '\n\n-- \nBob'],
    ['markdown', '\n\n--  \nBob'],
    ['html', '<br><br>-- <br>Bob'],
  ] as [Mode, string][])('is introduced by the separator of %s', (mode, block) => {
    expect(signatureBlock({ id: 's', name: 'S', content: 'Bob', isDefault: true, format: 'plaintext' }, mode)).toBe(block);
  });

  it.each([
    ['<div>a</div><div>b</div>', 'a\nb'],
    ['a<br>b<br/>c', 'a\nb\nc'],
    ['<p>a</p><p></p><p></p><p></p><p>b</p>', 'a\n\nb'],
    ['<ul><li>x</li><li>y</li></ul><h2>z</h2>', 'x\ny\nz'],
    ['<table><tr><td>1</td></tr><tr><td>2</td></tr></table>', '1\n2'],
  ])('HTML %j reads as text %j', (html, text) => {
    expect(htmlToPlainText(html)).toBe(text);
  });
});

describe('where the quoted part begins', () => {
  it.each([
    ['plaintext', 'Thanks\n\nOn Mon, Bob wrote:\n> hi', 6],
    ['plaintext', '\n\n  On 2 May, bob@example.test wrote:\n> hi', 0],
    ['plaintext', 'See below\n\n---------- Forwarded message ---------\nFrom: x', 9],
    ['markdown', 'Hi\n\nOn Mon, Bob wrote:', 2],
    ['plaintext', 'Just text\nOnly words', -1],
    ['plaintext', 'On Mon, Bob wrote: at the very start', -1],
    ['plaintext', 'Hi\n\non Mon, bob wrote:', -1],
    ['plaintext', 'Hi\n\nOnce, Bob wrote: nothing', -1],
    ['html', '<p>Hi</p><br><br><div>On Mon, Bob wrote:</div><blockquote>x</blockquote>', 9],
    ['html', '<div>Hi</div><div><span>On Mon, Bob wrote:</span></div>', 13],
    ['html', '<div>Hi</div><div>On Mon, <b>Bob</b> wrote:</div>', -1],
    ['html', '<DIV>on Mon, x WROTE:</DIV>', 0],
    ['html', '<br><br><div>---------- Forwarded message ---------</div>', 0],
    ['html', '<div>Hi</div>\n <blockquote>x</blockquote>', 13],
    ['html', '<p>Hi</p><div class="extra gmail_quote">x</div>', 9],
    ['html', '<p>Hi</p><div class="moz-cite-prefix">x</div>', 9],
    ['html', '<p>Hi</p><div class="notgmail_quote">x</div>', -1],
    ['html', '<p>Hi</p><div type="cite">x</div>', 9],
    ['html', '<div>Online we wrote: nothing quoted</div>', -1],
    ['html', '<p>Hi</p>', -1],
  ] as [Mode, string, number][])('%s %j at %d', (mode, body, at) => {
    expect(quoteStartIndex(body, mode)).toBe(at);
  });
});

describe('marked signature blocks in an HTML body', () => {
  const mark = (inner: string) => `<div data-lkw-signature="1">${inner}</div>`;
  const BOB = '<br><br>-- <br>Bob';
  const rows: { what: string; body: string; last: string; candidates: string[]; result: string }[] = [
    { what: 'the block placed last goes whole', body: `<div>Hi</div>${mark(BOB)}`, last: BOB, candidates: [], result: '<div>Hi</div>' },
    {
      what: 'words typed into the block stay, unmarked',
      body: mark(`PS: call me${BOB}`),
      last: BOB,
      candidates: [],
      result: '<div>PS: call me</div>',
    },
    {
      what: 'markup written differently is still recognised',
      body: mark('<br><br>-- <br>Bob &amp; Co'),
      last: '<br/><br />-- <br>Bob & Co',
      candidates: [],
      result: '',
    },
    {
      what: 'without the last placement the longest signature of the account is taken',
      body: mark('<br><br>-- <br>Bob Smith'),
      last: '',
      candidates: [BOB, '<br><br>-- <br>Bob Smith'],
      result: '',
    },
    {
      what: 'an edited signature still starting with the separator goes whole',
      body: `<div>Hi</div>${mark('<br><br>-- <br>Rob (edited)')}`,
      last: BOB,
      candidates: [BOB],
      result: '<div>Hi</div>',
    },
    { what: 'a separator written with a no-break space counts', body: mark('--&nbsp;<br>changed'), last: BOB, candidates: [], result: '' },
    {
      what: 'a block whose separator was removed too is the person’s own text',
      body: `<div>Hi</div>${mark('My own closing words')}`,
      last: BOB,
      candidates: [BOB],
      result: '<div>Hi</div><div>My own closing words</div>',
    },
    { what: 'every marked block is looked at', body: `${mark(BOB)}<div>Hi</div>${mark(BOB)}`, last: BOB, candidates: [], result: '<div>Hi</div>' },
  ];
  it.each(rows)('$what', ({ body, last, candidates, result }) => {
    expect(removeMarkedSignatures(body, last, candidates)).toBe(result);
  });
});

const bob: Signature = { id: 'bob', name: 'Bob', content: 'Bob', isDefault: true, format: 'plaintext' };
const formal: Signature = { id: 'formal', name: 'Formal', content: '<b>Robert</b> Smith', isDefault: false, format: 'html' };
const nothing: Placement = { body: '', insertedSignature: '', insertedAboveQuote: false };
const place = (placed: Placement, next: Signature | null, mode: Mode, aboveQuote = false) =>
  placeSignature(placed, next, mode, { signatures: [bob, formal], aboveQuote });

describe('placing a signature', () => {
  const reply = '\n\nOn Mon, Ann wrote:\n> hi';
  const htmlReply = '<br><br><div>On Mon, Ann wrote:</div><blockquote>hi</blockquote>';
  it.each([
    ['a new plain message', '', 'plaintext', false, '\n\n-- \nBob', false],
    ['a plain reply, below the quote', reply, 'plaintext', false, `${reply}\n\n-- \nBob`, false],
    ['a plain reply, above the quote', reply, 'plaintext', true, `\n\n-- \nBob${reply}`, true],
    ['a blank HTML message', '', 'html', false, '<div><br></div><div data-lkw-signature="1"><br><br>-- <br>Bob</div>', false],
    [
      'an HTML reply starting with its quote',
      htmlReply,
      'html',
      true,
      `<div><br></div><div data-lkw-signature="1"><br><br>-- <br>Bob</div>${htmlReply}`,
      true,
    ],
    ['an HTML message with words', '<div>Hi</div>', 'html', true, '<div>Hi</div><div data-lkw-signature="1"><br><br>-- <br>Bob</div>', false],
  ] as [string, string, Mode, boolean, string, boolean][])('%s', (_what, body, mode, above, expected, wentAbove) => {
    const placed = place({ ...nothing, body }, bob, mode, above);
    expect(placed.body).toBe(expected);
    expect(placed.insertedAboveQuote).toBe(wentAbove);
  });

  it('another signature takes the place of the one placed', () => {
    const first = place({ ...nothing, body: 'Hello' }, bob, 'plaintext');
    const second = place({ ...first, body: first.body + '\nmore words' }, formal, 'plaintext');
    expect(second.body).toBe('Hello\nmore words\n\n-- \nRobert Smith');
    const none = place(second, null, 'plaintext');
    expect(none).toEqual({ body: 'Hello\nmore words', insertedSignature: '', insertedAboveQuote: false });
  });

  it('placed above the quote, the first copy of the text is the one taken out', () => {
    const body = '\n\nOn Mon, Ann wrote:\n> \n> -- \n> Bob';
    const placed = place({ ...nothing, body: body.replace('> -- \n> Bob', '-- \nBob') }, bob, 'plaintext', true);
    expect(place(placed, null, 'plaintext').body).toBe(body.replace('> -- \n> Bob', '-- \nBob'));
  });

  it('plain text to rich HTML and back leaves exactly one signature, in the current form', () => {
    let placed = place({ ...nothing, body: 'Hello' }, bob, 'plaintext');
    const change = (from: Mode, to: Mode) => {
      const stripped = withoutSignature(placed, from, [bob, formal]);
      placed = place({ ...nothing, body: convertBody(stripped, from, to) }, bob, to);
    };
    change('plaintext', 'html');
    expect(placed.body).toBe('Hello<div data-lkw-signature="1"><br><br>-- <br>Bob</div>');
    change('html', 'plaintext');
    expect(placed.body).toBe('Hello\n\n-- \nBob');
    change('plaintext', 'markdown');
    expect(placed.body).toBe('Hello\n\n--  \nBob');
  });
});

// ---- the store --------------------------------------------------------------

describe('the signatures store', () => {
  afterEach(() => removeFakeShell());

  it('keeps one default when saving, and reloads the saved list', async () => {
    const stored: unknown[] = [];
    const shell = installFakeShell({
      save_signatures: (args) => void stored.splice(0, stored.length, ...(args?.signatures as unknown[])),
      get_signatures: () => stored.map((s) => ({ ...(s as object), renderedHtml: undefined })),
    });
    const store = new SignaturesStore();
    const ok = await store.saveForAccount('acc', [
      { ...bob, isDefault: true, renderedHtml: '<p>x</p>' },
      { ...formal, isDefault: true },
      { id: 'old', name: 'Old', content: 'x', isDefault: false, format: 'plaintext' },
    ]);
    expect(ok).toBe(true);
    const sent = shell.calls.find((c) => c.command === 'save_signatures')?.args;
    expect(sent?.accountId).toBe('acc');
    expect((sent?.signatures as Signature[]).map((s) => [s.id, s.isDefault, s.format])).toEqual([
      ['bob', true, 'plaintext'],
      ['formal', false, 'html'],
      ['old', false, 'plaintext'],
    ]);
    expect(sent?.signatures as object[]).not.toContainEqual(expect.objectContaining({ renderedHtml: expect.anything() }));
    expect(store.getDefault('acc')?.id).toBe('bob');
    // The other windows are told by this one.
    expect(shell.emitted).toEqual([{ event: 'signatures-changed', payload: 'acc' }]);
  });

  it('a list that failed to load reads as none and cannot be saved over', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let failing = true;
    const shell = installFakeShell({
      get_signatures: () => (failing ? Promise.reject('config.toml is unreadable') : [bob]),
      save_signatures: () => null,
    });
    const store = new SignaturesStore();
    expect(await store.loadForAccount('acc')).toEqual([]);
    expect(store.failed.get('acc')).toBe('config.toml is unreadable');
    expect(await store.saveForAccount('acc', [])).toBe(false);
    expect(shell.calls.some((c) => c.command === 'save_signatures')).toBe(false);
    failing = false;
    expect(await store.loadForAccount('acc')).toEqual([bob]);
    expect(store.failed.has('acc')).toBe(false);
    expect(await store.saveForAccount('acc', [bob])).toBe(true);
  });

  it('a failed save says so and tells no window', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = installFakeShell({ get_signatures: () => [], save_signatures: () => Promise.reject('disk full') });
    expect(await new SignaturesStore().saveForAccount('acc', [bob])).toBe(false);
    expect(shell.emitted).toEqual([]);
  });
});

// ---- the view and the composer ---------------------------------------------

const ACCOUNTS = [
  { id: 'acc', name: 'Work', email: 'me@work.test', enabled: true },
  { id: 'home', name: 'Home', email: 'me@home.test', enabled: true },
] as Account[];

function resetStores() {
  accounts.accounts = ACCOUNTS;
  accounts.loaded = true;
  accounts.loadError = null;
  signatures.byAccount.clear();
  signatures.failed.clear();
  stationery.items = [];
  stationery.loaded = false;
  stationery.loadError = null;
  displayPrefs.signatureAboveQuote = false;
}

describe('the Signatures view', () => {
  beforeEach(resetStores);
  afterEach(() => {
    cleanup();
    removeFakeShell();
    vi.restoreAllMocks();
  });

  async function openView(handlers: Parameters<typeof installFakeShell>[0]): Promise<FakeShell> {
    const shell = installFakeShell({ refresh_menu: () => null, ...handlers });
    const { default: SignaturesView } = await import('../src/views/SignaturesView.svelte');
    render(SignaturesView);
    return shell;
  }

  it('a list that could not be read shows the error with a retry, and nothing can be saved', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let failing = true;
    const shell = await openView({
      get_signatures: () => (failing ? Promise.reject('config.toml is unreadable') : [bob]),
      save_signatures: () => null,
    });
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain(t('signatures.loadFailed', { error: 'config.toml is unreadable' }));
    const save = screen.getByRole('button', { name: t('common.save') }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    expect(screen.queryByRole('button', { name: `+ ${t('signatures.add')}` })).toBeNull();
    await fireEvent.click(save);
    expect(shell.calls.some((c) => c.command === 'save_signatures')).toBe(false);

    failing = false;
    await fireEvent.click(screen.getByRole('button', { name: t('common.retry') }));
    await waitFor(() => expect(document.querySelector('[data-signature-id="bob"]')).not.toBeNull());
    expect(save.disabled).toBe(false);
  });

  it('adds, chooses the default, removes and saves the edited list', async () => {
    const stored: Signature[][] = [];
    const shell = await openView({
      get_signatures: () => stored.at(-1) ?? [],
      save_signatures: (args) => void stored.push(args?.signatures as Signature[]),
    });
    const add = await screen.findByRole('button', { name: `+ ${t('signatures.add')}` });
    await fireEvent.click(add);
    await fireEvent.click(add);
    await fireEvent.click(add);
    const radios = () => [...document.querySelectorAll<HTMLInputElement>('.card input[type="radio"]')];
    expect(radios().map((r) => r.checked)).toEqual([true, false, false]);
    await fireEvent.click(radios()[2]);
    expect(radios().map((r) => r.checked)).toEqual([false, false, true]);
    // the default removed: the first card left takes it
    await fireEvent.click(screen.getAllByRole('button', { name: t('signatures.remove') })[2]);
    expect(radios().map((r) => r.checked)).toEqual([true, false]);
    const names = [...document.querySelectorAll<HTMLInputElement>('.card input.name')].map((i) => i.value);
    expect(names).toEqual([t('signatures.defaultName', { count: 1 }), t('signatures.defaultName', { count: 2 })]);
    await fireEvent.input(document.querySelectorAll('.card textarea')[0], { target: { value: 'Best,\nMe' } });
    await fireEvent.click(screen.getByRole('button', { name: t('common.save') }));
    await screen.findByText(t('signatures.saved'));
    expect(called(shell, 'save_signatures')[0].args?.accountId).toBe('acc');
    expect(stored[0].map((s) => [s.content, s.isDefault, s.format])).toEqual([
      ['Best,\nMe', true, 'plaintext'],
      ['', false, 'plaintext'],
    ]);
    expect(stored[0][0].id).toMatch(/^sig-\d+-[0-9a-z]{6}$/);
  });

  it('choosing another account shows its list, and a failed save keeps the edits', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await openView({
      get_signatures: (args) => (args?.accountId === 'home' ? [{ ...formal, isDefault: true }] : [bob]),
      save_signatures: () => Promise.reject('disk full'),
    });
    await waitFor(() => expect(document.querySelector('[data-signature-id="bob"]')).not.toBeNull());
    await fireEvent.change(screen.getByRole('combobox', { name: t('signatures.account') }), { target: { value: 'home' } });
    await waitFor(() => expect(document.querySelector('[data-signature-id="formal"]')).not.toBeNull());
    expect(document.querySelector('[data-signature-id="bob"]')).toBeNull();
    expect((document.querySelector('[data-signature-id="formal"] select') as HTMLSelectElement).value).toBe('html');
    await fireEvent.click(screen.getByRole('button', { name: t('common.save') }));
    await screen.findByText(t('signatures.saveFailed'));
    expect(document.querySelector('[data-signature-id="formal"]')).not.toBeNull();
  });

  it('without accounts says to add one first', async () => {
    accounts.accounts = [];
    await openView({ get_accounts: () => [] });
    await screen.findByText(t('signatures.noAccountsHelp'));
    expect(screen.getByText(t('sidebar.noAccounts'))).toBeTruthy();
  });
});

const called = (shell: FakeShell, command: string) => shell.calls.filter((c) => c.command === command);

function draft(fields: Partial<DraftInput> = {}): DraftInput {
  return {
    accountId: 'acc',
    to: [{ email: 'carol@example.test' }],
    cc: [],
    bcc: [],
    subject: '',
    body: '',
    bodyType: 'text',
    attachments: [],
    signMessage: false,
    encryptMessage: false,
    ...fields,
  } as DraftInput;
}

const SIGNATURES: Record<string, Signature[]> = {
  acc: [
    { ...bob },
    { id: 'md', name: 'Markdown', content: '**Bob**', isDefault: false, format: 'markdown', renderedHtml: '<p><strong>Bob</strong></p>' },
  ],
  home: [{ id: 'cheers', name: 'Cheers', content: 'Cheers, B', isDefault: true, format: 'plaintext' }],
  bare: [],
};

describe('signatures in the composer', () => {
  beforeEach(() => {
    resetStores();
    accounts.accounts = [...ACCOUNTS, { id: 'bare', name: 'Bare', email: 'me@bare.test', enabled: true } as Account];
  });
  afterEach(() => {
    cleanup();
    removeFakeShell();
    localStorage.clear();
    vi.restoreAllMocks();
  });

  async function openComposer(
    d: DraftInput,
    queuedMessageId?: string,
    handlers: Parameters<typeof installFakeShell>[0] = {},
  ): Promise<FakeShell> {
    const shell = installFakeShell({
      pgp_availability: () => ({ canSign: false, canEncrypt: false, missingKeys: [], unusableKeys: [], signingProblem: null }),
      get_stationery: () => [],
      get_signatures: (args) => SIGNATURES[args?.accountId as string] ?? [],
      get_queued_messages: () => [],
      refresh_menu: () => null,
      ...handlers,
    });
    const key = pushPendingCompose(localStorage, queuedMessageId ? { draft: d, queuedMessageId } : { draft: d });
    const { router } = await import('../src/lib/router.svelte');
    router.push('/compose', { handover: key, standalone: 'true' });
    const { default: ComposeView } = await import('../src/views/ComposeView.svelte');
    render(ComposeView);
    await waitFor(() => expect(document.querySelector('.composer')?.getAttribute('data-loaded')).toBe('true'));
    return shell;
  }

  const text = () => (document.querySelector('.composer textarea.body-text') as HTMLTextAreaElement).value;
  const html = () => document.querySelector('.composer .html-editor')?.innerHTML ?? '';
  const chooser = () => document.querySelector('.composer select.signature-choice') as HTMLSelectElement | null;
  const modeTo = (mode: Mode) => fireEvent.change(document.querySelector('.composer select.mode-choice')!, { target: { value: mode } });
  const fromTo = (value: string) => fireEvent.change(document.querySelector('.composer select.from')!, { target: { value } });

  it.each([
    ['a new message', {}, undefined, '\n\n-- \nBob'],
    ['a reply', { body: '\n\nOn Mon, Ann wrote:\n> hi', replyToMessageId: 'acc:INBOX:1' }, undefined, '\n\nOn Mon, Ann wrote:\n> hi\n\n-- \nBob'],
    ['a draft reopened from Drafts', { id: 'acc:Drafts:4', body: 'Half done' }, undefined, 'Half done'],
    ['an outbox entry', { body: 'Queued words' }, 'q1', 'Queued words'],
  ] as [string, Partial<DraftInput>, string | undefined, string][])('%s opens with %j', async (_what, fields, queued, body) => {
    await openComposer(draft(fields), queued);
    await waitFor(() => expect(text()).toBe(body));
  });

  it('the chooser puts another signature in place of the one placed, or none', async () => {
    await openComposer(draft());
    await waitFor(() => expect(chooser()?.value).toBe('bob'));
    expect([...chooser()!.options].map((o) => o.textContent)).toEqual([t('compose.noSignature'), 'Bob', 'Markdown']);
    await fireEvent.change(chooser()!, { target: { value: 'md' } });
    expect(text()).toBe('\n\n-- \n**Bob**');
    await fireEvent.change(chooser()!, { target: { value: '' } });
    expect(text()).toBe('');
  });

  it('plain text → rich HTML → plain text keeps exactly one signature, in the form of the mode', async () => {
    await openComposer(draft({ body: 'Hello there' }));
    await waitFor(() => expect(text()).toBe('Hello there\n\n-- \nBob'));
    await fireEvent.change(chooser()!, { target: { value: 'md' } });
    await modeTo('html');
    await waitFor(() => expect(html()).toContain('<strong>Bob</strong>'));
    expect(html().match(/data-lkw-signature/g)).toHaveLength(1);
    // the person types into the editor; the body follows
    const editor = document.querySelector('.composer .html-editor') as HTMLElement;
    editor.insertAdjacentHTML('afterbegin', '<div>More words</div>');
    await fireEvent.input(editor);
    await modeTo('plaintext');
    await waitFor(() => expect(text()).toBe('More words\nHello there\n\n-- \n**Bob**'));
  });

  it('changing the account swaps the signature, or removes it when the new one has none', async () => {
    const shell = await openComposer(draft({ body: 'Hi' }));
    await waitFor(() => expect(text()).toBe('Hi\n\n-- \nBob'));
    await fromTo('home');
    await waitFor(() => expect(text()).toBe('Hi\n\n-- \nCheers, B'));
    expect(chooser()?.value).toBe('cheers');
    expect(called(shell, 'get_signatures').map((c) => c.args?.accountId)).toEqual(['acc', 'home']);
    await fromTo('bare');
    await waitFor(() => expect(text()).toBe('Hi'));
    expect(chooser()).toBeNull();
  });

  it('in rich HTML the marked block of the old account gives way to the new one', async () => {
    await openComposer(draft({ body: '<div>Hi</div>', bodyType: 'html' }));
    await waitFor(() => expect(html()).toBe('<div>Hi</div><div data-lkw-signature="1"><br><br>-- <br>Bob</div>'));
    await fromTo('home');
    await waitFor(() => expect(html()).toBe('<div>Hi</div><div data-lkw-signature="1"><br><br>-- <br>Cheers, B</div>'));
  });

  it('with no signature placed, an account change only clears the choice', async () => {
    await openComposer(draft({ body: 'Hi' }));
    await waitFor(() => expect(chooser()?.value).toBe('bob'));
    await fireEvent.change(chooser()!, { target: { value: '' } });
    await fromTo('home');
    await waitFor(() => expect(chooser()?.value).toBe(''));
    expect(text()).toBe('Hi');
  });

  it('goes above the quote of a plain reply when the preference says so', async () => {
    displayPrefs.signatureAboveQuote = true;
    await openComposer(draft({ body: 'Sure.\n\nOn Mon, Ann wrote:\n> hi', replyToMessageId: 'acc:INBOX:1' }));
    await waitFor(() => expect(text()).toBe('Sure.\n\n-- \nBob\n\nOn Mon, Ann wrote:\n> hi'));
  });

  it('an account whose signatures cannot be read gets none and no chooser', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const shell = await openComposer(draft({ body: 'Hi' }), undefined, { get_signatures: () => Promise.reject('unreadable') });
    expect(called(shell, 'get_signatures')).toHaveLength(1);
    expect(text()).toBe('Hi');
    expect(chooser()).toBeNull();
  });
});
