import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import DeleteMailboxDialog from '../src/components/dialogs/DeleteMailboxDialog.svelte';
import ImportMailboxDialog from '../src/components/dialogs/ImportMailboxDialog.svelte';
import NewMailboxDialog from '../src/components/dialogs/NewMailboxDialog.svelte';
import RenameMailboxDialog from '../src/components/dialogs/RenameMailboxDialog.svelte';
import TransferPicker from '../src/components/dialogs/TransferPicker.svelte';
import { importStatus } from '../src/lib/importStatus';
import { buildMailboxTree, type Mailbox } from '../src/lib/mailboxes';
import { dropMessages, messageSelection } from '../src/lib/messageSelection';
import { filterTransferEntries, transferEntries } from '../src/lib/transfer';
import { accounts } from '../src/stores/accounts.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';
import { accountRecord } from './accountRecord';

function box(accountId: string, path: string, type = 'custom', total = 0): Mailbox {
  return {
    id: `${accountId}:${path}`,
    accountId,
    name: path.slice(path.lastIndexOf('/') + 1),
    path,
    localPath: '',
    delimiter: '/',
    type,
    totalMessages: total,
    unreadMessages: 0,
  };
}

const show = (event: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(event, { detail }));

beforeEach(() => {
  accounts.accounts = [accountRecord({ id: 'a', name: 'Work', email: 'w@x' })];
  accounts.mailboxes = [box('a', 'INBOX', 'inbox'), box('a', 'Projekte'), box('a', 'Projekte/2025', 'custom', 3)];
  accounts.selectedAccountId = 'a';
  accounts.selectedMailboxId = 'a:INBOX';
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
  messageSelection.current = null;
});

describe('new mailbox dialog', () => {
  it('with one account shows no chooser, creates the trimmed name and closes', async () => {
    const fake = installFakeShell({ create_mailbox: () => box('a', 'Neu'), get_mailboxes: () => [] });
    render(NewMailboxDialog);
    show('show-new-mailbox', { accountId: 'a' });
    const field = await screen.findByPlaceholderText('e.g. Projects');
    expect(screen.queryByText('Account')).toBeNull();
    expect((screen.getByText('Create') as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.input(field, { target: { value: '  Neu ' } });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.calls[0]).toEqual({ command: 'create_mailbox', args: { accountId: 'a', name: 'Neu' } });
  });

  it('shows the back end’s refusal and stays open', async () => {
    installFakeShell({ create_mailbox: () => Promise.reject('Mailbox already exists') });
    render(NewMailboxDialog);
    show('show-new-mailbox');
    await fireEvent.input(await screen.findByPlaceholderText('e.g. Projects'), { target: { value: 'INBOX' } });
    await fireEvent.click(screen.getByText('Create'));
    expect((await screen.findByRole('alert')).textContent).toBe('Mailbox already exists');
    expect((screen.getByText('Create') as HTMLButtonElement).disabled).toBe(false);
  });

  it('with two accounts pre-selects the account of the event', async () => {
    installFakeShell({});
    accounts.accounts = [...accounts.accounts, accountRecord({ id: 'b', name: 'Home', email: 'h@x' })];
    render(NewMailboxDialog);
    show('show-new-mailbox', { accountId: 'b' });
    const chooser = (await screen.findByText('Account')).parentElement!.querySelector('select')!;
    expect(chooser.value).toBe('b');
  });
});

describe('rename dialog', () => {
  it.each([['2025'], ['  2025  '], ['   ']])('keeps Rename disabled for %j', async (typed) => {
    installFakeShell({});
    render(RenameMailboxDialog);
    show('show-rename-mailbox', accounts.mailboxes[2]);
    const field = await screen.findByDisplayValue('2025');
    await fireEvent.input(field, { target: { value: typed } });
    expect((screen.getByText('Rename') as HTMLButtonElement).disabled).toBe(true);
  });

  it('an event without a mailbox is ignored', async () => {
    installFakeShell({});
    render(RenameMailboxDialog);
    show('show-rename-mailbox');
    await Promise.resolve();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('renames a nested mailbox under its parent', async () => {
    const fake = installFakeShell({ rename_mailbox: () => null, get_mailboxes: () => [] });
    render(RenameMailboxDialog);
    show('show-rename-mailbox', accounts.mailboxes[2]);
    await fireEvent.input(await screen.findByDisplayValue('2025'), { target: { value: '2026' } });
    await fireEvent.click(screen.getByText('Rename'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.calls[0].args).toEqual({ mailboxId: 'a:Projekte/2025', newName: 'Projekte/2026' });
  });
});

describe('delete dialog', () => {
  it('names the messages that go with it and deletes once', async () => {
    let release: (v: unknown) => void = () => {};
    const fake = installFakeShell({ delete_mailbox: () => new Promise((r) => (release = r)) });
    render(DeleteMailboxDialog);
    show('show-delete-mailbox', accounts.mailboxes[2]);
    expect(await screen.findByText('The 3 message(s) in it will be deleted with it.')).toBeTruthy();
    await fireEvent.click(screen.getByText('Delete'));
    await fireEvent.click(screen.getByText('Deleting…'));
    release(null);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.calls.filter((c) => c.command === 'delete_mailbox')).toHaveLength(1);
  });
});

describe('import dialog', () => {
  it.each([
    [{ imported: 1, failed: 0, errors: [], skipped: 0, possibleMerges: 0, possiblyCut: 0, removed: 0 }, 'Imported 1 message.'],
    [{ imported: 0, failed: 0, errors: [], skipped: 0, possibleMerges: 0, possiblyCut: 0, removed: 0 }, 'Imported 0 messages.'],
    [
      { imported: 2, failed: 1, errors: ['APPEND refused: too big', 'other'], skipped: 0, possibleMerges: 0, possiblyCut: 0, removed: 0 },
      'Imported 2 messages. 1 could not be imported. First error: APPEND refused: too big',
    ],
    [{ imported: 2, failed: 1, errors: [], skipped: 0, possibleMerges: 0, possiblyCut: 0, removed: 0 }, 'Imported 2 messages. 1 could not be imported.'],
    [{ imported: 0, failed: 0, errors: [], skipped: 1, possibleMerges: 0, possiblyCut: 0, removed: 0 }, 'Imported 0 messages. Left out as already in the mailbox: 1.'],
    [
      { imported: 3, failed: 1, errors: ['bad'], skipped: 40, possibleMerges: 0, possiblyCut: 0, removed: 0 },
      'Imported 3 messages. Left out as already in the mailbox: 40. 1 could not be imported. First error: bad',
    ],
    [
      { imported: 2, failed: 0, errors: [], skipped: 0, possibleMerges: 1, possiblyCut: 0, removed: 0 },
      'Imported 2 messages. Read as part of the message before, though a line there may start a message of its own: 1.',
    ],
    [
      { imported: 4, failed: 0, errors: [], skipped: 0, possibleMerges: 0, possiblyCut: 2, removed: 0 },
      'Imported 4 messages. Ended at a line beginning with From, short of the length they give; the rest may have become a message of its own: 2.',
    ],
    [
      { imported: 1500, failed: 0, errors: [], skipped: 0, possibleMerges: 0, possiblyCut: 0, removed: 100 },
      'Imported 1500 messages. Removed as they arrived twice: 100.',
    ],
  ])('status for %j', (result, text) => {
    expect(importStatus(result)).toBe(text);
  });

  async function openAndPick(answer: () => unknown) {
    const fake = installFakeShell({ import_mailbox: answer, sync_account: () => null, get_mailboxes: () => accounts.mailboxes });
    render(ImportMailboxDialog);
    show('show-import-mailbox');
    const into = (await screen.findByText('Import into')).parentElement!.querySelector('select')!;
    expect((screen.getByText('Import') as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.change(into, { target: { value: 'Projekte' } });
    await fireEvent.click(screen.getByText('Import'));
    return fake;
  }

  it('a cancelled file chooser leaves the dialog open with no status', async () => {
    const fake = await openAndPick(() => null);
    await waitFor(() => expect((screen.getByText('Import') as HTMLButtonElement).disabled).toBe(false));
    expect(screen.queryByRole('status')).toBeNull();
    expect(fake.calls.map((c) => c.command)).toEqual(['import_mailbox']);
  });

  it('an import that brought messages in starts a check of the account', async () => {
    const fake = await openAndPick(() => ({ imported: 3, failed: 0, errors: [] }));
    expect((await screen.findByRole('status')).textContent).toBe('Imported 3 messages.');
    expect(fake.calls[0].args).toEqual({ accountId: 'a', mailboxPath: 'Projekte' });
    await waitFor(() => expect(fake.calls.map((c) => c.command)).toContain('sync_account'));
  });

  it('an import again of messages the mailbox holds says how many it left out', async () => {
    await openAndPick(() => ({ imported: 1, failed: 0, errors: [], skipped: 1505 }));
    expect((await screen.findByRole('status')).textContent).toBe('Imported 1 message. Left out as already in the mailbox: 1505.');
  });

  it('a failed import says so', async () => {
    await openAndPick(() => Promise.reject('Not an mbox file'));
    expect((await screen.findByRole('status')).textContent).toBe('Import failed: Not an mbox file');
  });
});

describe('transfer picker', () => {
  const tree = () =>
    buildMailboxTree([box('a', 'INBOX', 'inbox'), box('a', 'INBOX/Sub'), box('b', 'INBOX', 'inbox'), box('b', 'Zeug', 'weird')]);
  const people = [
    { id: 'a', name: 'Work', email: 'w@x' },
    { id: 'b', name: '', email: 'h@x' },
  ];

  it('labels entries with their account and parents; "inbox" finds every inbox', () => {
    const entries = transferEntries(tree(), people);
    expect(entries.map((e) => e.label)).toEqual(['Work — Inbox', 'Work — Inbox / Sub', 'h@x — Inbox', 'h@x — Zeug']);
    expect(filterTransferEntries(entries, ' inbox ').map((e) => e.id)).toEqual(['a:INBOX', 'a:INBOX/Sub', 'b:INBOX']);
  });

  it('does not open with nothing selected; moves the selected message and closes', async () => {
    installFakeShell({});
    render(TransferPicker);
    show('show-transfer-picker');
    await Promise.resolve();
    expect(screen.queryByRole('dialog')).toBeNull();
    const moved: [string, string][] = [];
    messageSelection.current = {
      selectedMessageId: () => 'a:INBOX:7',
      selectedMessageIds: () => [],
      moveMessage: async (id, to) => void moved.push([id, to]),
      moveSelectedMessages: async () => {},
    };
    show('show-transfer-picker');
    expect(await screen.findByText('Transfer 1 message to…')).toBeTruthy();
    expect((screen.getByText('INBOX', { exact: false, selector: 'button' }) as HTMLButtonElement).disabled).toBe(true);
    const target = screen.getAllByRole('button').find((b) => b.textContent?.endsWith('Work — Projekte'))!;
    await fireEvent.click(target);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(moved).toEqual([['a:INBOX:7', 'a:Projekte']]);
  });

  // Typing part of a name, then the keys: Enter takes the first match that
  // is not the mailbox shown; Down walks the matches, Up goes back.
  it.each<[string, string, string[], string | null, string]>([
    ['Enter in the field takes the first match', 'proj', ['Enter'], 'a:Projekte', 'nothing focused'],
    ['past the mailbox shown', '', ['Enter'], 'a:Projekte', 'nothing focused'],
    ['only the mailbox shown matches: nothing moves', 'in', ['Enter'], null, 'the field'],
    ['Down goes to the first match', 'proj', ['ArrowDown'], null, 'Work — Projekte'],
    ['Down twice to the second', 'proj', ['ArrowDown', 'ArrowDown'], null, 'Work — Projekte / 2025'],
    ['Up from the first match back to the field', 'proj', ['ArrowDown', 'ArrowUp'], null, 'the field'],
  ])('%s', async (_what, query, keys, movedTo, focusAfter) => {
    installFakeShell({});
    const moved: string[] = [];
    messageSelection.current = {
      selectedMessageId: () => 'a:INBOX:7',
      selectedMessageIds: () => [],
      moveMessage: async (_id, to) => void moved.push(to),
      moveSelectedMessages: async () => {},
    };
    render(TransferPicker);
    show('show-transfer-picker');
    const field = (await screen.findByPlaceholderText('Search mailboxes…')) as HTMLInputElement;
    await fireEvent.input(field, { target: { value: query } });
    field.focus();
    for (const key of keys) await fireEvent.keyDown(document.activeElement!, { key });
    if (movedTo) {
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      expect(moved).toEqual([movedTo]);
      return;
    }
    expect(moved).toEqual([]);
    const active = document.activeElement;
    expect(active === field ? 'the field' : (active?.textContent?.slice(1) ?? 'nothing focused')).toBe(focusAfter);
  });

  it('offers only the mailboxes of the messages’ own account', async () => {
    installFakeShell({});
    accounts.accounts = [...accounts.accounts, accountRecord({ id: 'b', name: 'Home', email: 'h@x' })];
    accounts.mailboxes = [...accounts.mailboxes, box('b', 'INBOX', 'inbox'), box('b', 'Zeug')];
    render(TransferPicker);
    messageSelection.current = {
      selectedMessageId: () => null,
      selectedMessageIds: () => ['b:INBOX:1', 'b:INBOX:2'],
      moveMessage: async () => {},
      moveSelectedMessages: async () => {},
    };
    show('show-transfer-picker');
    expect(await screen.findByText('Transfer 2 messages to…')).toBeTruthy();
    const offered = [...document.querySelectorAll('[role="dialog"] li button')].map((b) => b.textContent?.trim());
    expect(offered).toEqual(['↓Home — Inbox', '▹Home — Zeug']);
  });
});

describe('dropping messages on a mailbox', () => {
  const data = (ids: string, id: string) => ({
    getData: (type: string) => (type === 'application/x-message-ids' ? ids : type === 'application/x-message-id' ? id : ''),
  });

  it.each([
    ['three dragged, moved one by one, selection cleared', 'm1,m2,m3', 'm2', 'a:Projekte', 'a:INBOX', ['m1', 'm2', 'm3'], true],
    ['one under the pointer', '', 'm9', 'a:Projekte', 'a:INBOX', ['m9'], false],
    ['on the selected mailbox: nothing', 'm1,m2', 'm1', 'a:INBOX', 'a:INBOX', [], false],
    ['nothing dragged: nothing', '', '', 'a:Projekte', 'a:INBOX', [], false],
  ])('%s', async (_, ids, id, target, selected, moved, cleared) => {
    const done: string[] = [];
    let wasCleared = false;
    messageSelection.current = {
      selectedMessageId: () => null,
      selectedMessageIds: () => [],
      moveMessage: async (m, to) => {
        expect(to).toBe(target);
        done.push(m);
      },
      moveSelectedMessages: async () => {},
      clearSelection: () => (wasCleared = true),
    };
    await dropMessages(data(ids, id), target, selected);
    expect([done, wasCleared]).toEqual([moved, cleared]);
  });

  it('a failed move stops the run and is logged', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const done: string[] = [];
    messageSelection.current = {
      selectedMessageId: () => null,
      selectedMessageIds: () => [],
      moveMessage: async (m) => {
        if (m === 'm2') throw new Error('gone');
        done.push(m);
      },
      moveSelectedMessages: async () => {},
    };
    await dropMessages(data('m1,m2,m3', ''), 'a:X', 'a:INBOX');
    expect(done).toEqual(['m1']);
    expect(error).toHaveBeenCalledWith('Failed to move message:', 'gone');
  });
});

describe('controls of the mailbox dialogs that are off say why', () => {
  const selection = () => {
    messageSelection.current = {
      selectedMessageId: () => 'a:INBOX:7',
      selectedMessageIds: () => [],
      moveMessage: async () => {},
      moveSelectedMessages: async () => {},
    };
  };
  const cases: [string, () => void, () => Promise<unknown>, string[]][] = [
    ['a new mailbox without a name', () => render(NewMailboxDialog), async () => show('show-new-mailbox', { accountId: 'a' }), ['Type a name for the mailbox first']],
    [
      'a rename to the present name',
      () => render(RenameMailboxDialog),
      async () => show('show-rename-mailbox', accounts.mailboxes[2]),
      ['Type a name other than the present one'],
    ],
    ['an import with no mailbox chosen', () => render(ImportMailboxDialog), async () => show('show-import-mailbox'), ['Choose the mailbox to import into']],
    [
      'a transfer to the mailbox shown',
      () => (selection(), render(TransferPicker)),
      async () => show('show-transfer-picker'),
      ['The messages are already in this mailbox'],
    ],
  ];
  it.each(cases)('%s', async (_what, mount, open, reasons) => {
    installFakeShell({});
    mount();
    await open();
    const dialog = await screen.findByRole('dialog');
    const off = [...dialog.querySelectorAll('button')].filter((b) => b.disabled);
    expect(off.map((b) => b.title)).toEqual(reasons);
  });
});
