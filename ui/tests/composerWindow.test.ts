// The composer window on a stand-in shell: what the person sees when a send
// cannot go ahead or fails half-way, the passphrase prompt of a locked
// signing key, the hold on an outbox entry while it is open, and the quoted
// message's remote images in the rich editor.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { pushPendingCompose, type DraftInput } from '../src/lib/compose/drafts';
import { HELD_ENTRIES_KEY, HOLD_LIFETIME_MS, HOLD_RENEW_MS, heldEntries, holdEntry, releaseEntry } from '../src/lib/compose/heldEntries';
import { t } from '../src/lib/i18n.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

type Handlers = Parameters<typeof installFakeShell>[0];

const NO_PGP = { canSign: false, canEncrypt: false, missingKeys: [], unusableKeys: [], signingProblem: null };

function draft(fields: Partial<DraftInput> = {}): DraftInput {
  return {
    accountId: 'acc',
    to: [{ name: 'Carol', email: 'carol@example.test' }],
    cc: [],
    bcc: [],
    subject: 'Hello',
    body: 'Kind words.',
    bodyType: 'text',
    attachments: [],
    signMessage: false,
    encryptMessage: false,
    ...fields,
  } as DraftInput;
}

async function openComposer(
  d: DraftInput,
  handlers: Handlers,
  queuedMessageId?: string,
  standalone = true,
): Promise<FakeShell> {
  const shell = installFakeShell({
    pgp_availability: () => NO_PGP,
    check_mood: () => ({ level: 0, hits: 0, terms: [] }),
    send_message: () => null,
    close_compose_window: () => null,
    get_queued_messages: () => [],
    refresh_menu: () => null,
    ...handlers,
  });
  const key = pushPendingCompose(localStorage, queuedMessageId ? { draft: d, queuedMessageId } : { draft: d });
  const { router } = await import('../src/lib/router.svelte');
  router.push('/compose', standalone ? { handover: key, standalone: 'true' } : { handover: key });
  const { default: ComposeView } = await import('../src/views/ComposeView.svelte');
  render(ComposeView);
  await waitFor(() => expect(document.querySelector('.composer')?.getAttribute('data-loaded')).toBe('true'));
  return shell;
}

// A compose window made ahead of time, mounted and waiting to be taken,
// with the quote cleaner watched from then on.
async function waitingComposer(signatures: object[], templates: object[] = []): Promise<{ shell: FakeShell; sanitize: MockInstance }> {
  const { default: DOMPurify } = await import('dompurify');
  const shell = installFakeShell({
    pgp_availability: () => NO_PGP,
    // Copies, as each answer of the back end is: a list changed later is a new answer.
    get_stationery: () => [...templates],
    get_signatures: () => [...signatures],
    get_queued_messages: () => [],
  });
  const { router } = await import('../src/lib/router.svelte');
  router.push('/compose', { standalone: 'true', spare: 'true' });
  const { default: ComposeView } = await import('../src/views/ComposeView.svelte');
  render(ComposeView);
  await waitFor(() => expect(shell.listeners.get('compose-taken')?.length).toBe(1));
  return { shell, sanitize: vi.spyOn(DOMPurify, 'sanitize') };
}

const called = (shell: FakeShell, command: string) => shell.calls.filter((c) => c.command === command);
const banner = () => document.querySelector('.composer .banner.error .banner-text')?.textContent ?? null;
// "Not sent:" before the banner's text, or nothing when the text says what happened itself.
const lead = () => document.querySelector('.composer .banner.error strong')?.textContent ?? null;
const send = () => fireEvent.click(screen.getByRole('button', { name: t('compose.send') }));
// The availability answer comes 300 ms after the fields settle.
const availabilityAnswered = (shell: FakeShell) =>
  waitFor(() => expect(called(shell, 'pgp_availability').length).toBeGreaterThan(0), { timeout: 2000 });

afterEach(async () => {
  // The signatures a waiting page read belong to that page only.
  (await import('../src/stores/signatures.svelte')).signatures.byAccount.clear();
  cleanup();
  removeFakeShell();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('what the person sees when a send does not go through', () => {
  const rows: {
    what: string;
    draft: Partial<DraftInput>;
    handlers: Handlers;
    banner: string;
    sends: number;
  }[] = [
    { what: 'no account', draft: { accountId: '' }, handlers: {}, banner: t('compose.noAccount'), sends: 0 },
    {
      what: 'encryption with a Bcc',
      draft: { encryptMessage: true, bcc: [{ email: 'hidden@example.test' }] },
      handlers: { pgp_availability: () => ({ ...NO_PGP, canEncrypt: true }) },
      banner: t('compose.bccBlocksEncryption'),
      sends: 0,
    },
    {
      what: 'the server refuses',
      draft: {},
      handlers: { send_message: () => Promise.reject('550 relay denied') },
      banner: t('compose.couldNotSend', { error: '550 relay denied' }),
      sends: 1,
    },
  ];
  it.each(rows)('$what', async (row) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = await openComposer(draft(row.draft), row.handlers);
    await availabilityAnswered(shell);
    await send();
    await waitFor(() => expect(banner()).toBe(row.banner));
    expect(lead()).toBe(t('compose.notSent'));
    expect(called(shell, 'send_message')).toHaveLength(row.sends);
    expect(called(shell, 'close_compose_window')).toHaveLength(0);
  });

  it('"Let me reword it" sends nothing and gives the text the focus', async () => {
    const shell = await openComposer(draft(), { check_mood: () => ({ level: 3, hits: 7, terms: ['furious'] }) });
    await send();
    const question = await screen.findByRole('dialog', { name: `🌶 ${t('duruRiriz.title')}` });
    // pressed as a mouse presses it: the button takes the focus, then goes
    const reword = within(question).getByRole('button', { name: t('duruRiriz.reword') });
    reword.focus();
    await fireEvent.click(reword);
    await waitFor(() => expect(document.activeElement?.classList.contains('body-text')).toBe(true));
    expect(called(shell, 'send_message')).toHaveLength(0);
    expect(banner()).toBeNull();
  });

  it('a failing tone check lets the message go', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = await openComposer(draft(), { check_mood: () => Promise.reject('no model') });
    await send();
    await waitFor(() => expect(called(shell, 'close_compose_window')).toHaveLength(1));
    expect(called(shell, 'send_message')).toHaveLength(1);
    expect(banner()).toBeNull();
  });
});

// Ctrl+Enter sends from wherever the focus is in the composer, once, also
// when the menu's own accelerator answers the same key.
describe('Ctrl+Enter', () => {
  const ctrlEnter = (target: Element) => fireEvent.keyDown(target, { key: 'Enter', ctrlKey: true });

  it.each(['input.subject', 'input[aria-label="To:"]', 'input[type="checkbox"]', 'textarea.body-text'])('sends from %s', async (selector) => {
    const shell = await openComposer(draft(), {});
    await availabilityAnswered(shell);
    const field = document.querySelector(`.composer ${selector}`)!;
    expect(field).not.toBeNull();
    await ctrlEnter(field);
    await waitFor(() => expect(called(shell, 'close_compose_window')).toHaveLength(1));
    expect(called(shell, 'send_message')).toHaveLength(1);
  });

  it('sends once when the menu accelerator fires for the same key', async () => {
    const shell = await openComposer(draft(), {});
    await availabilityAnswered(shell);
    await ctrlEnter(document.querySelector('.composer input.subject')!);
    shell.fire('menu-action', 'compose:send');
    await waitFor(() => expect(called(shell, 'close_compose_window')).toHaveLength(1));
    shell.fire('menu-action', 'compose:send');
    await new Promise((r) => setTimeout(r, 50));
    expect(called(shell, 'send_message')).toHaveLength(1);
  });

  it('waits while the tone check asks, and Escape there sends nothing and gives the focus back', async () => {
    const shell = await openComposer(draft(), { check_mood: () => ({ level: 3, hits: 7, terms: ['furious'] }) });
    await availabilityAnswered(shell);
    const subject = document.querySelector<HTMLInputElement>('.composer input.subject')!;
    subject.focus();
    await ctrlEnter(subject);
    const question = await screen.findByRole('dialog', { name: `🌶 ${t('duruRiriz.title')}` });
    await waitFor(() => expect(question.contains(document.activeElement)).toBe(true));
    await ctrlEnter(document.activeElement!);
    expect(called(shell, 'check_mood')).toHaveLength(1);
    await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.activeElement).toBe(subject);
    expect(called(shell, 'send_message')).toHaveLength(0);
  });
});

describe('the compose menu and the switches', () => {
  // Edit → Undo and Redo step through the field's own history, also while
  // the body is the rich editor.
  it.each(['input.subject', 'input[aria-label="To:"]'])('Undo and Redo of the menu change %s in Rich HTML', async (selector) => {
    const { installTextFieldHistory } = await import('../src/lib/textFieldHistory');
    const stop = installTextFieldHistory();
    try {
      const shell = await openComposer(draft({ bodyType: 'html', body: '<p>Kind words.</p>' }), {});
      const field = document.querySelector(`.composer ${selector}`) as HTMLInputElement;
      const before = field.value;
      field.focus();
      await fireEvent.input(field, { target: { value: `${before} and more` } });
      shell.fire('menu-action', 'compose:undo');
      await waitFor(() => expect(field.value).toBe(before));
      shell.fire('menu-action', 'compose:redo');
      await waitFor(() => expect(field.value).toBe(`${before} and more`));
    } finally {
      stop();
    }
  });

  // Before the first answer of the key check the switches say what the
  // answer so far means, not that the feature is missing.
  it('Sign and Encrypt name what they need before the key check answers', async () => {
    const { accounts } = await import('../src/stores/accounts.svelte');
    accounts.accounts = [{ id: 'acc', name: 'Ann', email: 'ann@example.test', identities: [] } as never];
    try {
      await openComposer(draft(), { pgp_availability: () => new Promise(() => {}) });
      const title = (name: string) => screen.getByRole('checkbox', { name }).closest('label')?.getAttribute('title');
      expect(title(t('compose.sign'))).toBe(t('compose.noKeyFor', { from: 'ann@example.test' }));
      expect(title(t('compose.encrypt'))).toBe(t('compose.addressFirst'));
    } finally {
      accounts.accounts = [];
    }
  });
});

it("the composer's mode chooser is named for this message, not for the default of new ones", async () => {
  await openComposer(draft(), {});
  const chooser = screen.getByRole('combobox', { name: t('compose.modeThisMessage') });
  expect(chooser.getAttribute('title')).toBe(t('compose.modeThisMessage'));
  const named = [...document.querySelectorAll('.composer [aria-label], .composer [title]')].flatMap((e) => [
    e.getAttribute('aria-label'),
    e.getAttribute('title'),
  ]);
  expect([...named, document.querySelector('.composer')!.textContent].some((text) => text?.includes(t('settings.compositionMode')))).toBe(false);
});

describe('a locked signing key', () => {
  const locked = { ...NO_PGP, canSign: true, signingKeyLocked: true, signingKeyFingerprint: 'ABCD1234' };

  it('cancelling the prompt sends nothing and says why', async () => {
    const shell = await openComposer(draft({ signMessage: true }), { pgp_availability: () => locked });
    await availabilityAnswered(shell);
    await send();
    await screen.findByRole('dialog', { name: t('compose.passphraseTitle') });
    expect(document.activeElement).toBe(screen.getByLabelText(t('pgp.passphrase')));
    await fireEvent.click(screen.getByRole('button', { name: t('common.cancel') }));
    await waitFor(() => expect(banner()).toBe(t('compose.signingNeedsPassphrase')));
    expect(lead()).toBeNull();
    expect(called(shell, 'send_message')).toHaveLength(0);
    expect(called(shell, 'remember_pgp_passphrase')).toHaveLength(0);
  });

  it('a wrong passphrase keeps the prompt with the reason; the right one sends signed', async () => {
    const shell = await openComposer(draft({ signMessage: true }), {
      pgp_availability: () => locked,
      remember_pgp_passphrase: (args) =>
        args?.passphrase === 'right horse' ? null : Promise.reject('The passphrase does not open the key'),
    });
    await availabilityAnswered(shell);
    await send();
    const field = (await screen.findByLabelText(t('pgp.passphrase'))) as HTMLInputElement;
    await fireEvent.input(field, { target: { value: 'wrong' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await screen.findByText('The passphrase does not open the key');
    expect(called(shell, 'send_message')).toHaveLength(0);
    await fireEvent.input(field, { target: { value: 'right horse' } });
    await fireEvent.click(screen.getByRole('button', { name: t('compose.passphraseUnlock') }));
    await waitFor(() => expect(called(shell, 'send_message')).toHaveLength(1));
    expect(called(shell, 'remember_pgp_passphrase').map((c) => c.args)).toEqual([
      { fingerprint: 'ABCD1234', passphrase: 'wrong' },
      { fingerprint: 'ABCD1234', passphrase: 'right horse' },
    ]);
    expect((called(shell, 'send_message')[0].args?.draft as DraftInput).signMessage).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

// Completion puts in a group's name and then a contact; the send keeps
// both, and so does a draft reopened with them.
describe('recipients put in by completion', () => {
  const zack = { displayName: 'Zack Young', emails: [{ address: 'zack@example.test' }], nicknames: [] };
  const handlers: Handlers = {
    get_contact_groups: () => [{ id: 'g', name: 'Zebra team', members: ['zoe@example.test', 'zack@example.test'] }],
    search_contacts: (args) => (String(args?.query).toLowerCase().startsWith('za') ? [zack] : []),
  };
  const sentTo = (shell: FakeShell) => (called(shell, 'send_message')[0].args?.draft as DraftInput).to;
  const both = [{ email: 'Zebra team' }, { name: 'Zack Young', email: 'zack@example.test' }];

  it('stay two recipients: the group and the contact after it', async () => {
    const shell = await openComposer(draft({ to: [] }), handlers);
    const to = screen.getByRole('combobox', { name: t('compose.to') }) as HTMLInputElement;
    const complete = async (typed: string, option: string) => {
      await fireEvent.input(to, { target: { value: typed } });
      await fireEvent.mouseDown(await screen.findByRole('option', { name: new RegExp(option) }));
    };
    await complete('Ze', 'Zebra team');
    await complete(`${to.value}Za`, 'Zack Young');
    expect(to.value).toBe('Zebra team, Zack Young <zack@example.test>, ');
    await send();
    await waitFor(() => expect(called(shell, 'send_message')).toHaveLength(1));
    expect(sentTo(shell)).toEqual(both);
  });

  it('a draft reopened with a group and a contact sends both', async () => {
    const shell = await openComposer(draft({ to: both }), {});
    await send();
    await waitFor(() => expect(called(shell, 'send_message')).toHaveLength(1));
    expect(sentTo(shell)).toEqual(both);
  });
});

// The find bar keeps the focus: Enter finds the next match, Shift+Enter
// the one before, Escape closes the bar and puts the caret at the match.
describe('the find bar', () => {
  class FakeHighlight {
    ranges: Range[];
    constructor(...ranges: Range[]) {
      this.ranges = ranges;
    }
  }
  const cases: { editor: string; body: Partial<DraftInput>; shown: () => string | null; caret: () => string }[] = [
    {
      editor: 'the text area',
      body: { bodyType: 'text', body: 'beta one\nthen Beta two' },
      shown: () => document.querySelector('.find-mirror mark')?.textContent ?? null,
      caret: () => {
        const area = document.querySelector('textarea.body-text') as HTMLTextAreaElement;
        return `${area.selectionStart}-${area.selectionEnd}`;
      },
    },
    {
      editor: 'the rich editor',
      body: { bodyType: 'html', body: '<p>beta one</p><p>then <b>Be</b>ta two</p>' },
      shown: () => {
        const h = (CSS as unknown as { highlights: Map<string, FakeHighlight> }).highlights.get('compose-find');
        return h ? h.ranges.map((r) => r.toString()).join() : null;
      },
      caret: () => window.getSelection()?.toString() ?? '',
    },
  ];
  it.each(cases)('in $editor', async ({ body, shown, caret }) => {
    vi.stubGlobal('CSS', { highlights: new Map() });
    vi.stubGlobal('Highlight', FakeHighlight);
    try {
      const shell = await openComposer(draft(body), {});
      await fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
      const field = (await screen.findByPlaceholderText(t('compose.findInMessage'))) as HTMLInputElement;
      await waitFor(() => expect(document.activeElement).toBe(field));
      await fireEvent.input(field, { target: { value: 'beta' } });
      const seen: (string | null)[] = [];
      for (const shift of [false, false, false, true]) {
        await fireEvent.keyDown(field, { key: 'Enter', shiftKey: shift });
        expect(document.activeElement).toBe(field);
        seen.push(shown());
      }
      expect(seen).toEqual(['beta', 'Beta', 'beta', 'Beta']);
      expect(screen.queryByText(t('compose.findNotFound'))).toBeNull();
      await fireEvent.keyDown(field, { key: 'Escape' });
      expect(screen.queryByPlaceholderText(t('compose.findInMessage'))).toBeNull();
      expect(document.activeElement?.matches('textarea.body-text, .html-editor')).toBe(true);
      expect(caret()).toBe(body.bodyType === 'text' ? '14-18' : 'Beta');
      expect(shown()).toBeNull();
      // nothing was typed into the message
      await send();
      await waitFor(() => expect(called(shell, 'send_message')).toHaveLength(1));
      expect((called(shell, 'send_message')[0].args?.draft as DraftInput).body).toBe(body.body);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

// A "Reply as" filter chose the identity a reply to its message goes out
// as; without one the identity the message was sent to answers.
describe('the identity of a reply', () => {
  const message = {
    id: 'acc:INBOX:7',
    accountId: 'acc',
    subject: 'Plans',
    from: [{ name: 'Bob', email: 'bob@x.test' }],
    to: [{ name: null, email: 'me@work.test' }],
    cc: [],
    replyTo: [],
    date: '2026-12-17T08:00:00Z',
    textBody: 'Shall we?',
    htmlBody: null,
    attachments: [],
  };
  it.each([
    { what: 'a filter chose', personalities: { 'acc:INBOX:7': 'home' }, identity: 'home' },
    { what: 'a filter chose one the account no longer has', personalities: { 'acc:INBOX:7': 'gone' }, identity: 'work' },
    { what: 'no filter chose', personalities: {}, identity: 'work' },
  ])('is the one $what', async ({ personalities, identity }) => {
    installFakeShell({ get_message: () => message, get_all_message_personalities: () => personalities });
    const { accounts } = await import('../src/stores/accounts.svelte');
    accounts.accounts = [
      {
        id: 'acc',
        name: 'Me',
        email: 'me@x.test',
        identities: [
          { id: 'work', name: 'Work', email: 'me@work.test' },
          { id: 'home', name: 'Home', email: 'me@home.test' },
        ],
      } as never,
    ];
    const { openResponse } = await import('../src/composables/composeOpener.svelte');
    const { messages } = await import('../src/stores/messages.svelte');
    messages.messages = new Map();
    await openResponse('reply', message.id);
    const entries = JSON.parse(localStorage.getItem('pendingCompose') ?? '[]') as { draft: DraftInput }[];
    expect(entries.at(-1)?.draft.identityId).toBe(identity);
    accounts.accounts = [];
  });
});

// A forward's copies of the original's attachments go into a folder of
// the forward's own (named by one key for all of them), not among what
// the person saved.
it('a forward fetches the original\'s attachments for itself', async () => {
  const original = {
    id: 'acc:INBOX:8',
    accountId: 'acc',
    subject: 'Report',
    from: [{ name: 'Ann', email: 'ann@x.test' }],
    to: [{ name: null, email: 'me@x.test' }],
    cc: [],
    replyTo: [],
    date: '2026-12-17T08:00:00Z',
    textBody: 'See both.',
    htmlBody: null,
    attachments: [
      { id: '0', filename: 'report.pdf', inline: false },
      { id: '1', filename: 'logo.png', inline: true, contentId: 'logo' },
      { id: '2', filename: 'notes.txt', inline: false },
    ],
  };
  const shell = installFakeShell({
    get_message: () => original,
    download_attachment: (args) => `/data/acc/attachments/drafts/forward-${args?.forward}/${args?.attachmentId}`,
  });
  const { openResponse } = await import('../src/composables/composeOpener.svelte');
  const { messages } = await import('../src/stores/messages.svelte');
  messages.messages = new Map();
  await openResponse('forward', original.id);
  const asked = called(shell, 'download_attachment').map((c) => c.args);
  expect(asked.map((a) => a?.attachmentId)).toEqual(['0', '2']);
  const key = asked[0]?.forward;
  expect(typeof key === 'string' && /^[0-9a-f-]{36}$/.test(key)).toBe(true);
  expect(asked[1]?.forward).toBe(key);
  const entries = JSON.parse(localStorage.getItem('pendingCompose') ?? '[]') as { draft: DraftInput }[];
  expect(entries.at(-1)?.draft.attachments).toEqual([
    { name: 'report.pdf', path: `/data/acc/attachments/drafts/forward-${key}/0` },
    { name: 'notes.txt', path: `/data/acc/attachments/drafts/forward-${key}/2` },
  ]);
});

describe('an outbox entry open in the composer', () => {
  // The send names the entry, and the back end takes it out of the outbox
  // with the send: there is no second call that a crash could cut off.
  it('is held from the outbox passes while open, sent as that entry, and released', async () => {
    const shell = await openComposer(draft(), {}, 'q1');
    expect(heldEntries(localStorage, Date.now())).toEqual(['q1']);
    await send();
    await waitFor(() => expect(called(shell, 'close_compose_window')).toHaveLength(1));
    expect(called(shell, 'send_message').map((c) => c.args?.queuedMessageId)).toEqual(['q1']);
    expect(called(shell, 'remove_queued_message')).toHaveLength(0);
    expect(heldEntries(localStorage, Date.now())).toEqual([]);
  });

  // Queued before it was ever saved, in a window that could not close: the
  // draft takes the id the outbox gave it, a save keeps it, and Send sends
  // the entry.
  it('queued from a draft never saved keeps the outbox’s draft id through a save and sends as the entry', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(window, 'alert').mockImplementation(() => {});
    const queued = (args: Record<string, unknown> | undefined) => ({
      id: 'q9',
      draft: { ...(args?.draft as DraftInput), id: 'given-by-the-outbox' },
      queuedAt: new Date().toISOString(),
      lastError: null,
      sendAfter: null,
    });
    const shell = await openComposer(draft(), {
      queue_message: queued,
      close_compose_window: () => Promise.reject('no'),
      save_draft: (args) => (args?.draft as DraftInput).id ?? 'made-by-the-save',
    });
    await fireEvent.click(screen.getByRole('button', { name: t('compose.moreWaysToSend') }));
    await fireEvent.click(screen.getByRole('menuitem', { name: new RegExp(t('compose.sendLater')) }));
    const dialog = await screen.findByRole('dialog', { name: t('compose.sendLater') });
    await fireEvent.click(within(dialog).getByRole('button', { name: t('compose.schedule') }));
    await waitFor(() => expect(called(shell, 'queue_message')).toHaveLength(1));
    expect((called(shell, 'queue_message')[0].args?.draft as DraftInput).id).toBeUndefined();
    await waitFor(() => expect(heldEntries(localStorage, Date.now())).toEqual(['q9']));
    await fireEvent.click(screen.getByRole('button', { name: t('compose.saveDraft') }));
    await waitFor(() => expect(called(shell, 'save_draft')).toHaveLength(1));
    expect((called(shell, 'save_draft')[0].args?.draft as DraftInput).id).toBe('given-by-the-outbox');
    await send();
    await waitFor(() => expect(called(shell, 'send_message')).toHaveLength(1));
    const sent = called(shell, 'send_message')[0].args;
    expect(sent?.queuedMessageId).toBe('q9');
    expect((sent?.draft as DraftInput).id).toBe('given-by-the-outbox');
  });

  it('whose send fails keeps the window open to say so, still held', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const gone = 'This message is no longer in the outbox: it was sent or removed while it was open here';
    const shell = await openComposer(draft(), { send_message: () => Promise.reject(gone) }, 'q1');
    await send();
    await waitFor(() => expect(banner()).toBe(t('compose.couldNotSend', { error: gone })));
    expect(called(shell, 'send_message')).toHaveLength(1);
    expect(called(shell, 'close_compose_window')).toHaveLength(0);
    expect(heldEntries(localStorage, Date.now())).toEqual(['q1']);
  });

  // Escape answers the prompt as its Cancel button does: the entry stays
  // the composer's, so the send that follows takes it out of the outbox.
  it.each([
    { way: 'its Cancel button', cancel: () => fireEvent.click(screen.getByRole('button', { name: t('common.cancel') })) },
    { way: 'Escape', cancel: () => fireEvent.keyDown(screen.getByLabelText(t('pgp.passphrase')), { key: 'Escape' }) },
  ])('whose passphrase prompt is left with $way stays held, and the send without signing sends that entry', async ({ cancel }) => {
    const locked = { ...NO_PGP, canSign: true, signingKeyLocked: true, signingKeyFingerprint: 'ABCD1234' };
    const shell = await openComposer(draft({ signMessage: true }), { pgp_availability: () => locked }, 'q1');
    await availabilityAnswered(shell);
    await send();
    await screen.findByRole('dialog', { name: t('compose.passphraseTitle') });
    await cancel();
    await waitFor(() => expect(banner()).toBe(t('compose.signingNeedsPassphrase')));
    expect(heldEntries(localStorage, Date.now())).toEqual(['q1']);
    await fireEvent.click(screen.getByRole('checkbox', { name: t('compose.sign') }));
    await send();
    await waitFor(() => expect(called(shell, 'close_compose_window')).toHaveLength(1));
    expect(called(shell, 'send_message')).toHaveLength(1);
    expect((called(shell, 'send_message')[0].args?.draft as DraftInput).signMessage).toBe(false);
    expect(called(shell, 'send_message')[0].args?.queuedMessageId).toBe('q1');
    expect(heldEntries(localStorage, Date.now())).toEqual([]);
  });

  // In place of the mail view the page outlives the composer: its hold and
  // the timer renewing it end with it, or the entry never goes.
  describe('in the main window', () => {
    const due = new Date(Date.now() + 3 * 3_600_000).toISOString();
    const entry = { id: 'q1', draft: draft(), queuedAt: new Date().toISOString(), lastError: null, sendAfter: due };
    const ways: { way: string; leave: (shell: FakeShell) => Promise<unknown> }[] = [
      {
        way: 'scheduled again with Send Later',
        leave: async (shell) => {
          await fireEvent.click(screen.getByRole('button', { name: t('compose.moreWaysToSend') }));
          await fireEvent.click(screen.getByRole('menuitem', { name: new RegExp(t('compose.sendLater')) }));
          const dialog = await screen.findByRole('dialog', { name: t('compose.sendLater') });
          await fireEvent.click(within(dialog).getByRole('button', { name: t('compose.schedule') }));
          await vi.waitFor(() => expect(called(shell, 'update_queued_message')).toHaveLength(1));
        },
      },
      {
        way: 'discarded',
        leave: () => fireEvent.click(screen.getByRole('button', { name: t('compose.discard') })),
      },
      { way: 'left for another view', leave: async () => cleanup() },
    ];
    it.each(ways)('lets go of the entry once $way', async ({ leave }) => {
      vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
      try {
        const shell = await openComposer(
          draft(),
          { get_queued_messages: () => [entry], update_queued_message: (args) => ({ ...entry, draft: args?.draft }) },
          'q1',
          false,
        );
        expect(heldEntries(localStorage, Date.now())).toEqual(['q1']);
        await leave(shell);
        await vi.waitFor(() => expect(heldEntries(localStorage, Date.now())).toEqual([]));
        cleanup();
        // no timer left to mark it held again
        vi.advanceTimersByTime(3 * HOLD_RENEW_MS);
        expect(heldEntries(localStorage, Date.now())).toEqual([]);
        expect(vi.getTimerCount()).toBe(0);
      } finally {
        vi.useRealTimers();
      }
    });
  });

  it('is passed to the passes of the outbox', async () => {
    const shell = installFakeShell({
      send_scheduled_messages: () => ({ sent: 0, failed: 0, errors: [], waiting: 1 }),
      send_queued_messages: () => ({ sent: 0, failed: 0, errors: [], waiting: 1 }),
    });
    holdEntry(localStorage, 'q7', Date.now());
    const { QueueStore } = await import('../src/stores/queue.svelte');
    const store = new QueueStore();
    await store.sendDue();
    await store.sendAll();
    expect(shell.calls.filter((c) => c.command.startsWith('send_')).map((c) => [c.command, c.args])).toEqual([
      ['send_scheduled_messages', { held: ['q7'] }],
      ['send_queued_messages', { held: ['q7'] }],
    ]);
  });
});

describe('the marks of held entries', () => {
  it.each([
    { what: 'a fresh mark holds', marks: { a: 1000 }, now: 1000 + HOLD_LIFETIME_MS, held: ['a'] },
    { what: 'a mark not renewed in time holds nothing', marks: { a: 1000 }, now: 1001 + HOLD_LIFETIME_MS, held: [] },
    { what: 'a mark from far in the future holds nothing', marks: { a: 10 * HOLD_LIFETIME_MS }, now: 0, held: [] },
    { what: 'rubbish holds nothing', marks: { a: 'soon', b: null }, now: 0, held: [] },
  ])('$what', ({ marks, now, held }) => {
    localStorage.setItem(HELD_ENTRIES_KEY, JSON.stringify(marks));
    expect(heldEntries(localStorage, now)).toEqual(held);
  });

  it.each(['not json', '[1,2]', '42'])('reads %j as nothing held', (stored) => {
    localStorage.setItem(HELD_ENTRIES_KEY, stored);
    expect(heldEntries(localStorage, 0)).toEqual([]);
  });

  it('a new mark drops the stale ones; the last release removes the key', () => {
    holdEntry(localStorage, 'old', 0);
    holdEntry(localStorage, 'new', 2 * HOLD_LIFETIME_MS);
    expect(JSON.parse(localStorage.getItem(HELD_ENTRIES_KEY)!)).toEqual({ new: 2 * HOLD_LIFETIME_MS });
    releaseEntry(localStorage, 'new');
    expect(localStorage.getItem(HELD_ENTRIES_KEY)).toBeNull();
  });
});

describe('the quoted message\'s images in the rich editor', () => {
  const quoted =
    '<p>Thanks!</p><blockquote><p>See <img src="https://news.example.test/a.png"> and <img src="https://news.example.test/b.png"></p></blockquote>';

  it('stay unloaded and counted until asked for; then go through the proxy while the body keeps the addresses', async () => {
    const shell = await openComposer(draft({ bodyType: 'html', body: quoted }), { allow_proxied_images: () => null });
    const images = () => [...document.querySelectorAll('.html-editor img')].map((i) => i.getAttribute('src') ?? '');
    await screen.findByText(t('compose.quotedImagesBlocked', { count: 2 }));
    expect(images()).toEqual(['https://news.example.test/a.png', 'https://news.example.test/b.png']);
    expect(called(shell, 'allow_proxied_images')).toHaveLength(0);

    await fireEvent.click(screen.getByRole('button', { name: t('compose.showQuotedImages') }));
    expect(screen.queryByText(t('compose.quotedImagesBlocked', { count: 2 }))).toBeNull();
    expect(images().every((src) => src.startsWith('imgproxy://localhost/'))).toBe(true);
    const allowed = called(shell, 'allow_proxied_images')[0].args as { token: string; urls: string[] };
    expect(allowed.urls).toEqual(['https://news.example.test/a.png', 'https://news.example.test/b.png']);
    expect(images()[0]).toContain(`/${allowed.token}/`);

    // an edit reads the editor back: the body holds the addresses as written
    const editor = document.querySelector('.html-editor') as HTMLElement;
    editor.insertAdjacentHTML('afterbegin', '<p>Hi</p>');
    await fireEvent.input(editor);
    await send();
    await waitFor(() => expect(called(shell, 'send_message')).toHaveLength(1));
    const body = (called(shell, 'send_message')[0].args?.draft as DraftInput).body;
    expect(body).toContain('src="https://news.example.test/a.png"');
    expect(body).not.toContain('imgproxy:');
  });

  it('a body without remote content shows no bar', async () => {
    await openComposer(draft({ bodyType: 'html', body: '<p>Only <b>words</b></p>' }), {});
    await waitFor(() => expect(document.querySelector('.html-editor')?.innerHTML).toContain('<b>words</b>'));
    expect(screen.queryByText(t('compose.quotedImagesBlocked', { count: 0 }))).toBeNull();
  });
});

describe('closing with unsaved words', () => {
  async function typed(standalone: boolean, handlers: Handlers = {}) {
    const shell = installFakeShell({
      pgp_availability: () => NO_PGP,
      close_compose_window: () => null,
      'plugin:window|close': () => null,
      save_draft: () => 'draft-1',
      ...handlers,
    });
    const key = pushPendingCompose(localStorage, { draft: draft() });
    const { router } = await import('../src/lib/router.svelte');
    router.push('/compose', standalone ? { handover: key, standalone: 'true' } : { handover: key });
    const { default: ComposeView } = await import('../src/views/ComposeView.svelte');
    render(ComposeView);
    // the snapshot is taken once the body has the focus
    await waitFor(() => expect(document.activeElement?.classList.contains('body-text')).toBe(true));
    const subject = document.querySelector('.composer input.subject') as HTMLInputElement;
    await fireEvent.input(subject, { target: { value: 'Hello again' } });
    return shell;
  }
  const prompt = () => screen.queryByRole('dialog', { name: t('compose.saveThisMessage') });

  it.each([
    { where: 'a compose window', standalone: true, answer: 'compose.discard', closedBy: 'close_compose_window', saves: 0 },
    { where: 'a compose window', standalone: true, answer: 'compose.saveAsDraft', closedBy: 'close_compose_window', saves: 1 },
    { where: 'the main window', standalone: false, answer: 'compose.discard', closedBy: 'plugin:window|close', saves: 0 },
    { where: 'the main window', standalone: false, answer: 'compose.saveAsDraft', closedBy: 'plugin:window|close', saves: 1 },
  ])('in $where, $answer in the question closes the window', async ({ standalone, answer, closedBy, saves }) => {
    const shell = await typed(standalone);
    expect(await shell.requestClose()).toBe(false);
    const question = await screen.findByRole('dialog', { name: t('compose.saveThisMessage') });
    await fireEvent.click(within(question).getByRole('button', { name: t(answer) }));
    await waitFor(() => expect(called(shell, closedBy)).toHaveLength(1));
    expect(called(shell, 'save_draft')).toHaveLength(saves);
    // the close that follows is let through
    expect(await shell.requestClose()).toBe(true);
  });

  it('Cancel keeps the window and the words', async () => {
    const shell = await typed(false);
    expect(await shell.requestClose()).toBe(false);
    await fireEvent.click(await screen.findByRole('button', { name: t('common.cancel') }));
    expect(prompt()).toBeNull();
    expect(called(shell, 'plugin:window|close')).toHaveLength(0);
    expect((document.querySelector('.composer input.subject') as HTMLInputElement).value).toBe('Hello again');
  });

  it('a second request while the question is open saves and closes; after a failed save it stays', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(window, 'alert').mockImplementation(() => {});
    let fail = true;
    const shell = await typed(true, { save_draft: () => (fail ? Promise.reject('Drafts is read-only') : 'draft-1') });
    expect(await shell.requestClose()).toBe(false);
    await screen.findByRole('dialog', { name: t('compose.saveThisMessage') });
    expect(await shell.requestClose()).toBe(false);
    expect(prompt()).toBeNull();
    fail = false;
    expect(await shell.requestClose()).toBe(false);
    await screen.findByRole('dialog', { name: t('compose.saveThisMessage') });
    expect(await shell.requestClose()).toBe(true);
    expect(called(shell, 'save_draft')).toHaveLength(2);
  });
});

describe('a composer made ahead of time', () => {
  const quote = '<p>Thanks!</p><blockquote><p>The whole newsletter, <b>quoted</b>.</p></blockquote>';
  const withDefault = { id: 'sig', name: 'Work', content: 'Ann, at work', isDefault: true, format: 'text' };
  const cases: { name: string; signatures: object[]; fields: Partial<DraftInput>; signed: boolean }[] = [
    { name: 'a reply with a default signature', signatures: [withDefault], fields: {}, signed: true },
    { name: 'a reply without one', signatures: [{ ...withDefault, isDefault: false }], fields: {}, signed: false },
    { name: 'a draft reopened from Drafts', signatures: [withDefault], fields: { id: 'draft-1' }, signed: false },
  ];

  it.each(cases)('cleans the quote of $name once, as it is shown', async ({ signatures, fields, signed }) => {
    const { shell, sanitize } = await waitingComposer(signatures);
    const cleaningsOfTheQuote = () => sanitize.mock.calls.filter(([html]) => String(html).includes('whole newsletter')).length;

    // The opener writes its entry, which this page sees before it is taken.
    const key = pushPendingCompose(localStorage, { draft: draft({ bodyType: 'html', body: quote, ...fields }) });
    window.dispatchEvent(new StorageEvent('storage', { key: 'pendingCompose' }));
    await waitFor(() => expect(cleaningsOfTheQuote()).toBe(1));
    shell.fire('compose-taken', key);

    await waitFor(() => expect(document.querySelector('.composer')?.getAttribute('data-loaded')).toBe('true'));
    const editor = () => document.querySelector('.html-editor')?.innerHTML ?? '';
    await waitFor(() => expect(editor()).toContain('<b>quoted</b>'));
    expect(editor().includes('Ann, at work')).toBe(signed);
    expect(cleaningsOfTheQuote()).toBe(1);
  });
});

describe('the lists a waiting composer holds', () => {
  const atWork = { id: 'sig', name: 'Work', content: 'Ann, at work', isDefault: true, format: 'text' };
  const atHome = { id: 'home', name: 'Home', content: 'Ann, at home', isDefault: true, format: 'text' };
  const letter = { id: 't1', name: 'Letter', subject: '', body: '', bodyType: '', to: '', cc: '', bcc: '', priority: null };
  const quote = '<br><br><div>On Thursday, The Weekly wrote:</div><blockquote><p>The whole <b>newsletter</b>.</p></blockquote>';
  const cases: { name: string; readAhead: boolean }[] = [
    { name: 'a reply handed over', readAhead: false },
    { name: 'the reply it read ahead', readAhead: true },
  ];

  it.each(cases)('are the ones saved while it waited, and $name asks for none once taken', async ({ readAhead }) => {
    const signatures = [atWork];
    const templates: object[] = [];
    const { shell } = await waitingComposer(signatures, templates);
    const asked = () => called(shell, 'get_signatures').length + called(shell, 'get_stationery').length;
    await waitFor(() => {
      expect(shell.listeners.get('signatures-changed')?.length).toBe(1);
      expect(shell.listeners.get('stationery-changed')?.length).toBe(1);
    });
    const composer = () => document.querySelector('.composer') as HTMLElement;
    if (readAhead) {
      const ahead = JSON.stringify({ messageId: 'acc:INBOX:7', accountId: 'acc', body: quote });
      localStorage.setItem('replyAhead', ahead);
      window.dispatchEvent(new StorageEvent('storage', { key: 'replyAhead', newValue: ahead }));
      await waitFor(() => expect(composer().dataset.readAhead).toBe('ready'));
      expect(document.querySelector('.html-editor')?.innerHTML).toContain('Ann, at work');
    }

    // Another window saves both lists while this one waits.
    signatures.splice(0, 1, atHome);
    templates.push(letter);
    const before = asked();
    shell.fire('signatures-changed', 'acc');
    shell.fire('stationery-changed', null);
    await waitFor(() => expect(asked()).toBe(before + 2));
    if (readAhead) await waitFor(() => expect(document.querySelector('.html-editor')?.innerHTML).toContain('Ann, at home'));

    const held = asked();
    const key = pushPendingCompose(localStorage, { draft: draft({ bodyType: 'html', body: quote }) });
    window.dispatchEvent(new StorageEvent('storage', { key: 'pendingCompose' }));
    shell.fire('compose-taken', key);
    const editor = () => document.querySelector('.html-editor')?.innerHTML ?? '';
    await waitFor(() => {
      expect(composer().dataset.loaded).toBe('true');
      expect(editor()).toContain('<b>newsletter</b>');
    });
    expect(editor()).toContain('Ann, at home');
    expect(editor()).not.toContain('Ann, at work');
    expect([...document.querySelectorAll('.stationery-choice option')].map((o) => o.textContent)).toContain('Letter');
    expect(asked()).toBe(held);
    // Taken, it follows no more changes: its signature is the person's to change.
    shell.fire('signatures-changed', 'acc');
    expect(asked()).toBe(held);
  });
});

describe('the reply read ahead by a waiting composer', () => {
  const quote = '<br><br><div>On Thursday, The Weekly wrote:</div><blockquote><p>The whole <b>newsletter</b>.</p></blockquote>';
  const withDefault = { id: 'sig', name: 'Work', content: 'Ann, at work', isDefault: true, format: 'text' };
  const cases: {
    name: string;
    signatures: object[];
    taken: Partial<DraftInput>;
    kept: boolean;
    shows: (editor: string, text: string) => boolean;
  }[] = [
    {
      name: 'the reply it read ahead keeps the editor as laid out',
      signatures: [],
      taken: { bodyType: 'html', body: quote },
      kept: true,
      shows: (editor) => editor.includes('<b>newsletter</b>'),
    },
    {
      name: 'the same reply with a default signature keeps it too, signed',
      signatures: [withDefault],
      taken: { bodyType: 'html', body: quote },
      kept: true,
      shows: (editor) => editor.includes('<b>newsletter</b>') && editor.includes('Ann, at work'),
    },
    {
      name: 'a reply to another message shows its own quote only',
      signatures: [],
      taken: { bodyType: 'html', body: '<p>Another <i>message</i></p>' },
      kept: false,
      shows: (editor) => editor.includes('<i>message</i>') && !editor.includes('newsletter'),
    },
    {
      name: 'a new plain message shows its text area, empty',
      signatures: [],
      taken: { bodyType: 'text', body: '' },
      kept: false,
      shows: (editor, text) => editor === '' && text === '',
    },
  ];

  it.each(cases)('$name', async ({ signatures, taken, kept, shows }) => {
    const { shell, sanitize } = await waitingComposer(signatures);
    const cleanings = () => sanitize.mock.calls.filter(([html]) => String(html).includes('newsletter')).length;

    // The main window leaves the reply it expects; this page makes it ready
    // while it waits, with nothing of it in the fields nor on the screen.
    const ahead = JSON.stringify({ messageId: 'acc:INBOX:7', accountId: 'acc', body: quote });
    localStorage.setItem('replyAhead', ahead);
    window.dispatchEvent(new StorageEvent('storage', { key: 'replyAhead', newValue: ahead }));
    const composer = () => document.querySelector('.composer') as HTMLElement;
    await waitFor(() => expect(composer().dataset.readAhead).toBe('ready'));
    expect(composer().dataset.loaded).toBe('false');
    expect(composer().classList.contains('standing-in')).toBe(true);
    // The fields are there, empty, so that taking the window changes no
    // height the quote is laid out at.
    expect((document.querySelector('.composer input.subject') as HTMLInputElement).value).toBe('');
    const standIn = document.querySelector('.html-editor');
    const standInFirst = standIn?.firstChild;
    expect(standIn?.innerHTML).toContain('<b>newsletter</b>');
    expect(cleanings()).toBe(1);

    const key = pushPendingCompose(localStorage, { draft: draft(taken) });
    window.dispatchEvent(new StorageEvent('storage', { key: 'pendingCompose' }));
    shell.fire('compose-taken', key);
    await waitFor(() => expect(composer().dataset.loaded).toBe('true'));
    expect((document.querySelector('.composer input.subject') as HTMLInputElement).value).toBe('Hello');
    expect(composer().classList.contains('standing-in')).toBe(false);
    const editor = document.querySelector('.html-editor');
    const text = (document.querySelector('.composer textarea.body-text') as HTMLTextAreaElement | null)?.value ?? '';
    await waitFor(() => expect(shows(editor?.innerHTML ?? '', text)).toBe(true));
    // Kept: the very nodes laid out while waiting, the quote cleaned once.
    expect(editor === standIn && !!standInFirst && editor?.firstChild === standInFirst).toBe(kept);
    if (kept) expect(cleanings()).toBe(1);
  });

  it('reads no reply ahead for a short, plain-text or encrypted message', async () => {
    const { replyAheadOf, REPLY_AHEAD_MIN_LENGTH } = await import('../src/composables/composeOpener.svelte');
    const base = { id: 'acc:INBOX:7', accountId: 'acc', subject: 'News', from: [{ name: 'News', email: 'news@x.test' }], to: [], cc: [], date: '2026-12-17T08:00:00Z', attachments: [] };
    const long = `<p>${'word '.repeat(REPLY_AHEAD_MIN_LENGTH / 5)}</p>`;
    const of = (fields: object) => replyAheadOf({ ...base, ...fields } as never);
    expect(of({ htmlBody: long })?.body).toContain('word word');
    expect(of({ htmlBody: long })?.messageId).toBe('acc:INBOX:7');
    expect(of({ htmlBody: '<p>short</p>' })).toBeNull();
    expect(of({ textBody: 'word '.repeat(REPLY_AHEAD_MIN_LENGTH / 5) })).toBeNull();
    // Its decrypted text would be kept in the web view's storage on disk.
    const encrypted = { encrypted: true, decrypted: true, error: null, lockedKeys: [], unencryptedParts: 0 };
    expect(of({ htmlBody: long, encryptionInfo: encrypted })).toBeNull();
  });
});
