// The composer's plain choices: the senders the From field offers and the
// address each sends as, the template a message starts from, and the
// signature (and HTML body) it opens with.
import { describe, expect, it } from 'vitest';
import { fromChoices, fromValueOf, parseFromValue, senderAddressOf, type SendingAccount } from '../src/lib/compose/sender';
import {
  defaultSignatureOf,
  openingBody,
  openingSignature,
  placeSignature,
  SIGNATURE_MARKER,
  type Signature,
} from '../src/lib/compose/signatures';
import { senderStationery, startsFromStationery, type Stationery } from '../src/lib/compose/stationery';

const WORK: SendingAccount & { stationeryId?: string } = {
  id: 'work',
  name: 'Ann Work',
  email: 'ann@work.test',
  stationeryId: 'tpl-work',
  identities: [
    { id: 'sales', name: 'Ann Sales', email: 'sales@work.test', stationeryId: 'tpl-sales' },
    { id: 'help', name: 'Help Desk', email: 'help@work.test' },
  ],
};
const HOME: SendingAccount = { id: 'home', name: 'Ann', email: 'ann@home.test', identities: 'not a list' };
const ACCOUNTS = [WORK, HOME];

describe('the senders a draft may go out from', () => {
  it('offers every account followed by its identities, and a redirect only by way of an account', () => {
    const cases: { name: string; byWayOf: ((name: string) => string) | null; expected: [string, string][] }[] = [
      {
        name: 'a message of its own',
        byWayOf: null,
        expected: [
          ['work', 'Ann Work <ann@work.test>'],
          ['work::sales', 'Ann Sales <sales@work.test>'],
          ['work::help', 'Help Desk <help@work.test>'],
          ['home', 'Ann <ann@home.test>'],
        ],
      },
      {
        name: 'a redirect',
        byWayOf: (name) => `Bob <bob@b.test> by way of ${name}`,
        expected: [
          ['work', 'Bob <bob@b.test> by way of Ann Work <ann@work.test>'],
          ['home', 'Bob <bob@b.test> by way of Ann <ann@home.test>'],
        ],
      },
    ];
    for (const c of cases)
      expect(
        fromChoices(ACCOUNTS, c.byWayOf).map((choice) => [choice.value, choice.label]),
        c.name,
      ).toEqual(c.expected);
    expect(fromChoices([], null)).toEqual([]);
  });

  it('names the choice a draft holds and reads a choice back into account and identity', () => {
    const cases: { draft: { accountId: string; identityId?: string } | null; value: string }[] = [
      { draft: null, value: '' },
      { draft: { accountId: 'work' }, value: 'work' },
      { draft: { accountId: 'work', identityId: 'sales' }, value: 'work::sales' },
    ];
    for (const c of cases) {
      expect(fromValueOf(c.draft)).toBe(c.value);
      if (c.draft) expect(parseFromValue(c.value)).toEqual(c.draft);
    }
  });

  it('sends as the chosen address; a redirect as its account, and nothing for a choice not offered', () => {
    const own = fromChoices(ACCOUNTS, null);
    const redirect = fromChoices(ACCOUNTS, (name) => `someone by way of ${name}`);
    const cases: { value: string; redirect: boolean; address: string }[] = [
      { value: 'work', redirect: false, address: 'ann@work.test' },
      { value: 'work::sales', redirect: false, address: 'sales@work.test' },
      { value: 'home', redirect: false, address: 'ann@home.test' },
      { value: 'work', redirect: true, address: 'ann@work.test' },
      { value: 'gone', redirect: false, address: '' },
      { value: '', redirect: true, address: '' },
    ];
    for (const c of cases)
      expect(senderAddressOf(c.redirect ? redirect : own, c.value, ACCOUNTS, c.redirect), `${c.value} ${c.redirect}`).toBe(
        c.address,
      );
  });
});

describe('the template a message starts from', () => {
  const template = (id: string): Stationery => ({
    id,
    name: id,
    subject: '',
    body: '',
    bodyType: '',
    to: '',
    cc: '',
    bcc: '',
    priority: null,
  });
  const TEMPLATES = [template('tpl-work'), template('tpl-sales')];

  it("is the sender's own: an identity's, never its account's in its stead", () => {
    const cases: { sender: { accountId: string; identityId?: string }; templates: Stationery[]; expected: string | null }[] = [
      { sender: { accountId: 'work' }, templates: TEMPLATES, expected: 'tpl-work' },
      { sender: { accountId: 'work', identityId: 'sales' }, templates: TEMPLATES, expected: 'tpl-sales' },
      { sender: { accountId: 'work', identityId: 'help' }, templates: TEMPLATES, expected: null },
      { sender: { accountId: 'home' }, templates: TEMPLATES, expected: null },
      { sender: { accountId: 'nobody' }, templates: TEMPLATES, expected: null },
      // A template deleted since the account named it.
      { sender: { accountId: 'work' }, templates: [template('tpl-sales')], expected: null },
    ];
    for (const c of cases)
      expect(senderStationery(ACCOUNTS, c.sender, c.templates)?.id ?? null, JSON.stringify(c.sender)).toBe(c.expected);
  });

  it('is laid only over a blank new message', () => {
    const blank = { redirect: false, queued: false, subject: '', body: '' };
    const cases: { name: string; opening: Parameters<typeof startsFromStationery>[0]; starts: boolean }[] = [
      { name: 'a blank new message', opening: blank, starts: true },
      { name: 'only white space typed', opening: { ...blank, subject: ' ', body: '\n' }, starts: true },
      { name: 'a subject given', opening: { ...blank, subject: 'Hello' }, starts: false },
      { name: 'a body given', opening: { ...blank, body: 'Words' }, starts: false },
      { name: 'a reply', opening: { ...blank, replyToMessageId: 'm1' }, starts: false },
      { name: 'a forward', opening: { ...blank, forwardMessageId: 'm1' }, starts: false },
      { name: 'a redirect', opening: { ...blank, redirect: true }, starts: false },
      { name: 'an outbox entry reopened', opening: { ...blank, queued: true }, starts: false },
    ];
    for (const c of cases) expect(startsFromStationery(c.opening), c.name).toBe(c.starts);
  });
});

describe('the signature a composer opens with', () => {
  const signature = (id: string, isDefault: boolean): Signature =>
    ({ id, name: id, content: `-- ${id}`, format: 'plaintext', isDefault });
  const LIST = [signature('short', false), signature('full', true)];

  it("is the account's default for a new message only", () => {
    const cases: { name: string; draft: { id?: string; redirectMessageId?: string }; queued: boolean; list: Signature[]; expected: string | null }[] = [
      { name: 'a new message', draft: {}, queued: false, list: LIST, expected: 'full' },
      { name: 'no default', draft: {}, queued: false, list: [signature('short', false)], expected: null },
      { name: 'no signatures', draft: {}, queued: false, list: [], expected: null },
      { name: 'a saved draft', draft: { id: 'd1' }, queued: false, list: LIST, expected: null },
      { name: 'a redirect', draft: { redirectMessageId: 'm1' }, queued: false, list: LIST, expected: null },
      { name: 'an outbox entry', draft: {}, queued: true, list: LIST, expected: null },
    ];
    for (const c of cases) expect(openingSignature(c.draft, c.queued, c.list)?.id ?? null, c.name).toBe(c.expected);
    expect(defaultSignatureOf(LIST)?.id).toBe('full');
    expect(defaultSignatureOf([])).toBeNull();
  });

  it('is placed in an HTML body as the composer places it, and leaves a body without one alone', () => {
    const quote = '<p>Hi</p><blockquote type="cite"><p>Earlier words</p></blockquote>';
    for (const aboveQuote of [false, true]) {
      const placed = placeSignature({ body: quote, insertedSignature: '', insertedAboveQuote: false }, LIST[1], 'html', {
        signatures: LIST,
        aboveQuote,
      }).body;
      const opened = openingBody(quote, LIST[1], LIST, aboveQuote);
      expect(opened).toBe(placed);
      expect(opened).toContain(SIGNATURE_MARKER);
      expect(opened.indexOf(SIGNATURE_MARKER) < opened.indexOf('<blockquote'), `above the quote: ${aboveQuote}`).toBe(
        aboveQuote,
      );
    }
    expect(openingBody(quote, null, LIST, true)).toBe(quote);
  });
});
