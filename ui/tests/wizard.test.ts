import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AccountsView from '../src/views/AccountsView.svelte';
import { emptyForm, identitiesToSave, messagesPerConnection, updatePayload } from '../src/lib/accountForm';
import { guessAccountName, oauthProviderForHost, presetById, presetForAddress, providerPresets } from '../src/lib/providers';
import { sendsPasswordInClear, WizardState } from '../src/lib/wizard.svelte';
import { AccountsStore, accounts } from '../src/stores/accounts.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('provider presets', () => {
  it('keeps the five presets in order with their ports and sign-in methods', () => {
    expect(providerPresets.map((p) => [p.id, p.incoming.port, p.incoming.security, p.outgoing.port, p.outgoing.security, p.incoming.auth])).toEqual([
      ['gmail', 993, 'tls', 587, 'starttls', 'app-password'],
      ['icloud', 993, 'tls', 587, 'starttls', 'app-password'],
      ['outlook', 993, 'tls', 587, 'starttls', 'oauth2'],
      ['yahoo', 993, 'tls', 587, 'starttls', 'app-password'],
      ['fastmail', 993, 'tls', 587, 'starttls', 'app-password'],
    ]);
    expect(providerPresets.map((p) => p.domains.length)).toEqual([2, 3, 4, 4, 2]);
    expect(oauthProviderForHost(presetById('gmail')!.incoming.host)).toBe('gmail');
    expect(oauthProviderForHost(presetById('outlook')!.incoming.host)).toBe('outlook');
  });

  it.each([
    ['  Jane@GMail.com ', 'gmail'],
    ['a@hotmail.com', 'outlook'],
    ['a@b@icloud.com', undefined],
    ['a@me.com@other', 'icloud'],
    ['no-at-sign', undefined],
    ['a@example.org', undefined],
  ])('%j picks %s', (address, id) => {
    expect(presetForAddress(address)?.id).toBe(id);
  });

  it.each([
    ['mail.google.com', 'gmail'],
    ['OUTLOOK.office365.com', 'outlook'],
    ['exchange.microsoft.com', 'outlook'],
    ['imap.example.org', undefined],
  ])('the host %s signs in with %s', (host, provider) => {
    expect(oauthProviderForHost(host)).toBe(provider);
  });

  it.each([
    ['ann@gmail.com', 'Gmail'],
    ['ann@yahoo.co.uk', 'Yahoo Mail'],
    ['ann@example.org', 'example.org'],
    ['no-at', null],
  ])('the account name guessed for %s is %s', (email, name) => {
    expect(guessAccountName(email)).toBe(name);
  });
});

describe('wizard steps', () => {
  it('Gmail jumps to step 2 with its servers; Other stays on step 1 with Continue open', () => {
    const w = new WizardState(new AccountsStore());
    expect(w.canContinue).toBe(false);
    w.choose('gmail');
    expect([w.step, w.incoming.port, w.incoming.security, w.outgoing.port, w.outgoing.security]).toEqual([2, 993, 'tls', 587, 'starttls']);
    w.back();
    w.choose('custom');
    expect([w.step, w.canContinue]).toEqual([1, true]);
  });

  it.each([
    ['custom', 'a@b', '', false],
    ['custom', 'ab', 'pw', false],
    ['custom', 'a@b', 'pw', true],
    ['outlook', 'a@b', '', true],
  ])('%s with address %j and password %j may continue from step 2: %s', (choice, email, password, open) => {
    const w = new WizardState(new AccountsStore());
    w.choose(choice);
    w.step = 2;
    w.email = email;
    w.password = password;
    expect(w.canContinue).toBe(open);
  });

  it('step 3 opens only after a test that reached both sides; going back asks for a new test', async () => {
    let answer: unknown = { incoming: true, outgoing: false, authenticated: false, error: 'Outgoing: refused' };
    const fake = installFakeShell({ test_connection: () => answer });
    const w = new WizardState(new AccountsStore());
    w.choose('custom');
    w.step = 3;
    w.email = 'a@b';
    w.password = 'pw';
    w.incoming.host = 'imap.b';
    w.outgoing.host = 'smtp.b';
    await w.test();
    expect([w.canContinue, w.error, w.sideStatus('incoming'), w.sideStatus('outgoing')]).toEqual([
      false,
      'Outgoing: refused',
      '✓ Connected',
      '✗ Connection failed',
    ]);
    answer = { incoming: true, outgoing: true, authenticated: true, error: null };
    await w.test();
    expect([w.canContinue, w.sideStatus('outgoing')]).toEqual([true, '✓ Signed in']);
    expect(fake.calls.slice(2).map((c) => c.args)).toEqual(
      ['incoming', 'outgoing'].map((side) => ({
        config: { incoming: { ...w.incoming }, outgoing: { ...w.outgoing }, email: 'a@b', password: 'pw' },
        side,
      })),
    );
    w.back();
    w.step = 3;
    expect(w.canContinue).toBe(false);
  });

  it('shows each side as soon as it answers, and Cancel stops waiting for the other', async () => {
    let answerOutgoing: (value: unknown) => void = () => {};
    installFakeShell({
      test_connection: (args) =>
        args?.side === 'incoming'
          ? { incoming: true, outgoing: null, authenticated: true, error: null }
          : new Promise((resolve) => (answerOutgoing = resolve)),
    });
    const w = new WizardState(new AccountsStore());
    w.choose('custom');
    w.step = 3;
    w.email = 'a@b';
    w.password = 'pw';
    w.incoming.host = 'imap.b';
    w.outgoing.host = 'smtp.b';
    const running = w.test();
    await vi.waitFor(() => expect(w.sideStatus('incoming')).toBe('✓ Signed in'));
    expect([w.busy, w.sideStatus('outgoing')]).toEqual([true, 'Testing…']);
    w.cancelTest();
    expect([w.busy, w.testResult, w.canContinue]).toEqual([false, null, false]);
    answerOutgoing({ incoming: null, outgoing: true, authenticated: true, error: null });
    await running;
    // the answer of the cancelled test is not shown
    expect(w.testResult).toBeNull();
  });

  it('typing a username fills both sides', () => {
    const w = new WizardState(new AccountsStore());
    w.username = 'ann';
    expect([w.incoming.username, w.outgoing.username]).toEqual(['ann', 'ann']);
  });

  it('a rejected discovery still moves on to step 3 with its text', async () => {
    installFakeShell({ discover_exchange_settings: () => Promise.reject('No Autodiscover answer for b.example') });
    const w = new WizardState(new AccountsStore());
    w.choose('exchange');
    w.email = 'a@b.example';
    w.password = 'pw';
    await w.next();
    expect([w.step, w.error, w.discoveredHost]).toEqual([3, 'No Autodiscover answer for b.example', null]);
  });

  it('creates the account once: an empty name is the part before the at sign', async () => {
    const fake = installFakeShell({ add_account: (args) => ({ ...(args!.account as object), id: 'new-1' }) });
    const w = new WizardState(new AccountsStore());
    w.choose('custom');
    w.email = 'ann@example.org';
    w.password = 'pw';
    expect(w.nameToSend).toBe('ann');
    expect(await w.create()).toBe(true);
    const sent = fake.calls[0].args!.account as Record<string, unknown>;
    expect([sent.name, sent.password, sent.protocol, sent.enabled, 'displayName' in sent]).toEqual(['ann', 'pw', 'imap', true, false]);
  });

  it('a failed sign-in after creation offers Finish and never creates a second account', async () => {
    const fake = installFakeShell({
      add_account: () => ({ id: 'new-1', name: 'x', email: 'a@outlook.com', enabled: true }),
      initiate_oauth2: () => ({ authUrl: 'http://127.0.0.1:1/authorize', state: 's' }),
      open_link: () => null,
      complete_oauth2: () => ({ success: false }),
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const w = new WizardState(new AccountsStore());
    w.choose('outlook');
    w.email = 'a@outlook.com';
    expect(await w.create()).toBe(false);
    expect(w.error).toBe(
      'Authorization didn’t complete. The account has been created but isn’t authorized yet. You can authorize it at any time from Preferences → Accounts.',
    );
    expect(w.authorizeLater).toBe(true);
    expect(await w.create()).toBe(true);
    expect(fake.calls.filter((c) => c.command === 'add_account')).toHaveLength(1);
  });

  it('sign-in for a host of neither provider fails with the wizard’s own text', async () => {
    installFakeShell({ add_account: () => ({ id: 'n', name: 'x', email: 'a@b', enabled: true }) });
    const w = new WizardState(new AccountsStore());
    w.choose('custom');
    w.incoming.auth = 'oauth2';
    w.incoming.host = 'imap.example.org';
    w.email = 'a@b';
    await w.create();
    expect(w.error?.startsWith('Browser sign-in is only available for Gmail and Microsoft accounts.')).toBe(true);
  });

  it.each([
    ['none', 'password', 'pw', true],
    ['none', 'oauth2', 'pw', false],
    ['tls', 'password', 'pw', false],
    ['none', 'password', '', false],
  ])('security %s with %s auth and password %j warns: %s', (security, auth, password, warns) => {
    expect(sendsPasswordInClear(password, { host: 'h', port: 1, security, auth }, { host: 'h', port: 1, security: 'tls', auth })).toBe(warns);
  });
});

describe('accounts view form', () => {
  it.each([
    [250.7, 250],
    ['250', 250],
    [0, undefined],
    [-5, undefined],
    ['', undefined],
    ['abc', undefined],
  ])('messages per connection %j is sent as %j', (value, sent) => {
    expect(messagesPerConnection(value)).toBe(sent);
  });

  it('drops blank identity rows, labels an unnamed one by its address and leaves blanks out', () => {
    expect(
      identitiesToSave([
        { id: '1', name: ' ', email: '   ', displayName: 'x', replyTo: '' },
        { id: '2', name: '  ', email: ' b@x ', displayName: '  ', replyTo: ' r@x ', signatureId: 'sig' },
      ]),
    ).toEqual([{ id: '2', name: 'b@x', email: 'b@x', replyTo: 'r@x', signatureId: 'sig' }]);
  });

  it('an edit sends every field but the password; an empty display name is left out', () => {
    const form = { ...emptyForm(), name: 'Work', email: 'w@x', password: 'typed', messagesPerConnection: 0 };
    const updates = updatePayload(form);
    expect(Object.keys(updates).sort()).toEqual(
      ['downloadFullMessages', 'email', 'identities', 'incoming', 'name', 'outgoing', 'pop', 'protocol', 'watchForNewMail'].sort(),
    );
  });
});

describe('accounts view', () => {
  const stored = {
    id: 'a1',
    name: 'Work',
    email: 'w@example.org',
    enabled: true,
    protocol: 'imap',
    incoming: { host: 'imap.example.org', port: 993, security: 'tls', auth: 'password', username: null },
    outgoing: { host: 'smtp.example.org', port: 587, security: 'starttls', auth: 'password', username: null },
    identities: [],
    pop: { leaveOnServer: true, deleteAfterDays: 0, skipOverKb: 0 },
    downloadFullMessages: false,
    watchForNewMail: true,
  };

  beforeEach(() => {
    accounts.accounts = [];
    accounts.mailboxes = [];
  });

  it('a typed password is stored before the rest is saved, and a refused password saves nothing else', async () => {
    let refuse = true;
    const fake = installFakeShell({
      get_accounts: () => [stored],
      refresh_menu: () => null,
      get_special_folders: () => [],
      store_account_password: () => (refuse ? Promise.reject('The keyring is locked') : null),
      update_account: (args) => ({ ...stored, ...(args!.updates as object) }),
      'plugin:window|set_title': () => null,
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(AccountsView);
    await fireEvent.click(await screen.findByText('Edit'));
    const password = screen.getByPlaceholderText('Leave blank to keep the current password');
    await fireEvent.input(password, { target: { value: 'new-secret' } });
    await fireEvent.submit(password.closest('form')!);
    expect((await screen.findByRole('status')).textContent).toBe('The keyring is locked');
    expect(fake.calls.map((c) => c.command)).not.toContain('update_account');
    refuse = false;
    await fireEvent.submit(password.closest('form')!);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    const order = fake.calls.map((c) => c.command).filter((c) => c === 'store_account_password' || c === 'update_account');
    expect(order).toEqual(['store_account_password', 'store_account_password', 'update_account']);
    expect(fake.calls.find((c) => c.command === 'update_account')!.args!.updates).not.toHaveProperty('password');
  });

  it('typing a preset address fills the servers; a host typed first stays', async () => {
    installFakeShell({ get_accounts: () => [], refresh_menu: () => null, 'plugin:window|set_title': () => null });
    render(AccountsView);
    await fireEvent.click((await screen.findAllByText('+ Add Account'))[0]);
    const email = document.querySelector('input[name="email"]') as HTMLInputElement;
    const host = document.querySelector('input[name="incoming-host"]') as HTMLInputElement;
    await fireEvent.input(email, { target: { value: 'ann@gmail.com' } });
    expect(host.value).toBe('imap.gmail.com');
    await fireEvent.input(email, { target: { value: 'ann@fastmail.com' } });
    expect(host.value).toBe('imap.fastmail.com');
    // A fresh view: nothing applied automatically yet.
    cleanup();
    render(AccountsView);
    await fireEvent.click((await screen.findAllByText('+ Add Account'))[0]);
    const host2 = document.querySelector('input[name="incoming-host"]') as HTMLInputElement;
    await fireEvent.input(host2, { target: { value: 'mail.mine.example' } });
    await fireEvent.input(document.querySelector('input[name="email"]')!, { target: { value: 'ann@gmail.com' } });
    expect(host2.value).toBe('mail.mine.example');
  });

  it('choosing security None with a password warns before saving', async () => {
    installFakeShell({ get_accounts: () => [], refresh_menu: () => null, 'plugin:window|set_title': () => null });
    render(AccountsView);
    await fireEvent.click((await screen.findAllByText('+ Add Account'))[0]);
    await fireEvent.input(document.querySelector('input[name="password"]')!, { target: { value: 'pw' } });
    expect(screen.queryByRole('note')).toBeNull();
    await fireEvent.change(document.querySelector('select[name="incoming-security"]')!, { target: { value: 'none' } });
    expect(screen.getByRole('note').textContent).toContain('unencrypted');
  });

  it('Authorize for a host of neither provider says so and opens no browser', async () => {
    const oauthAccount = { ...stored, incoming: { ...stored.incoming, auth: 'oauth2' } };
    const fake = installFakeShell({ get_accounts: () => [oauthAccount], refresh_menu: () => null, 'plugin:window|set_title': () => null });
    render(AccountsView);
    await fireEvent.click(await screen.findByText('Authorize'));
    expect(await screen.findByText('This account is not a supported OAuth2 provider (Gmail or Outlook).')).toBeTruthy();
    expect(fake.calls.map((c) => c.command)).not.toContain('open_link');
  });
});

describe('accounts view over an unreadable list', () => {
  it('shows the failure with a retry and offers no way to add until the list is read', async () => {
    let fail = true;
    installFakeShell({
      get_accounts: () => (fail ? Promise.reject('config.toml: permission denied') : []),
      refresh_menu: () => null,
      'plugin:window|set_title': () => null,
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    accounts.accounts = [];
    accounts.loaded = false;
    accounts.loadError = null;
    render(AccountsView);
    expect((await screen.findByRole('alert')).textContent).toContain('config.toml: permission denied');
    expect((screen.getByText('+ Add Account') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText('Add your first account')).toBeNull();
    fail = false;
    await fireEvent.click(screen.getByText('Retry'));
    expect(await screen.findByText('Add your first account')).toBeTruthy();
    expect((screen.getByText('+ Add Account') as HTMLButtonElement).disabled).toBe(false);
  });
});
