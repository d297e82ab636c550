// Printing a message and saving messages to files: the print document, the
// names files are suggested under, and the menu actions.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { runMenuAction } from '../src/composables/menuActions.svelte';
import { queuedStatusInfo } from '../src/lib/messageColumns';
import type { Message } from '../src/lib/messageRecord';
import { messageRecord } from './fixtures/messageRecord';
import { messageMenuItems } from '../src/lib/messageMenu';
import { buildPrintDocument, printMessage } from '../src/lib/printing';
import { saveAsMenuItems, saveMessagesToFile, suggestedFileName } from '../src/lib/saving';
import { messages } from '../src/stores/messages.svelte';
import { remoteContent } from '../src/stores/remoteContent.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

function message(fields: Partial<Message> = {}): Message {
  return messageRecord({
    id: 'acc:INBOX:7',
    messageId: '<m7@example.test>',
    from: [{ name: 'Anna Budd', email: 'anna@example.test' }],
    to: [{ name: '', email: 'alice@example.test' }, { name: 'Bob', email: 'bob@example.test' }],
    subject: 'Budget <draft> & "numbers"',
    date: '2026-12-14T10:00:00Z',
    textBody: 'Line one\n<b>not bold</b>',
    htmlBody: null,
    seen: true,
    ...fields,
  });
}

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

afterEach(() => {
  removeFakeShell();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('file names', () => {
  it.each([
    ['Re: Lunch / dinner?', 'txt', 'Re Lunch dinner.txt'],
    ['', 'eml', 'message.eml'],
    [null, 'txt', 'message.txt'],
    [' :*?"<>| ', 'txt', 'message.txt'],
    ['a\\b\tc\n\nd', 'txt', 'a b c d.txt'],
    ['x'.repeat(100), 'txt', `${'x'.repeat(60)}.txt`],
    ['日本語の件名', 'eml', '日本語の件名.eml'],
  ])('%j as %s: %j', (subject, extension, name) => {
    expect(suggestedFileName(subject, extension)).toBe(name);
  });

  it('cuts at 60 characters, not at 60 code units', () => {
    const name = suggestedFileName('😀'.repeat(70), 'txt');
    expect([...name.slice(0, -4)]).toHaveLength(60);
  });

  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell({ save_messages_to_file: (args) => (args?.suggestedName === 'cancel.txt' ? null : `/home/a/${args?.suggestedName}`) });
  });

  it.each<[string[], 'text' | 'text-reflowed' | 'raw', string | null, string]>([
    [['a:INBOX:1'], 'text', 'Re: Lunch / dinner?', 'Re Lunch dinner.txt'],
    [['a:INBOX:1'], 'raw', '', 'message.eml'],
    [['a:INBOX:1'], 'text-reflowed', 'Notes', 'Notes.txt'],
    [['a:INBOX:1', 'a:INBOX:2', 'a:INBOX:3'], 'text', 'ignored for several', '3 messages.txt'],
  ])('saving %j as %s suggests the name of the file', async (ids, format, subject, name) => {
    expect(await saveMessagesToFile(ids, format, subject)).toBe(`/home/a/${name}`);
    expect(shell.calls).toEqual([{ command: 'save_messages_to_file', args: { messageIds: ids, suggestedName: name, format } }]);
  });

  it('saves nothing for no ids, and answers null when the user cancelled', async () => {
    expect(await saveMessagesToFile([], 'text', 'x')).toBeNull();
    expect(shell.calls).toEqual([]);
    expect(await saveMessagesToFile(['a:INBOX:1'], 'text', 'cancel')).toBeNull();
  });

  it('offers the raw message for one message only', () => {
    const ids = (count: number) => saveAsMenuItems(count).map((i) => [i.id, !!i.disabled]);
    expect(ids(1)).toEqual([['save-as:text', false], ['save-as:text-reflowed', false], ['save-as:raw', false]]);
    expect(ids(3)).toEqual([['save-as:text', false], ['save-as:text-reflowed', false], ['save-as:raw', true]]);
    expect(saveAsMenuItems(1).map((i) => i.label)).toEqual(['As Text…', 'As Text, Reflowed…', 'As Raw Message (.eml)…']);
  });

  it('puts the save-as entries in the message menu, on', () => {
    const items = messageMenuItems({ target: null, t: (k) => k, transfer: [], labels: [], saveAsCount: 2, shortcuts: false, openInWindow: false, unavailable: new Set(['make-filter']) });
    const saveAs = items.find((i) => i.id === 'save-as')!;
    expect(saveAs.disabled).toBeFalsy();
    expect(saveAs.submenu?.map((i) => i.id)).toEqual(['save-as:text', 'save-as:text-reflowed', 'save-as:raw']);
  });

  it.each([
    [false, 'Q', 'Queued to be sent'],
    [true, '-', 'Could not be sent; still queued'],
  ])('an outbox entry with an error %s shows %s', (failed, icon, label) => {
    expect(queuedStatusInfo(failed)).toEqual({ icon, label });
  });
});

describe('print document', () => {
  it('escapes the subject, the headers and a text body, and names the message', async () => {
    const doc = parse(await buildPrintDocument(message(), false));
    expect(doc.title).toBe('Budget <draft> & "numbers"');
    expect(doc.querySelector('h1')?.textContent).toBe('Budget <draft> & "numbers"');
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')).toBe('utf-8');
    expect(doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content')).toBe(
      "default-src 'none'; img-src data:; style-src 'unsafe-inline'",
    );
    const rows = [...doc.querySelectorAll('table.headers tr')].map((r) => [r.querySelector('th')?.textContent, r.querySelector('td')?.textContent]);
    expect(rows.map(([label]) => label)).toEqual(['From', 'To', 'Date']);
    expect(rows[0][1]).toBe('Anna Budd <anna@example.test>');
    expect(rows[1][1]).toBe('alice@example.test, Bob <bob@example.test>');
    expect(doc.querySelector('.body pre')?.textContent).toBe('Line one\n<b>not bold</b>');
    expect(doc.querySelector('.body b')).toBeNull();
    expect(doc.querySelector('hr')).not.toBeNull();
  });

  it('adds Cc and the attachments only when there are some, and names a message without subject', async () => {
    const doc = parse(
      await buildPrintDocument(
        message({
          subject: '',
          cc: [{ name: 'Carol', email: 'carol@example.test' }],
          textBody: null,
          attachments: [
            { id: '1', filename: 'plan.pdf', mimeType: 'application/pdf', size: 10, contentId: null, inline: false, inlineData: null },
            { id: '2', filename: 'map.png', mimeType: 'image/png', size: 10, contentId: null, inline: false, inlineData: null },
          ],
        }),
        false,
      ),
    );
    expect(doc.title).toBe('(No subject)');
    const rows = [...doc.querySelectorAll('table.headers tr')].map((r) => [r.querySelector('th')?.textContent, r.querySelector('td')?.textContent]);
    expect(rows.map(([label]) => label)).toEqual(['From', 'To', 'Cc', 'Date', 'Attachments']);
    expect(rows[2][1]).toBe('Carol <carol@example.test>');
    expect(rows[4][1]).toBe('plan.pdf, map.png');
    expect(doc.querySelector('.body pre')?.textContent).toBe('');
  });

  it('prints black on white whatever the theme', async () => {
    document.documentElement.classList.add('dark');
    try {
      const css = parse(await buildPrintDocument(message(), false)).querySelector('style')!.textContent!;
      expect(css).toMatch(/html, body \{ background: #fff; color: #000;/);
      expect(css).toContain('font-size: 12pt');
    } finally {
      document.documentElement.classList.remove('dark');
    }
  });

  const withImage = message({
    htmlBody: '<p onclick="x()">Look</p><img src="https://img.example.test/a.png"><script>bad()</script>',
  });

  it('leaves remote images out unless allowed, and then brings them in as data', async () => {
    const shell = installFakeShell({ fetch_remote_images: (args) => (args?.urls as string[]).map(() => 'data:image/png;base64,AAAA') });
    const blocked = parse(await buildPrintDocument(withImage, false));
    expect(blocked.querySelector('.body script')).toBeNull();
    expect(blocked.querySelector('.body p')?.getAttribute('onclick')).toBeNull();
    expect(blocked.querySelector('.body img')?.getAttribute('src') ?? '').not.toContain('img.example.test');
    expect(shell.calls).toEqual([]);

    const allowed = parse(await buildPrintDocument(withImage, true));
    expect(shell.calls).toEqual([{ command: 'fetch_remote_images', args: { urls: ['https://img.example.test/a.png'] } }]);
    expect(allowed.querySelector('.body img')?.getAttribute('src')).toBe('data:image/png;base64,AAAA');
  });

  it('fails as a whole when the remote images cannot be fetched', async () => {
    installFakeShell({ fetch_remote_images: () => Promise.reject('image fetch refused') });
    await expect(buildPrintDocument(withImage, true)).rejects.toBe('image fetch refused');
  });
});

describe('printing', () => {
  it('hands the built document to the shell', async () => {
    const shell = installFakeShell({ print_document: () => null });
    await printMessage(message());
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].command).toBe('print_document');
    const doc = parse(String(shell.calls[0].args?.html));
    expect(doc.querySelector('h1')?.textContent).toBe('Budget <draft> & "numbers"');
  });

  it('passes on a print the shell cannot start', async () => {
    installFakeShell({ print_document: () => Promise.reject('No window labelled main') });
    await expect(printMessage(message())).rejects.toBe('No window labelled main');
  });
});

describe('print and save-as menu actions', () => {
  const html = message({ id: 'acc:INBOX:9', subject: 'Re: Pics?', htmlBody: '<p>Hi</p><img src="https://img.example.test/p.png">' });
  let shell: FakeShell;
  beforeEach(() => {
    localStorage.clear();
    messages.messages = new Map();
    shell = installFakeShell({
      get_message: () => html,
      fetch_remote_images: (args) => (args?.urls as string[]).map(() => 'data:image/png;base64,BBBB'),
      save_messages_to_file: () => '/home/a/saved.txt',
      print_document: () => null,
    });
  });
  afterEach(() => {
    remoteContent.untrustSender('anna@example.test');
    messages.selectedMessageIds = new Set();
    messages.selectedMessageId = null;
  });

  const printed = async () => {
    await vi.waitFor(() => expect(shell.calls.some((c) => c.command === 'print_document')).toBe(true));
    return parse(String(shell.calls.find((c) => c.command === 'print_document')!.args?.html));
  };

  it.each([
    ['an untrusted sender', () => {}, false],
    ['after Load images in this window', () => remoteContent.markLoadedThisSession('acc:INBOX:9'), true],
    ['a trusted sender', () => remoteContent.trustSender('anna@example.test'), true],
  ])('Print from %s prints remote images: %s', async (_, before, withImages) => {
    before();
    messages.selectedMessageId = 'acc:INBOX:9';
    expect(runMenuAction('print')).toBe(true);
    const doc = await printed();
    expect(doc.title).toBe('Re: Pics?');
    expect(doc.querySelector('.body img')?.getAttribute('src') === 'data:image/png;base64,BBBB').toBe(withImages);
    expect(shell.calls.some((c) => c.command === 'fetch_remote_images')).toBe(withImages);
  });

  it('Print without a selected message does nothing', async () => {
    expect(runMenuAction('print')).toBe(true);
    await Promise.resolve();
    expect(shell.calls).toEqual([]);
  });

  it('a print that fails is logged', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeShell({ get_message: () => html, print_document: () => Promise.reject('The program is closing') });
    // one whose images were not loaded in this window
    messages.selectedMessageId = 'acc:INBOX:11';
    runMenuAction('print');
    await vi.waitFor(() => expect(error.mock.calls).toContainEqual(['Failed to print message:', 'The program is closing']));
  });

  it('Save As saves one message as text under its subject, several under their count', async () => {
    messages.selectedMessageId = 'acc:INBOX:9';
    messages.selectedMessageIds = new Set(['acc:INBOX:9']);
    runMenuAction('save-as');
    await vi.waitFor(() => expect(shell.calls.some((c) => c.command === 'save_messages_to_file')).toBe(true));
    expect(shell.calls.find((c) => c.command === 'save_messages_to_file')!.args).toEqual({
      messageIds: ['acc:INBOX:9'],
      suggestedName: 'Re Pics.txt',
      format: 'text',
    });
    shell.calls.length = 0;
    messages.selectedMessageIds = new Set(['acc:INBOX:9', 'acc:INBOX:10']);
    runMenuAction('save-as');
    await vi.waitFor(() => expect(shell.calls.some((c) => c.command === 'save_messages_to_file')).toBe(true));
    expect(shell.calls.map((c) => c.command)).toEqual(['save_messages_to_file']);
    expect(shell.calls[0].args).toMatchObject({ suggestedName: '2 messages.txt', format: 'text' });
  });

  it('a failed save is logged', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeShell({ get_message: () => html, save_messages_to_file: () => Promise.reject('Could not write /ro/x.txt: Permission denied') });
    messages.selectedMessageId = 'acc:INBOX:9';
    runMenuAction('save-as');
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith('Failed to save the message to a file:', 'Could not write /ro/x.txt: Permission denied'),
    );
  });
});
