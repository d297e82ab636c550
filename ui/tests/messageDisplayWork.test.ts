// The work the reading pane does for a body: done once per message, not
// again when the record's other fields change while it is shown (it is
// marked read a moment after it opens).
import { cleanup, render } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import MessagePreview from '../src/components/message/MessagePreview.svelte';
import { loadMessageDisplay } from '../src/components/message/messageDisplayModule';
import { decorateBody, decorateTree } from '../src/lib/messageDisplay/links';
import type { Message } from '../src/lib/messageRecord';
import { messageRecord } from './fixtures/messageRecord';
import { installFakeShell, removeFakeShell } from './fakeShell';

vi.mock('../src/lib/messageDisplay/links', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../src/lib/messageDisplay/links')>();
  return { ...actual, decorateBody: vi.fn(actual.decorateBody), decorateTree: vi.fn(actual.decorateTree) };
});

afterEach(() => {
  cleanup();
  removeFakeShell();
});

function shownMessage(overrides: Partial<Message> = {}): Message {
  return messageRecord({ id: 'acc:INBOX:7', messageId: '<7@x>', htmlBody: '<p>Hello, see https://shop.test/offer</p>', ...overrides });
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
    // Decorated as text, or on the sanitiser's tree (HTML).
    const decorations = () => vi.mocked(decorateBody).mock.calls.length + vi.mocked(decorateTree).mock.calls.length;
    const first = shownMessage(body);
    const { container, rerender } = render(MessagePreview, { message: first });
    await tick();
    const srcdoc = () => container.querySelector('iframe.message-body-frame')!.getAttribute('srcdoc');
    const shown = srcdoc();
    expect(shown).toContain('Hello');
    const before = decorations();
    await rerender({ message: { ...first, seen: true } });
    await rerender({ message: { ...first, seen: true, flagged: true } });
    expect(decorations()).toBe(before);
    expect(srcdoc()).toBe(shown);
    await rerender({ message: shownMessage({ ...body, id: 'acc:INBOX:8', subject: 'Other' }) });
    expect(decorations()).toBe(before + 1);
  });

  // A newsletter's sheet stands first in its body: decorating the cleaned
  // text on a parse of its own put the sheet in that document's head, and
  // the message lost its styles.
  it('keeps the style sheet that opens an HTML body', async () => {
    installFakeShell({ scan_links: () => [] });
    const htmlBody = '<html><body><style>p.offer{color:#c00000}</style><p class="offer">Hello, see https://shop.test/offer</p>';
    const { container } = render(MessagePreview, { message: shownMessage({ id: 'acc:INBOX:10', htmlBody }) });
    await tick();
    const srcdoc = container.querySelector('iframe.message-body-frame')!.getAttribute('srcdoc')!;
    const frameBody = new DOMParser().parseFromString(srcdoc, 'text/html').body;
    expect(frameBody.querySelector('style')?.textContent).toBe('p.offer{color:#c00000}');
    expect(frameBody.querySelector('p.offer a')?.getAttribute('href')).toMatch(/^openlink:\/\/localhost\//);
  });

  // The sanitiser's parse and its check that the text parses back the same;
  // the reader's links go in on that tree, not on a third parse.
  it('parses an HTML body twice on its way to the frame', async () => {
    installFakeShell({ scan_links: () => [] });
    const parse = vi.spyOn(DOMParser.prototype, 'parseFromString');
    const { container } = render(MessagePreview, { message: shownMessage({ id: 'acc:INBOX:9' }) });
    await tick();
    const srcdoc = container.querySelector('iframe.message-body-frame')!.getAttribute('srcdoc')!;
    expect(srcdoc).toContain('openlink://localhost/');
    expect(parse.mock.calls.filter(([text]) => String(text).includes('shop.test/offer')).length).toBe(2);
    parse.mockRestore();
  });
});
