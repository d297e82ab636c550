import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import PgpKeys from '../src/components/PgpKeys.svelte';
import { exportFileName, groupFingerprint, type PgpKey } from '../src/lib/pgpKeys';
import { router } from '../src/lib/router.svelte';
import { locale, setLocale } from '../src/lib/i18n.svelte';
import { displayPrefs } from '../src/stores/displayPrefs.svelte';
import { mailCheck } from '../src/stores/mailCheck.svelte';
import { duruRiriz, OLDER_SENSITIVITY_KEY, SENSITIVITY_KEY, ToneGuardStore } from '../src/stores/toneGuard.svelte';
import { ui } from '../src/stores/ui.svelte';
import { welcome } from '../src/stores/welcome.svelte';
import SettingsView from '../src/views/SettingsView.svelte';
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

function settingsShell(extra: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}): FakeShell {
  return installFakeShell({
    update_ui_preferences: () => null,
    save_ui_preferences: () => null,
    get_attachment_folder: () => null,
    list_pgp_keys: () => [],
    ...extra,
  });
}

async function openCategory(name: string) {
  await fireEvent.click(screen.getByRole('button', { name: new RegExp(name) }));
}

describe('tone-guard sensitivity', () => {
  it.each([
    // stored current key, stored older key, read, current key afterwards
    [null, null, 'medium', null],
    ['high', null, 'high', 'high'],
    ['loud', null, 'medium', 'loud'],
    [null, 'low', 'low', 'low'],
    [null, 'loud', 'medium', null],
    ['off', 'low', 'off', 'off'],
  ])('key %s, older key %s: reads %s', (current, older, read, after) => {
    if (current !== null) localStorage.setItem(SENSITIVITY_KEY, current);
    if (older !== null) localStorage.setItem(OLDER_SENSITIVITY_KEY, older);
    expect(new ToneGuardStore().sensitivity).toBe(read);
    expect(localStorage.getItem(SENSITIVITY_KEY)).toBe(after);
  });

  it.each([
    ['off', [false, false, false, false]],
    ['low', [false, false, false, true]],
    ['medium', [false, false, true, true]],
    ['high', [false, true, true, true]],
  ] as const)('%s warns at levels 0..3: %j', (sensitivity, expected) => {
    const store = new ToneGuardStore();
    store.setSensitivity(sensitivity);
    expect([0, 1, 2, 3].map((level) => store.shouldWarn(level))).toEqual(expected);
    expect(localStorage.getItem(SENSITIVITY_KEY)).toBe(sensitivity);
  });

  it('once migrated, a later change of the older key has no effect', () => {
    localStorage.setItem(OLDER_SENSITIVITY_KEY, 'low');
    new ToneGuardStore();
    localStorage.setItem(OLDER_SENSITIVITY_KEY, 'high');
    expect(new ToneGuardStore().sensitivity).toBe('low');
  });
});

describe('key panel helpers', () => {
  it.each([
    [['o\'brien+mail@example.test'], 'F1', false, "o_brien_mail@example.test.asc"],
    [['o\'brien+mail@example.test'], 'F1', true, 'o_brien_mail@example.test-secret.asc'],
    [['zoë-x_y@example.test'], 'F1', false, 'zoë-x_y@example.test.asc'],
    [[], 'ABCD1234', true, 'ABCD1234-secret.asc'],
    [['a b/c@x'], 'F1', false, 'a_b_c@x.asc'],
  ])('addresses %j, fingerprint %s, secret %s: %s', (emails, fingerprint, secret, expected) => {
    expect(exportFileName({ emails, fingerprint }, secret)).toBe(expected);
  });

  it('groups a fingerprint in fours', () => {
    expect(groupFingerprint('0123456789ABCDEF01')).toBe('0123 4567 89AB CDEF 01');
  });
});

describe('preferences view', () => {
  it('lists the seven categories; Accounts opens the accounts view and never shows as current', async () => {
    settingsShell();
    render(SettingsView);
    const nav = screen.getByRole('navigation', { name: 'Categories' });
    const labels = within(nav)
      .getAllByRole('button')
      .map((b) => b.textContent!.replace(b.querySelector('[aria-hidden]')!.textContent!, '').trim());
    expect(labels).toEqual([
      'General',
      'Appearance',
      'Checking Mail',
      'Viewing Mail',
      'Composing Mail',
      'Accounts',
      'Security',
      'Tools',
    ]);
    const push = vi.spyOn(router, 'push').mockImplementation(() => {});
    await openCategory('Accounts');
    expect(push).toHaveBeenCalledWith('/accounts', {});
    expect(within(nav).getByRole('button', { name: /General/ }).getAttribute('aria-current')).toBe('page');
  });

  it('hides the compose window choice in the classic layout and shows it again with the stored choice', async () => {
    settingsShell();
    ui.layoutMode = 'modern';
    ui.composeWindowMode = 'tab';
    render(SettingsView);
    expect(screen.getByText('New Tab').closest('button')!.classList.contains('chosen')).toBe(true);
    await fireEvent.click(screen.getByText('Classic'));
    expect(screen.queryByText('Compose Window')).toBeNull();
    await fireEvent.click(screen.getByText('Modern'));
    expect(screen.getByText('New Tab').closest('button')!.classList.contains('chosen')).toBe(true);
  });

  it('a text size at 170 has "+" disabled and a reset; "−" gives 160', async () => {
    settingsShell();
    displayPrefs.setViewerFontScale(170);
    render(SettingsView);
    await openCategory('Appearance');
    const larger = screen.getByRole('button', { name: 'Larger message viewer' }) as HTMLButtonElement;
    expect(larger.disabled).toBe(true);
    const row = larger.closest('.scale-row') as HTMLElement;
    expect(within(row).getByText('Reset')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Smaller message viewer' }));
    expect(displayPrefs.viewerFontScale).toBe(160);
    await fireEvent.click(within(row).getByText('Reset'));
    expect([displayPrefs.viewerFontScale, within(row).queryByText('Reset')]).toEqual([100, null]);
  });

  it('the check interval offers the seven choices and stores a number', async () => {
    settingsShell();
    render(SettingsView);
    await openCategory('Checking Mail');
    const select = document.getElementById('mail-check-interval') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'Never (manual only)',
      'Every minute',
      'Every 5 minutes',
      'Every 10 minutes',
      'Every 15 minutes',
      'Every 30 minutes',
      'Every hour',
    ]);
    await fireEvent.change(select, { target: { value: '15' } });
    expect(localStorage.getItem('mailCheckIntervalMinutes')).toBe('15');
  });

  it.each([
    ['sent', () => null, 'Sent two', 'ok'],
    ['refused', () => Promise.reject('Notifications are switched off for Larkwhistle'), 'Notifications are switched off for Larkwhistle', 'failed'],
  ])('a test notification that is %s shows its answer', async (_, answer, text, kind) => {
    settingsShell({ send_test_notification: answer });
    render(SettingsView);
    await openCategory('Checking Mail');
    await fireEvent.click(screen.getByText('Send a test notification'));
    const result = await screen.findByText(new RegExp(text));
    expect(result.classList.contains(kind)).toBe(true);
  });

  it('without an attachment folder reads "Downloads folder", and again after a reset', async () => {
    let folder: string | null = '/home/ann/Saved';
    const fake = settingsShell({
      get_attachment_folder: () => folder,
      reset_attachment_folder: () => {
        folder = null;
        return null;
      },
    });
    render(SettingsView);
    await openCategory('Viewing Mail');
    await screen.findByText('/home/ann/Saved');
    await fireEvent.click(screen.getByTitle('Go back to the Downloads folder'));
    await screen.findByText('Downloads folder');
    expect(fake.calls.map((c) => c.command).filter((c) => c.includes('attachment'))).toEqual([
      'get_attachment_folder',
      'reset_attachment_folder',
      'get_attachment_folder',
    ]);
  });

  it('a failed folder choice is logged and the folder read again', async () => {
    const fake = settingsShell({ set_attachment_folder: () => Promise.reject('no portal') });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(SettingsView);
    await openCategory('Viewing Mail');
    await fireEvent.click(screen.getByText('Choose…'));
    await waitFor(() => expect(fake.calls.filter((c) => c.command === 'get_attachment_folder')).toHaveLength(2));
    expect(logged).toHaveBeenCalledWith('Failed to set the attachment folder:', 'no portal');
  });

  it('the tone levels are a radio list in their order and a choice is stored', async () => {
    settingsShell();
    render(SettingsView);
    await openCategory('Composing Mail');
    const radios = screen.getAllByRole('radio') as HTMLInputElement[];
    expect(radios.map((r) => r.value)).toEqual(['off', 'low', 'medium', 'high']);
    await fireEvent.click(radios[3]);
    expect(localStorage.getItem('duruRirizSensitivity')).toBe('high');
  });
});

// Every control of the preferences and the setter of the store that owns
// its setting, with what the setter is given.
describe('preference controls', () => {
  const button = (name: string | RegExp) => () => fireEvent.click(screen.getByRole('button', { name }));
  const box = (label: RegExp) => () => fireEvent.click(screen.getByLabelText(label));
  const choose = (value: string) => () =>
    fireEvent.change(document.getElementById('mail-check-interval')!, { target: { value } });
  const radio = (value: string) => () =>
    fireEvent.click(screen.getAllByRole('radio').find((r) => (r as HTMLInputElement).value === value)!);

  type Row = [string, string, () => Promise<unknown>, object, string, unknown[]];
  const rows: Row[] = [
    ['General', 'Show the welcome screen', box(/^Show the welcome screen at startup/), welcome, 'setShowOnStart', [false]],
    ['General', 'Classic layout', button(/^Classic/), ui, 'setLayoutMode', ['classic']],
    ['General', 'Modern layout', button(/^Modern/), ui, 'setLayoutMode', ['modern']],
    ['General', 'Standalone compose window', button(/^Standalone Window/), ui, 'setComposeWindowMode', ['standalone']],
    ['General', 'compose in a tab', button(/^New Tab/), ui, 'setComposeWindowMode', ['tab']],
    ['Appearance', 'Light theme', button(/Light/), ui, 'setTheme', ['light']],
    ['Appearance', 'Dark theme', button(/Dark/), ui, 'setTheme', ['dark']],
    ['Appearance', 'System theme', button(/^System$/), ui, 'setTheme', ['system']],
    ['Appearance', 'System Default font', button(/^System Default/), ui, 'setFontSettings', [{ fontFamily: 'system' }]],
    ['Appearance', 'Sans Serif font', button(/^Sans Serif/), ui, 'setFontSettings', [{ fontFamily: 'sans-serif' }]],
    ['Appearance', 'Serif font', button(/^Serif/), ui, 'setFontSettings', [{ fontFamily: 'serif' }]],
    ['Appearance', 'Monospace font', button(/^Monospace/), ui, 'setFontSettings', [{ fontFamily: 'monospace' }]],
    ['Appearance', 'larger message list', button('Larger message list'), displayPrefs, 'setMailboxFontScale', [110]],
    ['Appearance', 'smaller mailbox list', button('Smaller mailbox list'), displayPrefs, 'setFolderFontScale', [90]],
    ['Appearance', 'larger message viewer', button('Larger message viewer'), displayPrefs, 'setViewerFontScale', [110]],
    ['Appearance', 'smaller composition window', button('Smaller composition window'), displayPrefs, 'setComposeFontScale', [90]],
    ['Checking Mail', 'check interval', choose('30'), mailCheck, 'setIntervalMinutes', [30]],
    ['Checking Mail', 'check on start', box(/^Check for mail when Larkwhistle opens/), mailCheck, 'setCheckOnStartup', [true]],
    ['Checking Mail', 'send queued', box(/^Send queued messages/), mailCheck, 'setSendQueuedOnCheck', [true]],
    ['Checking Mail', 'notify', box(/^Notify me when new mail arrives/), mailCheck, 'setNotifyOnNewMail', [false]],
    ['Viewing Mail', 'light canvas', box(/^Light canvas for messages/), displayPrefs, 'setLightMessageCanvas', [true]],
    ['Viewing Mail', 'notifications in place', box(/^Show notified messages in place/), displayPrefs, 'setNotificationOpensInPlace', [false]],
    ['Composing Mail', 'never warn', radio('off'), duruRiriz, 'setSensitivity', ['off']],
    ['Composing Mail', 'warn when very heated', radio('low'), duruRiriz, 'setSensitivity', ['low']],
    ['Composing Mail', 'warn at the first sign', radio('high'), duruRiriz, 'setSensitivity', ['high']],
    ['Composing Mail', 'plain text', button(/^Plain Text/), ui, 'setCompositionMode', ['plaintext']],
    ['Composing Mail', 'Markdown', button(/^Markdown/), ui, 'setCompositionMode', ['markdown']],
    ['Composing Mail', 'rich HTML', button(/^Rich HTML/), ui, 'setCompositionMode', ['html']],
    ['Composing Mail', 'signature above the quote', box(/^Place signature above quoted text/), displayPrefs, 'setSignatureAboveQuote', [true]],
  ];

  beforeEach(() => {
    // The stores as a first start finds them.
    ui.layoutMode = 'modern';
    ui.theme = 'system';
    welcome.setShowOnStart(true);
    for (const setter of ['setMailboxFontScale', 'setFolderFontScale', 'setViewerFontScale', 'setComposeFontScale'] as const)
      displayPrefs[setter](100);
    displayPrefs.setLightMessageCanvas(false);
    displayPrefs.setNotificationOpensInPlace(true);
    displayPrefs.setSignatureAboveQuote(false);
    mailCheck.setCheckOnStartup(false);
    mailCheck.setSendQueuedOnCheck(false);
    mailCheck.setNotifyOnNewMail(true);
    duruRiriz.setSensitivity('medium');
  });

  it.each(rows)('%s: %s', async (category, _what, act, owner, setter, args) => {
    settingsShell();
    render(SettingsView);
    await openCategory(category);
    const spy = vi.spyOn(owner as Record<string, (...a: unknown[]) => unknown>, setter);
    await act();
    expect(spy.mock.calls).toEqual([args]);
  });

  it('a language button sets the language and marks it chosen', async () => {
    settingsShell();
    render(SettingsView);
    try {
      await fireEvent.click(screen.getByRole('button', { name: 'Deutsch' }));
      await waitFor(() => expect([locale(), localStorage.getItem('Larkwhistle_locale')]).toEqual(['de', 'de']));
      const chosen = screen.getAllByRole('button', { pressed: true }).filter((b) => b.hasAttribute('lang'));
      expect(chosen.map((b) => b.textContent!.replace(/\s+/g, ' ').trim())).toEqual(['Deutsch ✓']);
    } finally {
      await setLocale('en');
    }
  });

  it('follows a change another window stores', async () => {
    settingsShell();
    render(SettingsView);
    await openCategory('Checking Mail');
    const notify = screen.getByLabelText(/^Notify me when new mail arrives/) as HTMLInputElement;
    expect(notify.checked).toBe(true);
    localStorage.setItem('notifyOnNewMail', 'false');
    window.dispatchEvent(new StorageEvent('storage', { key: 'notifyOnNewMail' }));
    await waitFor(() => expect(notify.checked).toBe(false));
  });
});

describe('key panel', () => {
  it('shows a failed list as the back end said it', async () => {
    installFakeShell({ list_pgp_keys: () => Promise.reject('Command list_pgp_keys not found') });
    render(PgpKeys);
    expect((await screen.findByRole('alert')).textContent).toBe('Could not read your keys: Command list_pgp_keys not found');
    // Nothing was read, so no list claims there are no keys.
    expect(screen.queryByText('Your keys')).toBeNull();
  });

  it('create refuses a blank address without a call and sends an empty name and passphrase as null', async () => {
    const fake = installFakeShell({ list_pgp_keys: () => [], generate_pgp_key: () => 'F' });
    render(PgpKeys);
    await fireEvent.click(await screen.findByText('Create a key'));
    const email = screen.getByPlaceholderText(/@/) as HTMLInputElement;
    await fireEvent.input(email, { target: { value: '   ' } });
    await fireEvent.click(screen.getByText('Create'));
    expect(screen.getByRole('alert').textContent).toBe('A key needs an email address.');
    expect(fake.calls.some((c) => c.command === 'generate_pgp_key')).toBe(false);
    await fireEvent.input(email, { target: { value: ' ann@example.test ' } });
    await fireEvent.click(screen.getByText('Create'));
    await screen.findByText('Key created for ann@example.test.');
    expect(fake.calls.find((c) => c.command === 'generate_pgp_key')!.args).toEqual({
      name: null,
      email: 'ann@example.test',
      passphrase: null,
    });
  });

  it('a pasted locked secret key opens its passphrase panel; a wrong passphrase keeps it open with the error', async () => {
    let listed: PgpKey[] = [];
    installFakeShell({
      list_pgp_keys: () => listed,
      import_pgp_key: () => {
        listed = [key({ fingerprint: 'F1', needsPassphrase: true })];
        return ['F1'];
      },
      remember_pgp_passphrase: () => Promise.reject('Bad passphrase'),
    });
    render(PgpKeys);
    await fireEvent.click(await screen.findByText('Paste a key'));
    await fireEvent.input(screen.getByRole('textbox'), { target: { value: '-----BEGIN PGP PRIVATE KEY BLOCK-----' } });
    await fireEvent.click(screen.getByText('Import'));
    await screen.findByText('Key imported.');
    await screen.findByText('Passphrase for this key');
    await fireEvent.click(screen.getByText('Save passphrase'));
    expect((await screen.findByText('Bad passphrase')).closest('.unlock')).not.toBeNull();
  });

  it('a file with three keys reports them; a cancelled dialog changes nothing', async () => {
    let answer: string[] | null = null;
    installFakeShell({ list_pgp_keys: () => [], import_pgp_key_file: () => answer });
    render(PgpKeys);
    await fireEvent.click(await screen.findByText('Import from a file…'));
    await waitFor(() => expect(screen.queryByRole('status')).toBeNull());
    answer = ['A', 'B', 'C'];
    await fireEvent.click(screen.getByText('Import from a file…'));
    await screen.findByText('3 keys imported.');
  });

  it('an unprotected key that can sign offers "Set one" and no passphrase entry; an empty answer is refused', async () => {
    const fake = installFakeShell({ list_pgp_keys: () => [key({ unprotected: true })] });
    render(PgpKeys);
    await screen.findByText('No passphrase on this key.');
    expect(screen.queryByText('Enter passphrase')).toBeNull();
    await fireEvent.click(screen.getByText('Set one'));
    await fireEvent.click(screen.getByText('OK'));
    expect(screen.getByRole('alert').textContent).toBe('A passphrase cannot be empty.');
    expect(fake.calls.some((c) => c.command === 'protect_pgp_key')).toBe(false);
  });
});
