// The keys panel's rules against a fake shell: which rows offer what, the
// questions asked before a change, passphrases typed twice, busy buttons and
// errors shown as the back end said them.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import PgpKeys from '../src/components/PgpKeys.svelte';
import { fingerprintHalves, type PgpKey } from '../src/lib/pgpKeys';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

function key(fields: Partial<PgpKey>): PgpKey {
  return {
    fingerprint: 'AAAABBBBCCCCDDDD',
    userId: 'Ann <ann@example.test>',
    userIds: [],
    emails: ['ann@example.test'],
    created: '2025-03-01T10:00:00Z',
    hasSecret: true,
    canSign: true,
    canEncrypt: true,
    passphraseStored: false,
    needsPassphrase: false,
    unprotected: false,
    sha1Accepted: false,
    sha1WouldHelp: false,
    problem: null,
    ...fields,
  };
}

type Handlers = Parameters<typeof installFakeShell>[0];

async function panel(keys: PgpKey[], handlers: Handlers = {}): Promise<FakeShell> {
  const fake = installFakeShell({ list_pgp_keys: () => keys, ...handlers });
  render(PgpKeys);
  await screen.findByText('Your keys');
  return fake;
}

const called = (fake: FakeShell, command: string) => fake.calls.filter((c) => c.command === command);
const row = (name: string) => screen.getByText(name).closest('.key') as HTMLElement;

describe('fingerprint halves', () => {
  it.each([
    ['6A3F1C2B9D0E4F5A7B8C9D0E1F2A3B4C5D6E7F80', ['6A3F 1C2B 9D0E 4F5A 7B8C', '9D0E 1F2A 3B4C 5D6E 7F80']],
    ['0123456789ABCDEF01', ['0123 4567 89AB', 'CDEF 01']],
    ['ABCD', ['ABCD']],
    ['', []],
  ])('%s breaks only in the middle', (fingerprint, halves) => {
    expect(fingerprintHalves(fingerprint)).toEqual(halves);
  });

  it('a row shows the fingerprint grouped by four', async () => {
    await panel([key({ fingerprint: '6A3F1C2B9D0E4F5A7B8C9D0E1F2A3B4C5D6E7F80' })]);
    expect(row('Ann <ann@example.test>').querySelector('.fingerprint')!.textContent!.trim()).toBe(
      '6A3F 1C2B 9D0E 4F5A 7B8C 9D0E 1F2A 3B4C 5D6E 7F80',
    );
  });
});

describe('key rows', () => {
  it.each([
    // fields, texts the row shows, texts it must not show
    [{ needsPassphrase: true }, ['Locked: enter the passphrase to sign and decrypt with this key.', 'Enter passphrase'], ['Forget passphrase']],
    [{ passphraseStored: true }, ['· passphrase in keyring', 'Forget passphrase'], ['Enter passphrase']],
    [{ canSign: false, canEncrypt: false }, ['· cannot sign', '· cannot receive encrypted mail'], []],
    [{ sha1WouldHelp: true }, ['Use this key anyway'], ['Require modern signatures']],
    [{ sha1Accepted: true }, ['This key is used although its signatures rely on SHA-1.', 'Require modern signatures'], ['Use this key anyway']],
    [{ problem: 'This key has expired.' }, ['This key has expired.'], []],
    [{ hasSecret: false, canEncrypt: false }, ['· cannot be encrypted to', 'Export'], ['Export public', 'Back up secret', '· cannot receive encrypted mail']],
  ])('%o shows what its flags call for', async (fields, shown, hidden) => {
    await panel([key(fields)]);
    const card = row('Ann <ann@example.test>');
    const text = card.textContent ?? '';
    for (const wanted of shown) expect(text).toContain(wanted);
    for (const unwanted of hidden) expect(within(card).queryByText(unwanted)).toBeNull();
  });

  it('sorts keys into the two lists in the order given and names a key without a user id by its absence', async () => {
    await panel([
      key({ fingerprint: 'F1', userId: null }),
      key({ fingerprint: 'F2', userId: 'Bob <bob@example.test>', hasSecret: false }),
      key({ fingerprint: 'F3', userId: 'Ann <ann@example.test>' }),
    ]);
    const headings = [...document.querySelectorAll('h4, .who')].map((e) => e.textContent);
    expect(headings).toEqual(['Your keys', '(no name)', 'Ann <ann@example.test>', 'Other people’s keys', 'Bob <bob@example.test>']);
  });

  it('shows the empty texts of both lists', async () => {
    await panel([]);
    screen.getByText(/You have no key of your own yet/);
    screen.getByText(/Keys of other people arrive with their signed messages/);
  });
});

describe('questions before a change', () => {
  it.each([
    // button, key, the question's start, command
    ['Delete', key({}), 'Delete your secret key for Ann <ann@example.test>?\n\nEvery message', 'delete_pgp_key'],
    ['Delete', key({ hasSecret: false, userId: null }), 'Delete the public key for AAAABBBBCCCCDDDD?\n\nYou will no longer', 'delete_pgp_key'],
    ['Back up secret', key({}), 'Export your secret key?\n\nAnyone who has this file', 'export_pgp_key'],
    ['Use this key anyway', key({ sha1WouldHelp: true }), 'Use this key although its internal signatures were made with SHA-1?', 'set_pgp_sha1_exception'],
    ['Forget passphrase', key({ passphraseStored: true }), 'Forget the stored passphrase for this key?', 'forget_pgp_passphrase'],
  ])('"%s" asks first; no calls nothing', async (button, listed, question, command) => {
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const fake = await panel([listed]);
    await fireEvent.click(screen.getByText(button));
    expect(ask).toHaveBeenCalledOnce();
    expect(ask.mock.calls[0][0]).toMatch(new RegExp(`^${question.replace(/[?.()]/g, '\\$&')}`));
    expect(called(fake, command)).toEqual([]);
  });

  it('forgetting a passphrase warns that the keyring may hold its only copy, then forgets and reloads', async () => {
    const ask = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const fake = await panel([key({ passphraseStored: true })], { forget_pgp_passphrase: () => null });
    await fireEvent.click(screen.getByText('Forget passphrase'));
    expect(ask.mock.calls[0][0]).toContain('Larkwhistle keeps no other copy of it.');
    expect(ask.mock.calls[0][0]).toContain('mail encrypted to it stays unreadable');
    await screen.findByText('Passphrase forgotten.');
    expect(called(fake, 'forget_pgp_passphrase')[0].args).toEqual({ fingerprint: 'AAAABBBBCCCCDDDD' });
    expect(called(fake, 'list_pgp_keys').length).toBe(2);
  });

  it('"Require modern signatures" asks nothing and withdraws the exception', async () => {
    const ask = vi.spyOn(window, 'confirm');
    const fake = await panel([key({ sha1Accepted: true })], { set_pgp_sha1_exception: () => null });
    await fireEvent.click(screen.getByText('Require modern signatures'));
    await screen.findByText('Modern signatures required again.');
    expect(ask).not.toHaveBeenCalled();
    expect(called(fake, 'set_pgp_sha1_exception')[0].args).toEqual({ fingerprint: 'AAAABBBBCCCCDDDD', accept: false });
  });
});

describe('export', () => {
  it.each([
    // button, confirmed, the dialog's answer, info shown
    ['Export public', false, '/tmp/ann.asc', 'Public key saved — this is the one to send people.'],
    ['Back up secret', true, '/tmp/ann-secret.asc', 'Secret key saved. Keep it safe.'],
  ])('"%s" suggests the file name and reports the saved file', async (button, secret, path, info) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const fake = await panel([key({ emails: ["o'neil+pgp@example.test"] })], { export_pgp_key: () => path });
    await fireEvent.click(screen.getByText(button));
    await screen.findByText(info);
    expect(called(fake, 'export_pgp_key')[0].args).toEqual({
      fingerprint: 'AAAABBBBCCCCDDDD',
      secret,
      suggestedName: secret ? 'o_neil_pgp@example.test-secret.asc' : 'o_neil_pgp@example.test.asc',
    });
  });

  it('a cancelled save dialog shows nothing; a failure shows the back end’s text', async () => {
    let answer: () => unknown = () => null;
    await panel([key({})], { export_pgp_key: () => answer() });
    await fireEvent.click(screen.getByText('Export public'));
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
    answer = () => Promise.reject('Could not write /tmp/x.asc: Permission denied');
    await fireEvent.click(screen.getByText('Export public'));
    expect((await screen.findByRole('alert')).textContent).toBe('Could not write /tmp/x.asc: Permission denied');
  });
});

describe('passphrases being set are typed twice', () => {
  async function openCreate(passphrase: string, again: string) {
    await fireEvent.click(screen.getByText('Create a key'));
    await fireEvent.input(screen.getByPlaceholderText(/@/), { target: { value: 'ann@example.test' } });
    await fireEvent.input(screen.getByLabelText('Passphrase'), { target: { value: passphrase } });
    if (passphrase !== '') await fireEvent.input(screen.getByLabelText('Repeat the passphrase'), { target: { value: again } });
  }

  it.each([
    // typed, typed again, generate called with, error
    ['correct horse', 'correct hose', null, 'The two passphrases are not the same.'],
    ['correct horse', 'correct horse', 'correct horse', null],
    ['', '', null, null],
  ])('create with %j and %j', async (passphrase, again, sent, failure) => {
    const fake = await panel([], { generate_pgp_key: () => 'F' });
    await openCreate(passphrase, again);
    if (passphrase === '') expect(screen.queryByLabelText('Repeat the passphrase')).toBeNull();
    await fireEvent.click(screen.getByText('Create'));
    if (failure) {
      expect(screen.getByRole('alert').textContent).toBe(failure);
      expect(called(fake, 'generate_pgp_key')).toEqual([]);
      // The form stays with what was typed.
      expect((screen.getByLabelText('Passphrase') as HTMLInputElement).value).toBe(passphrase);
    } else {
      await screen.findByText('Key created for ann@example.test.');
      expect(called(fake, 'generate_pgp_key')[0].args).toEqual({ name: null, email: 'ann@example.test', passphrase: sent ?? null });
    }
  });

  it('"Set one" keeps its dialog open on a mismatch and protects the key once both agree', async () => {
    const fake = await panel([key({ unprotected: true })], { protect_pgp_key: () => null });
    await fireEvent.click(screen.getByText('Set one'));
    const dialog = screen.getByRole('dialog');
    const [first, second] = within(dialog).getAllByLabelText(/passphrase/i) as HTMLInputElement[];
    await fireEvent.input(first, { target: { value: 'sesame' } });
    await fireEvent.input(second, { target: { value: 'sesam' } });
    await fireEvent.click(within(dialog).getByText('OK'));
    expect(within(screen.getByRole('dialog')).getByRole('alert').textContent).toBe('The two passphrases are not the same.');
    expect(first.value).toBe('');
    expect(called(fake, 'protect_pgp_key')).toEqual([]);

    await fireEvent.input(first, { target: { value: 'sesame' } });
    await fireEvent.input(second, { target: { value: 'sesame' } });
    await fireEvent.click(within(dialog).getByText('OK'));
    await screen.findByText('Passphrase set. This key is protected now.');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(called(fake, 'protect_pgp_key')[0].args).toEqual({
      fingerprint: 'AAAABBBBCCCCDDDD',
      currentPassphrase: null,
      newPassphrase: 'sesame',
    });
  });

  it('cancelling "Set one" does nothing', async () => {
    const fake = await panel([key({ unprotected: true })], { protect_pgp_key: () => null });
    await fireEvent.click(screen.getByText('Set one'));
    await fireEvent.click(within(screen.getByRole('dialog')).getByText('Cancel'));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(called(fake, 'protect_pgp_key')).toEqual([]);
  });
});

describe('busy and failures', () => {
  it('while an import runs the top buttons are off but a row’s export and delete are not', async () => {
    let finish: (value: string[]) => void = () => {};
    await panel([key({ unprotected: true })], {
      import_pgp_key_file: () => new Promise<string[]>((resolve) => (finish = resolve)),
    });
    await fireEvent.click(screen.getByText('Import from a file…'));
    for (const name of ['Create a key', 'Paste a key', 'Import from a file…', 'Set one'])
      expect((screen.getByText(name) as HTMLButtonElement).disabled).toBe(true);
    for (const name of ['Export public', 'Back up secret', 'Delete'])
      expect((screen.getByText(name) as HTMLButtonElement).disabled).toBe(false);
    finish(['AAAABBBBCCCCDDDD']);
    await screen.findByText('Key imported.');
    await waitFor(() => expect((screen.getByText('Create a key') as HTMLButtonElement).disabled).toBe(false));
  });

  it('a failed change shows the error unchanged; a failed reload keeps the list it had', async () => {
    let listFails = false;
    installFakeShell({
      list_pgp_keys: () => (listFails ? Promise.reject('database is locked') : [key({})]),
      delete_pgp_key: () => {
        listFails = true;
        return null;
      },
      set_pgp_sha1_exception: () => Promise.reject('No key AAAABBBBCCCCDDDD'),
    });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    render(PgpKeys);
    await screen.findByText('Ann <ann@example.test>');
    await fireEvent.click(screen.getByText('Delete'));
    expect((await screen.findByRole('alert')).textContent).toBe('Could not read your keys: database is locked');
    // The success before the failed reload is still shown, and the old list.
    screen.getByText('Key deleted.');
    screen.getByText('Ann <ann@example.test>');
  });

  it('a pasted import that fails shows the back end’s text and still empties and closes the form', async () => {
    await panel([], { import_pgp_key: () => Promise.reject('No OpenPGP data found') });
    await fireEvent.click(screen.getByText('Paste a key'));
    await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'not a key' } });
    await fireEvent.click(screen.getByText('Import'));
    expect((await screen.findByRole('alert')).textContent).toBe('No OpenPGP data found');
    await waitFor(() => expect(screen.queryByRole('textbox')).toBeNull());
    await fireEvent.click(screen.getByText('Paste a key'));
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('');
  });

  it('"Paste a key" with only blanks asks for a key and calls nothing', async () => {
    const fake = await panel([]);
    await fireEvent.click(screen.getByText('Paste a key'));
    await fireEvent.input(screen.getByRole('textbox'), { target: { value: '  \n ' } });
    await fireEvent.click(screen.getByText('Import'));
    expect(screen.getByRole('alert').textContent).toBe('Paste a key first.');
    expect(called(fake, 'import_pgp_key')).toEqual([]);
  });
});
