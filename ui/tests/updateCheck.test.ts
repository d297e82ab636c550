// The update check: what a check asked for and an automatic one show for
// every outcome and dismissed version, the main window's timers (fake
// timers), and the two overlays.
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import UpdateAvailableModal from '../src/components/UpdateAvailableModal.svelte';
import { FIRST_UPDATE_CHECK_MS, UPDATE_CHECK_PERIOD_MS } from '../src/composables/updateCheckTimer.svelte';
import { DISMISSED_VERSION_KEY, UpdateCheckStore } from '../src/stores/updateCheck.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';
import UpdateTimerHost from './fixtures/UpdateTimerHost.svelte';

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type Found = 'update' | 'upToDate' | 'managed' | 'failed';

// What `check_for_updates` answers (snake_case, as the back end sends it).
function answer(found: Found, latest = '1.2.0', fields: Record<string, unknown> = {}) {
  if (found === 'failed') return Promise.reject('Could not reach the update server: connection refused');
  return {
    current_version: '1.0.1',
    latest_version: found === 'update' ? latest : '1.0.1',
    update_available: found === 'update',
    download_url: 'https://example.test/get',
    notes: null,
    managed_externally: found === 'managed',
    is_linux: true,
    via_repo: false,
    ...fields,
  };
}

// Lets the awaited command and the store's updates run.
async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

// Runs one check the user asked for, or one started by the main window's
// first timer.
async function runCheck(store: UpdateCheckStore, interactive: boolean) {
  if (interactive) return store.check(true);
  render(UpdateTimerHost, { store });
  await vi.advanceTimersByTimeAsync(FIRST_UPDATE_CHECK_MS);
  await settle();
  return null;
}

describe('the update decision table', () => {
  const offer = { latestVersion: '1.2.0', currentVersion: '1.0.1', downloadUrl: 'https://example.test/get' };
  it.each([
    // asked for, found, dismissed version, offered, outcome box
    [true, 'update', null, true, null],
    [true, 'update', '1.2.0', true, null],
    [true, 'update', '1.1.0', true, null],
    [false, 'update', null, true, null],
    [false, 'update', '1.2.0', false, null],
    [false, 'update', '1.1.0', true, null],
    [true, 'upToDate', null, false, { kind: 'upToDate', version: '1.0.1' }],
    [true, 'upToDate', '1.2.0', false, { kind: 'upToDate', version: '1.0.1' }],
    [false, 'upToDate', null, false, null],
    [false, 'upToDate', '1.2.0', false, null],
    [true, 'managed', null, false, { kind: 'managedExternally' }],
    [true, 'managed', '1.2.0', false, { kind: 'managedExternally' }],
    [false, 'managed', null, false, null],
    [false, 'managed', '1.2.0', false, null],
    [true, 'failed', null, false, { kind: 'failed', error: 'Could not reach the update server: connection refused' }],
    [true, 'failed', '1.2.0', false, { kind: 'failed', error: 'Could not reach the update server: connection refused' }],
    [false, 'failed', null, false, null],
    [false, 'failed', '1.2.0', false, null],
  ] as const)('asked %s, found %s, dismissed %s: offered %s, outcome %o', async (interactive, found, dismissed, offered, outcome) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    if (dismissed !== null) localStorage.setItem(DISMISSED_VERSION_KEY, dismissed);
    const fake = installFakeShell({ check_for_updates: () => answer(found) });
    const store = new UpdateCheckStore();
    await runCheck(store, interactive);
    expect(fake.calls.map((c) => c.command)).toEqual(['check_for_updates']);
    if (offered) expect(store.available).toMatchObject(offer);
    else expect(store.available).toBeNull();
    expect(store.lastOutcome).toEqual(outcome);
    expect(store.checking).toBe(false);
    // Nothing but "Not now" changes the dismissed version.
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBe(dismissed);
  });

  it('returns the outcome of every check, and logs a failure', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    let found: Found = 'update';
    installFakeShell({ check_for_updates: () => answer(found, 'v1.3', { notes: 'Faster.\nSafer.', via_repo: true }) });
    const store = new UpdateCheckStore();
    expect(await store.check(false)).toEqual({
      kind: 'update',
      info: { currentVersion: '1.0.1', latestVersion: 'v1.3', downloadUrl: 'https://example.test/get', notes: 'Faster.\nSafer.', isLinux: true, viaRepo: true },
    });
    found = 'failed';
    expect(await store.check(false)).toEqual({ kind: 'failed', error: 'Could not reach the update server: connection refused' });
    expect(logged).toHaveBeenCalledWith('Update check failed:', 'Could not reach the update server: connection refused');
  });

  it('"Not now" remembers the version: automatic checks leave it, the menu offers it, a newer one is offered again', async () => {
    vi.useFakeTimers();
    let latest = '1.2.0';
    installFakeShell({ check_for_updates: () => answer('update', latest) });
    const store = new UpdateCheckStore();
    render(UpdateTimerHost, { store });
    await vi.advanceTimersByTimeAsync(FIRST_UPDATE_CHECK_MS);
    expect(store.available?.latestVersion).toBe('1.2.0');
    store.remindLater();
    expect(store.available).toBeNull();
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBe('1.2.0');

    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_PERIOD_MS);
    expect(store.available).toBeNull();
    await store.check(true);
    expect(store.available?.latestVersion).toBe('1.2.0');
    // Closing the offer remembers nothing.
    store.close();
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBe('1.2.0');

    latest = '1.3.0';
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_PERIOD_MS);
    expect(store.available?.latestVersion).toBe('1.3.0');
  });
});

describe('the Help menu', () => {
  it('"check-updates" runs a check that reports its outcome in this window', async () => {
    const fake = installFakeShell({ check_for_updates: () => answer('upToDate') }, 'compose');
    const { runMenuAction } = await import('../src/composables/menuActions.svelte');
    const { updateCheck } = await import('../src/stores/updateCheck.svelte');
    expect(runMenuAction('check-updates')).toBe(true);
    await vi.waitFor(() => expect(updateCheck.lastOutcome).toEqual({ kind: 'upToDate', version: '1.0.1' }));
    expect(fake.calls.map((c) => c.command)).toEqual(['check_for_updates']);
    updateCheck.clearOutcome();
  });
});

describe('the timers of the automatic check', () => {
  it('check in the main window five seconds after start, then once a day, until unmounted', async () => {
    vi.useFakeTimers();
    const fake = installFakeShell({ check_for_updates: () => answer('upToDate') });
    const checks = () => fake.calls.filter((c) => c.command === 'check_for_updates').length;
    const { unmount } = render(UpdateTimerHost, { store: new UpdateCheckStore() });
    await vi.advanceTimersByTimeAsync(FIRST_UPDATE_CHECK_MS - 1);
    expect(checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);
    // The daily timer runs from the start, not from the first check.
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_PERIOD_MS - FIRST_UPDATE_CHECK_MS - 1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_PERIOD_MS);
    expect(checks()).toBe(3);
    unmount();
    await vi.advanceTimersByTimeAsync(3 * UPDATE_CHECK_PERIOD_MS);
    expect(checks()).toBe(3);
  });

  it.each([['compose'], ['settings'], [null]])('never check in a window labelled %s', async (label) => {
    vi.useFakeTimers();
    const fake = installFakeShell({ check_for_updates: () => answer('update') }, label);
    render(UpdateTimerHost, { store: new UpdateCheckStore() });
    await vi.advanceTimersByTimeAsync(2 * UPDATE_CHECK_PERIOD_MS);
    expect(fake.calls).toEqual([]);
  });
});

describe('the outcome box and the offer', () => {
  it.each([
    ['upToDate', 'Larkwhistle 1.0.1 is the latest version.'],
    ['managed', 'This copy was installed from a store, which keeps it up to date for you.'],
    ['failed', 'Could not check for updates: Could not reach the update server: connection refused'],
  ] as const)('a check asked for that finds %s says so until closed', async (found, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeShell({ check_for_updates: () => answer(found) });
    const store = new UpdateCheckStore();
    render(UpdateAvailableModal, { store });
    await store.check(true);
    const box = await screen.findByRole('alertdialog');
    expect(box.textContent).toContain(text);
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(screen.getByText('Close'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(store.lastOutcome).toBeNull();
  });

  it('Escape closes the outcome box but not the offer', async () => {
    let found: Found = 'failed';
    installFakeShell({ check_for_updates: () => answer(found) });
    const store = new UpdateCheckStore();
    render(UpdateAvailableModal, { store });
    await store.check(true);
    await screen.findByRole('alertdialog');
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(store.lastOutcome).toBeNull();

    found = 'update';
    await store.check(true);
    await screen.findByRole('dialog');
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('a click on the dimmed page closes the outcome box but not the offer', async () => {
    let found: Found = 'upToDate';
    installFakeShell({ check_for_updates: () => answer(found) });
    const store = new UpdateCheckStore();
    render(UpdateAvailableModal, { store });
    await store.check(true);
    const backdrop = (await screen.findByRole('alertdialog')).parentElement!;
    await fireEvent.pointerDown(backdrop);
    await fireEvent.pointerUp(backdrop);
    await fireEvent.click(backdrop);
    expect(screen.queryByRole('alertdialog')).toBeNull();

    found = 'update';
    await store.check(true);
    const offer = (await screen.findByRole('dialog')).parentElement!;
    await fireEvent.pointerDown(offer);
    await fireEvent.pointerUp(offer);
    await fireEvent.click(offer);
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it.each([
    // via the maker's repository, the caveat shown, Download offered
    [false, 'If you installed Larkwhistle from the Quorvanta Linux repository', true],
    [true, 'This computer has the Quorvanta package repository configured.', false],
  ])('with via_repo %s the offer shows its caveat; Download %s', async (viaRepo, caveat, download) => {
    installFakeShell({
      check_for_updates: () => answer('update', '1.2.0', { via_repo: viaRepo, notes: 'First line\nSecond line' }),
      open_link: () => null,
    });
    const store = new UpdateCheckStore();
    render(UpdateAvailableModal, { store });
    await store.check(false);
    const dialog = await screen.findByRole('dialog');
    expect(dialog.querySelector('h2')!.textContent).toBe('Larkwhistle 1.2.0 is available');
    expect(dialog.textContent).toContain('You have 1.0.1.');
    expect(dialog.textContent).toContain(caveat);
    expect(screen.getByText(/First line/).textContent).toBe('First line\nSecond line');
    expect(screen.queryByText('Download') !== null).toBe(download);
  });

  it('Download opens the page and closes the offer, even when opening fails; an empty address does nothing', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    let url = 'https://example.test/get';
    let opening: () => unknown = () => null;
    const fake = installFakeShell({ check_for_updates: () => answer('update', '1.2.0', { download_url: url }), open_link: () => opening() });
    const store = new UpdateCheckStore();
    render(UpdateAvailableModal, { store });
    const opened = () => fake.calls.filter((c) => c.command === 'open_link');

    await store.check(true);
    await fireEvent.click(await screen.findByText('Download'));
    await settle();
    expect(opened().map((c) => c.args)).toEqual([{ url: 'https://example.test/get' }]);
    expect(screen.queryByRole('dialog')).toBeNull();

    opening = () => Promise.reject('No browser');
    await store.check(true);
    await fireEvent.click(await screen.findByText('Download'));
    await settle();
    expect(logged).toHaveBeenCalledWith('Could not open the download page:', 'No browser');
    expect(screen.queryByRole('dialog')).toBeNull();

    url = '';
    await store.check(true);
    await fireEvent.click(await screen.findByText('Download'));
    await settle();
    expect(opened().length).toBe(2);
    expect(screen.getByRole('dialog')).toBeTruthy();
    // Neither Download nor closing stored a dismissed version.
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBeNull();
    await fireEvent.click(screen.getByText('Not now'));
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBe('1.2.0');
  });
});
