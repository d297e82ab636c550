// The work the reading pane does for a body: done once per message, not
// again when the record's other fields change while it is shown (it is
// marked read a moment after it opens).
import { cleanup, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import MessagePreview from '../src/components/message/MessagePreview.svelte';
import { loadMessageDisplay } from '../src/components/message/messageDisplayModule';
import { decorateBody } from '../src/lib/messageDisplay/links';
import type { Message } from '../src/lib/messageRecord';
import { installFakeShell, removeFakeShell } from './fakeShell';

vi.mock('../src/lib/messageDisplay/links', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../src/lib/messageDisplay/links')>();
  return { ...actual, decorateBody: vi.fn(actual.decorateBody) };
});

afterEach(() => {
  cleanup();
  removeFakeShell();
});

function shownMessage(overrides: Partial<Message> = {}): Message {
  return {
    id: 'acc:INBOX:7',
    messageId: '<7@x>',
    accountId: 'acc',
    mailboxId: 'acc:INBOX',
    from: [{ name: 'News', email: 'news@shop.test' }],
    to: [{ name: null, email: 'me@x.test' }],
    cc: [],
    bcc: [],
    replyTo: [],
    subject: 'Offers',
    date: '2026-12-01T10:00:00Z',
    textBody: null,
    htmlBody: '<p>Hello, see https://shop.test/offer</p>',
    attachments: [],
    seen: false,
    flagged: false,
    answered: false,
    signatureInfo: null,
    encryptionInfo: null,
    headers: {},
    unsubscribe: null,
    ...overrides,
  };
}

describe('reading pane work', () => {
  beforeAll(async () => {
    await loadMessageDisplay();
  });

  it.each([
    ['an HTML message', {}],
    ['a text message', { htmlBody: null, textBody: 'Hello, see https://shop.test/offer' }],
  ])('%s is decorated once while its read and flag marks change, and again for another message', async (_, body) => {
    installFakeShell({ scan_links: () => [] });
    const decorate = vi.mocked(decorateBody);
    const first = shownMessage(body);
    const { container, rerender } = render(MessagePreview, { message: first });
    await tick();
    const srcdoc = () => container.querySelector('iframe.message-body-frame')!.getAttribute('srcdoc');
    const shown = srcdoc();
    expect(shown).toContain('Hello');
    const before = decorate.mock.calls.length;
    await rerender({ message: { ...first, seen: true } });
    await rerender({ message: { ...first, seen: true, flagged: true } });
    expect(decorate.mock.calls.length).toBe(before);
    expect(srcdoc()).toBe(shown);
    await rerender({ message: shownMessage({ ...body, id: 'acc:INBOX:8', subject: 'Other' }) });
    expect(decorate.mock.calls.length).toBe(before + 1);
  });
});
