// The composer's logic without a window: address lists as text and back,
// the draft builders, the hand-over to a new composer, the failure table of
// a send, the body kinds, the tone check's text and thresholds, and the
// text-field undo merge rule.
import DOMPurify from 'dompurify';
import { describe, expect, it, vi } from 'vitest';
import { formatAddress, formatAddressList, parseAddressList, splitAddressList, addressOfLabel } from '../src/lib/addresses';
import { convertBody, htmlToText, ownWords, textToHtml } from '../src/lib/compose/bodyText';
import { composeSnapshot, sendBlock, shouldAskTone, standsAloneIn } from '../src/lib/compose/composer';
import {
  forwardDraft,
  PENDING_COMPOSE_KEY,
  pendingComposeEntries,
  pushPendingCompose,
  redirectDraft,
  replyDraft,
  takePendingCompose,
  type BuildContext,
} from '../src/lib/compose/drafts';
import {
  bodyOfEditor,
  editorHtml,
  findInText,
  prepareEditorContent,
  takeEditorFragment,
  warmUpEditorCleaning,
  wordAt,
} from '../src/lib/compose/htmlEditor';
import { findInEditor } from '../src/lib/compose/findInBody';
import { suggestionsFrom } from '../src/lib/compose/recipientSearch';
import type { Message } from '../src/lib/messageRecord';
import { messageRecord } from './fixtures/messageRecord';
import { canMerge, HISTORY_LIMIT, historyKey, newHistory, record, stepBack, stepForward } from '../src/lib/textFieldHistory';
import { ToneGuardStore } from '../src/stores/toneGuard.svelte';

describe('address lists', () => {
  it.each([
    [{ name: 'Smith, Ann', email: 'ann@x.test' }, '"Smith, Ann" <ann@x.test>'],
    [{ name: 'Bob "B" Jones', email: 'b@x.test' }, '"Bob \\"B\\" Jones" <b@x.test>'],
    [{ name: 'back\\slash', email: 'c@x.test' }, '"back\\\\slash" <c@x.test>'],
    [{ name: 'Plain Name', email: 'p@x.test' }, 'Plain Name <p@x.test>'],
    [{ name: '  ', email: 'bare@x.test' }, 'bare@x.test'],
    [{ email: 'bare@x.test' }, 'bare@x.test'],
  ] as [{ name?: string; email: string }, string][])('formats %j as %s and reads it back', (address, text) => {
    expect(formatAddress(address)).toBe(text);
    const back = parseAddressList(text);
    expect(back).toEqual([address.name?.trim() ? { name: address.name, email: address.email } : { email: address.email }]);
  });

  it('round-trips a list whose first name holds a comma', () => {
    const list = [{ name: 'Smith, Ann', email: 'ann@x.test' }, { email: 'bob@x.test' }];
    const text = formatAddressList(list);
    expect(text).toBe('"Smith, Ann" <ann@x.test>, bob@x.test');
    expect(parseAddressList(text)).toEqual(list);
    // the same without the quotes stays one entry
    expect(parseAddressList('Smith, Ann <ann@x.test>, bob@x.test')).toEqual(list);
  });

  it.each([
    ['', []],
    ['   ', []],
    [' , ,', []],
    ['a@x.test,b@x.test', [{ email: 'a@x.test' }, { email: 'b@x.test' }]],
    ['<a@x.test>', [{ email: 'a@x.test' }]],
    ['"A, \\"q\\"" <a@x.test>', [{ name: 'A, "q"', email: 'a@x.test' }]],
    ['Team Group', [{ email: 'Team Group' }]],
  ])('parses %j', (text, expected) => {
    expect(parseAddressList(text)).toEqual(expected);
  });

  // A group's name or a nickname is a recipient by itself: the contact
  // after it is not read as the second half of its name.
  it.each([
    {
      what: 'a group, then a contact',
      text: 'Zebra team, Zack Young <zack@x.test>',
      whole: ['zebra team'],
      expected: [{ email: 'Zebra team' }, { name: 'Zack Young', email: 'zack@x.test' }],
    },
    {
      what: 'a nickname, then a contact that completion put in',
      text: 'zed, Young <zack@x.test>',
      whole: ['young <zack@x.test>'],
      expected: [{ email: 'zed' }, { name: 'Young', email: 'zack@x.test' }],
    },
    {
      what: 'an unknown first half of a name',
      text: 'Young, Zack <zack@x.test>',
      whole: ['zebra team'],
      expected: [{ name: 'Young, Zack', email: 'zack@x.test' }],
    },
  ])('keeps $what apart as the address book knows them', ({ text, whole, expected }) => {
    expect(parseAddressList(text, (piece) => whole.includes(piece.trim().toLowerCase()))).toEqual(expected);
  });

  it('knows group names and nicknames whatever their case, and what was kept', () => {
    const alone = standsAloneIn(new Set(['ann <ann@x.test>']), [{ name: 'Zebra Team ' }], [{ nicknames: ['Zed'] }, {}]);
    expect(['zebra team', ' ZED', 'Ann <ann@x.test>', 'Young', ''].map(alone)).toEqual([true, true, true, false, false]);
  });

  it('splits only at commas outside quotes and angle brackets', () => {
    expect(splitAddressList('"a,b" <x@y>, <p,q>, z')).toEqual(['"a,b" <x@y>', ' <p,q>', ' z']);
    expect(splitAddressList('')).toEqual(['']);
    expect(splitAddressList('"a\\",b" <x@y>')).toEqual(['"a\\",b" <x@y>']);
  });

  it.each([
    ['Ann <ann@x.test>', 'ann@x.test'],
    ['ann@x.test', 'ann@x.test'],
  ])('the address of the From label %s', (label, address) => expect(addressOfLabel(label)).toBe(address));
});

function message(fields: Partial<Message> = {}): Message {
  return messageRecord({
    id: 'acc:INBOX:7',
    messageId: '<m7@x.test>',
    from: [{ name: 'Sender', email: 'sender@x.test' }],
    to: [
      { name: 'Me', email: 'me@x.test' },
      { name: 'B', email: 'b@x.test' },
    ],
    cc: [{ name: null, email: 'c@x.test' }],
    subject: 'Plans',
    textBody: 'line one\nline two',
    htmlBody: null,
    seen: true,
    ...fields,
  });
}

const context: BuildContext = {
  identities: [
    { id: 'work', name: 'Me at work', email: 'ME@work.test' },
    { id: 'home', name: 'Me', email: 'me@x.test' },
  ],
  ownAddresses: ['account@x.test', 'ME@work.test', 'Me@X.test'],
  formatDate: () => 'DATE',
};

describe('draft builders', () => {
  it.each([
    ['Plans', 'Re: Plans', 'Fwd: Plans'],
    ['Re: Plans', 'Re: Plans', 'Fwd: Re: Plans'],
    ['re: Plans', 'Re: re: Plans', 'Fwd: re: Plans'],
    ['Fwd: Plans', 'Re: Fwd: Plans', 'Fwd: Plans'],
    ['', 'Re: ', 'Fwd: '],
  ])('subject %j: reply %j, forward %j', (subject, reply, forward) => {
    expect(replyDraft(message({ subject }), false, context).subject).toBe(reply);
    expect(forwardDraft(message({ subject }), context).subject).toBe(forward);
  });

  it('quotes a text reply line by line under the attribution', () => {
    const d = replyDraft(message(), false, context);
    expect(d.bodyType).toBe('text');
    expect(d.body).toBe('\n\nOn DATE, sender@x.test wrote:\n> line one\n> line two');
    expect(d.replyToMessageId).toBe('acc:INBOX:7');
    expect(d.to).toEqual([{ name: 'Sender', email: 'sender@x.test' }]);
    expect(d.cc).toEqual([]);
  });

  it('quotes an HTML reply in a blockquote, its trackers and scripts of the head gone', () => {
    const html =
      '<html><head><style>p{color:red}</style></head><body><p>Hi <b>there</b></p>' +
      '<img src="https://t.example/p.gif" width="1" height="1"></body></html>';
    const d = replyDraft(message({ htmlBody: html, from: [] }), false, context);
    expect(d.bodyType).toBe('html');
    expect(d.body.startsWith('<br><br><div>On DATE, Unknown wrote:</div><blockquote style="margin:0 0 0 .8ex;')).toBe(true);
    expect(d.body).toContain('<p>Hi <b>there</b></p>');
    expect(d.body).not.toContain('color:red');
    expect(d.body).not.toContain('t.example/p.gif');
  });

  it.each([
    ['the person in To', message(), [{ name: 'B', email: 'b@x.test' }, { email: 'c@x.test' }]],
    [
      'the person in Cc, in another case',
      message({ to: [{ name: 'B', email: 'b@x.test' }], cc: [{ name: null, email: 'ME@X.TEST' }, { name: null, email: 'c@x.test' }] }),
      [{ name: 'B', email: 'b@x.test' }, { email: 'c@x.test' }],
    ],
    [
      'an identity address and the sender again',
      message({ to: [{ name: null, email: 'me@work.test' }, { name: 'S', email: 'sender@x.test' }], cc: [] }),
      [],
    ],
  ])('reply all leaves out %s', (_what, m, cc) => {
    const d = replyDraft(m, true, context);
    expect(d.to).toEqual([{ name: 'Sender', email: 'sender@x.test' }]);
    expect(d.cc).toEqual(cc);
  });

  it('replies to the Reply-To list when there is one', () => {
    const d = replyDraft(message({ replyTo: [{ name: null, email: 'list@x.test' }] }), false, context);
    expect(d.to).toEqual([{ email: 'list@x.test' }]);
  });

  it.each([
    ['the identity addressed in To, without case', message(), undefined, 'home'],
    ['a filter personality', message(), 'work', 'work'],
    ['an unknown personality falls back to the address', message(), 'gone', 'home'],
    ['nobody addressed', message({ to: [{ name: null, email: 'x@y.test' }], cc: [] }), undefined, undefined],
  ])('reply identity: %s', (_what, m, personality, expected) => {
    expect(replyDraft(m, false, { ...context, personality }).identityId).toBe(expected);
  });

  it('forwards text with the header block and no identity', () => {
    const d = forwardDraft(message(), context);
    expect(d.body).toBe(
      '\n\n---------- Forwarded message ---------\nFrom: sender@x.test\nDate: DATE\nSubject: Plans\nTo: me@x.test, b@x.test\n\nline one\nline two',
    );
    expect(d.identityId).toBeUndefined();
    expect(d.forwardMessageId).toBe('acc:INBOX:7');
  });

  it('forwards a message without a body as the header block alone', () => {
    const d = forwardDraft(message({ textBody: null }), context);
    expect(d.body.endsWith('To: me@x.test, b@x.test\n\n')).toBe(true);
  });

  it('redirects with the original sender and an empty To', () => {
    const d = redirectDraft(message());
    expect(d).toMatchObject({ redirectMessageId: 'acc:INBOX:7', subject: 'Plans', to: [], body: 'line one\nline two' });
    expect(d.redirectOriginalFrom).toEqual({ name: 'Sender', email: 'sender@x.test' });
  });
});

function memoryStorage() {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

describe('hand-over to a new composer', () => {
  it('gives each composer the entry of its own key, whatever order they open in', () => {
    const store = memoryStorage();
    const first = pushPendingCompose(store, { draft: { ...replyDraft(message(), false, context), subject: 'first' } });
    const second = pushPendingCompose(store, { draft: { ...replyDraft(message(), false, context), subject: 'second' } });
    expect(takePendingCompose(store, second)?.draft.subject).toBe('second');
    expect(takePendingCompose(store, second)).toBeNull();
    expect(takePendingCompose(store, first)?.draft.subject).toBe('first');
    expect(takePendingCompose(store, null)).toBeNull();
  });

  it('lists the waiting entries oldest first without taking any, and none without a key', () => {
    const store = memoryStorage();
    const first = pushPendingCompose(store, { draft: redirectDraft(message({ subject: 'first' })) });
    const second = pushPendingCompose(store, { draft: redirectDraft(message({ subject: 'second' })) });
    expect(pendingComposeEntries(store).map((e) => e.key)).toEqual([first, second]);
    expect(takePendingCompose(store, first)?.draft.subject).toBe('first');
    expect(pendingComposeEntries(store).map((e) => e.draft.subject)).toEqual(['second']);
    store.data.set(PENDING_COMPOSE_KEY, JSON.stringify([null, { draft: {} }, 7, { key: 'k', draft: {} }]));
    expect(pendingComposeEntries(store).map((e) => e.key)).toEqual(['k']);
  });

  it('keeps the twenty newest entries', () => {
    const store = memoryStorage();
    const keys = Array.from({ length: 21 }, (_, i) => pushPendingCompose(store, { draft: redirectDraft(message({ subject: `s${i}` })) }));
    expect(JSON.parse(store.data.get(PENDING_COMPOSE_KEY)!)).toHaveLength(20);
    expect(takePendingCompose(store, keys[0])).toBeNull();
    expect(takePendingCompose(store, keys[20])?.draft.subject).toBe('s20');
  });

  it.each(['not json', '{"a":1}', '42'])('reads %j as an empty queue', (stored) => {
    const store = memoryStorage();
    store.data.set(PENDING_COMPOSE_KEY, stored);
    expect(takePendingCompose(store, 'k')).toBeNull();
    expect(pendingComposeEntries(store)).toEqual([]);
    const key = pushPendingCompose(store, { draft: redirectDraft(message()) });
    expect(takePendingCompose(store, key)).not.toBeNull();
  });
});

describe('what stops a send', () => {
  it.each([
    ['no draft', { draft: null, bccBlocksEncryption: false }, 'compose.noDraft'],
    ['no account', { draft: { accountId: '' }, bccBlocksEncryption: false }, 'compose.noAccount'],
    ['encryption with Bcc', { draft: { accountId: 'a' }, bccBlocksEncryption: true }, 'compose.bccBlocksEncryption'],
    ['nothing', { draft: { accountId: 'a' }, bccBlocksEncryption: false }, null],
  ])('%s', (_what, state, expected) => expect(sendBlock(state)).toBe(expected));

  it('counts the texts and attachments as changes, never the switches', () => {
    const base = { toText: 'a@x', ccText: '', bccText: '', subject: 's', body: 'b', attachments: [{ path: '/f' }] };
    const snap = composeSnapshot(base);
    expect(composeSnapshot({ ...base })).toBe(snap);
    for (const change of [{ subject: 's2' }, { body: 'b2' }, { bccText: 'x' }, { attachments: [] }])
      expect(composeSnapshot({ ...base, ...change })).not.toBe(snap);
  });
});

describe('body kinds', () => {
  it('plain text into HTML keeps line breaks and angle-bracket text', () => {
    expect(textToHtml('Dear <Ann> & co\nsecond')).toBe('Dear &lt;Ann&gt; &amp; co<br>second');
    expect(convertBody('a\nb', 'plaintext', 'html')).toBe('a<br>b');
    expect(convertBody('a\nb', 'markdown', 'plaintext')).toBe('a\nb');
  });

  it('HTML into text sends the words, not the markup', () => {
    const html =
      '<p>Hello <b>Ann</b>,</p><p>see <a href="https://x.test/">the page</a></p><ul><li>one</li><li>two</li></ul>' +
      '<blockquote><p>quoted</p></blockquote><script>alert(1)</script>';
    expect(htmlToText(html)).toBe('Hello Ann,\n\nsee the page <https://x.test/>\n\n- one\n- two\n\n> quoted');
    expect(convertBody('a<br>b &lt;c&gt;', 'html', 'markdown')).toBe('a\nb <c>');
  });

  it('the editor disarms a quoted style sheet and the body gets it back as written', () => {
    const body = '<style type="text/css">p{color:red}</style><style>b{}</style><p onclick="x()">Hi</p><script>bad()</script>';
    const shown = editorHtml(body);
    expect(shown).toContain('type="text/lkw-inert"');
    expect(shown).not.toContain('onclick');
    expect(shown).not.toContain('<script');
    const back = bodyOfEditor(shown);
    expect(back).toContain('<style type="text/css">p{color:red}</style>');
    expect(back).toContain('<style>b{}</style>');
    expect(back).not.toContain('data-lkw-disarmed');
  });

  const serialized = (fragment: DocumentFragment) => {
    const holder = document.createElement('template');
    holder.content.append(fragment);
    return holder.innerHTML;
  };

  it.each([
    ['a handler and a script', '<p onclick="x()">Hi</p><script>bad()</script><img src="x" onerror="bad()">'],
    ['a style sheet first', '<style>p{color:red}</style><p>after</p>'],
    ['dangerous CSS', '<p style="position:fixed;top:0">over</p>'],
    ['a remote image', '<img src="https://track.example.test/p.gif" width="10" height="10">'],
  ])('the nodes the editor is filled with are the cleaned HTML it shows: %s', (_name, body) => {
    const taken = takeEditorFragment(body);
    expect(serialized(taken.fragment)).toBe(editorHtml(body));
    expect(taken.remoteCount).toBe(body.includes('https:') ? 1 : 0);
  });

  it('a body cleaned ahead of time fills only the editor of that body, once', () => {
    prepareEditorContent('<p>first reply</p>');
    const other = takeEditorFragment('<p>second reply</p>');
    expect(serialized(other.fragment)).toBe('<p>second reply</p>');
    // the one prepared is gone with the miss: never handed to a later body
    expect(serialized(takeEditorFragment('<p>first reply</p>').fragment)).toBe('<p>first reply</p>');

    prepareEditorContent('<p>same</p>');
    const first = takeEditorFragment('<p>same</p>');
    const again = takeEditorFragment('<p>same</p>');
    expect(again.fragment).not.toBe(first.fragment);
    expect(serialized(again.fragment)).toBe('<p>same</p>');
  });

  it('a body asked for again while it waits is cleaned only once', () => {
    const cleaning = vi.spyOn(DOMPurify, 'sanitize');
    try {
      prepareEditorContent('<p>read ahead</p>');
      prepareEditorContent('<p>read ahead</p>');
      expect(cleaning).toHaveBeenCalledTimes(1);
      expect(serialized(takeEditorFragment('<p>read ahead</p>').fragment)).toBe('<p>read ahead</p>');
      expect(cleaning).toHaveBeenCalledTimes(1);
      // another body replaces the one waiting
      prepareEditorContent('<p>one</p>');
      prepareEditorContent('<p>two</p>');
      expect(cleaning).toHaveBeenCalledTimes(3);
      expect(serialized(takeEditorFragment('<p>two</p>').fragment)).toBe('<p>two</p>');
      // warming the cleaner up keeps what was cleaned ahead for a real body
      prepareEditorContent('<p>real</p>');
      warmUpEditorCleaning();
      const calls = cleaning.mock.calls.length;
      expect(serialized(takeEditorFragment('<p>real</p>').fragment)).toBe('<p>real</p>');
      expect(cleaning).toHaveBeenCalledTimes(calls);
    } finally {
      cleaning.mockRestore();
    }
  });

  it.each([
    ["don't stop", 2, "don't"],
    ['well-known fact', 6, 'well-known'],
    ["'quoted'", 3, 'quoted'],
    ['a - b', 2, null],
    ['x  y', 2, null],
  ])('the word under the pointer in %j at %i', (text, offset, word) => {
    const found = wordAt(text, offset);
    expect(found ? text.slice(found.start, found.end) : null).toBe(word);
  });

  it('finds forward past the selection and wraps; backward likewise', () => {
    const text = 'cat dog Cat dog cat';
    expect(findInText(text, 'cat', { start: 8, end: 11 }, false)).toEqual({ start: 16, end: 19 });
    expect(findInText(text, 'cat', { start: 16, end: 19 }, false)).toEqual({ start: 0, end: 3 });
    expect(findInText(text, 'cat', { start: 8, end: 11 }, true)).toEqual({ start: 0, end: 3 });
    expect(findInText(text, 'cat', { start: 0, end: 3 }, true)).toEqual({ start: 16, end: 19 });
    expect(findInText(text, 'bird', { start: 0, end: 0 }, false)).toBeNull();
  });

  it.each([
    { what: 'across inline markup', html: '<p>a <i>ca</i>t</p>', term: 'CAT', found: 'cat' },
    { what: 'never from one paragraph into the next', html: '<p>ca</p><p>t cat</p>', term: 'cat', found: 'cat', start: 5 },
    { what: 'nor over a line break', html: '<p>ca<br>t</p>', term: 'cat', found: null },
    // a letter whose lower case is longer keeps the offsets of those after it
    { what: 'after a letter that lowers to two', html: '<p>İx cat</p>', term: 'cat', found: 'cat', start: 3 },
  ])('in the rich editor finds $what', ({ html, term, found, start }) => {
    const root = document.createElement('div');
    root.innerHTML = html;
    const hit = findInEditor(root, term, null, false);
    expect(hit?.range.toString() ?? null).toBe(found);
    if (start !== undefined) expect(hit?.match.start).toBe(start);
  });
});

describe('tone check', () => {
  it.each([
    ['text: quoted lines and the attribution left out', 'I am calm.\n\nOn Monday, Bob wrote:\n> YOU IDIOT\n  > worse', 'plaintext', 'I am calm.'],
    [
      'html: blockquotes, cite prefixes and attribution blocks left out',
      '<p>Thanks</p><div>On Mon, Bob wrote:</div><blockquote>angry words</blockquote><div class="moz-cite-prefix">x</div>',
      'html',
      'Thanks',
    ],
  ] as const)('%s', (_what, body, mode, words) => expect(ownWords(body, mode)).toBe(words));

  it.each([
    ['medium', 1, false],
    ['medium', 2, true],
    ['high', 1, true],
    ['low', 2, false],
    ['low', 3, true],
    ['off', 3, false],
  ] as const)('sensitivity %s, level %i: asks %s', (sensitivity, level, asks) => {
    const store = new ToneGuardStore();
    store.setSensitivity(sensitivity);
    expect(shouldAskTone({ level }, (l) => store.shouldWarn(l))).toBe(asks);
  });

  it('an answer without a level never asks', () => {
    expect(shouldAskTone({}, (l) => l >= 1)).toBe(false);
  });
});

describe('recipient suggestions', () => {
  const groups = [{ name: 'Team', members: ['a@x', 'b@x'] }, { name: 'Other' }];
  const contacts = [
    { displayName: 'Tea Drinker', emails: [{ address: 'tea@x.test' }, { address: 'tea2@x.test' }], nicknames: ['teapot'] },
    { displayName: '', emails: [{ address: 'team-lead@x.test' }] },
  ];
  it('puts groups first, then nicknames and addresses, up to the limit', () => {
    const found = suggestionsFrom('TEA', groups, contacts);
    expect(found.map((s) => s.formatted)).toEqual(['Team', 'teapot', 'Tea Drinker <tea@x.test>', 'Tea Drinker <tea2@x.test>', 'team-lead@x.test']);
    expect(found[0].memberCount).toBe(2);
    expect(found[1].nickname).toBe('teapot');
    expect(suggestionsFrom('tea', groups, contacts, 2)).toHaveLength(2);
    expect(suggestionsFrom('  ', groups, contacts)).toEqual([]);
  });
});

describe('text-field undo', () => {
  const snap = (value: string) => ({ value, start: value.length, end: value.length });

  it.each([
    ['one character typed', 'hell', 'hello', 100, true],
    ['two characters typed in the middle', 'held', 'hexyld', 100, true],
    ['three characters at once (a paste)', 'he', 'heabc', 100, false],
    ['a pause of more than half a second', 'hell', 'hello', 501, false],
    ['a character overwritten', 'hello', 'hallo', 100, false],
    ['a deletion', 'hello', 'helo', 100, true],
  ])('%s merges: %s', (_what, before, after, since, merges) => expect(canMerge(before, after, since)).toBe(merges));

  it('a burst, a pause and a burst give two steps; typing after undo drops the redo tail', () => {
    const h = newHistory(snap(''));
    let time = 1000;
    for (const v of ['h', 'he', 'hel', 'hell', 'hello']) record(h, snap(v), (time += 100));
    time += 1000;
    for (const v of ['hello ', 'hello w', 'hello wo']) record(h, snap(v), (time += 100));
    expect(h.snapshots.map((s) => s.value)).toEqual(['', 'hello', 'hello wo']);
    expect(stepBack(h)?.value).toBe('hello');
    expect(stepBack(h)?.value).toBe('');
    expect(stepBack(h)).toBeNull();
    expect(stepForward(h)?.value).toBe('hello');
    record(h, snap('hellox'), (time += 100));
    expect(stepForward(h)).toBeNull();
    expect(stepBack(h)?.value).toBe('hello');
  });

  it('keeps at most the newest steps', () => {
    const h = newHistory(snap(''));
    for (let i = 1; i <= HISTORY_LIMIT + 1; i++) record(h, snap('x'.repeat(i * 3)), i * 10_000);
    expect(h.snapshots).toHaveLength(HISTORY_LIMIT);
    let undos = 0;
    while (stepBack(h)) undos++;
    expect(undos).toBe(HISTORY_LIMIT - 1);
  });

  it.each([
    [{ ctrlKey: true, key: 'z' }, 'undo'],
    [{ ctrlKey: true, shiftKey: true, key: 'Z' }, 'redo'],
    [{ metaKey: true, key: 'y' }, 'redo'],
    [{ ctrlKey: true, altKey: true, key: 'z' }, null],
    [{ key: 'z' }, null],
  ])('keys %j: %s', (event, action) =>
    expect(historyKey({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...event })).toBe(action),
  );
});
