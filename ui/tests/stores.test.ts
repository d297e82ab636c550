import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clampScale, DisplayPrefsStore } from '../src/stores/displayPrefs.svelte';
import { DonationStore } from '../src/stores/donation.svelte';
import { LicenseStore } from '../src/stores/license.svelte';
import { ThreadingStore } from '../src/stores/threading.svelte';
import { WelcomeStore } from '../src/stores/welcome.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

beforeEach(() => localStorage.clear());
afterEach(() => removeFakeShell());

describe('text sizes', () => {
  it.each([
    [174, 170],
    [65, 70],
    ['abc', 100],
    [104.6, 105],
    [Infinity, 100],
    [NaN, 100],
    ['130', 130],
    ['', 100],
    [null, 100],
  ])('%s is kept as %d', (value, expected) => {
    expect(clampScale(value)).toBe(expected);
  });

  it('reads stored texts and writes what the setters store', () => {
    localStorage.setItem('viewerFontScale', 'abc');
    localStorage.setItem('folderFontScale', '200');
    const prefs = new DisplayPrefsStore();
    expect(prefs.viewerFontScale).toBe(100);
    expect(prefs.folderFontScale).toBe(170);
    prefs.setMailboxFontScale(174);
    expect(localStorage.getItem('mailboxFontScale')).toBe('170');
    prefs.setMailboxFontScale(104.6);
    expect(prefs.mailboxFontScale).toBe(105);
  });

  it.each([
    [null, true],
    ['false', false],
    ['true', true],
    ['no', true],
  ])('a stored notificationOpensInPlace of %s reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('notificationOpensInPlace', stored);
    expect(new DisplayPrefsStore().notificationOpensInPlace).toBe(expected);
  });

  it.each([
    [null, false],
    ['true', true],
    ['yes', false],
  ])('a stored lightMessageCanvas of %s reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('lightMessageCanvas', stored);
    expect(new DisplayPrefsStore().lightMessageCanvas).toBe(expected);
  });

  it('follows another window through the storage notice', () => {
    const prefs = new DisplayPrefsStore();
    localStorage.setItem('composeFontScale', '120');
    window.dispatchEvent(new StorageEvent('storage', { key: 'composeFontScale' }));
    expect(prefs.composeFontScale).toBe(120);
  });
});

describe('licence notice', () => {
  it.each([
    [null, true],
    ['gpl-3.0', false],
    ['gpl-2.0', true],
    ['', true],
  ])('a stored licenseSeenVersion of %s shows it: %s', (stored, showing) => {
    if (stored !== null) localStorage.setItem('licenseSeenVersion', stored);
    expect(new LicenseStore().showing).toBe(showing);
  });

  it('remembers the acknowledgement', () => {
    const store = new LicenseStore();
    store.acknowledge();
    expect(store.showing).toBe(false);
    expect(localStorage.getItem('licenseSeenVersion')).toBe('gpl-3.0');
    expect(new LicenseStore().showing).toBe(false);
  });
});

describe('donation prompt', () => {
  const day = (month: number, date: number, year = 2026) => new Date(year, month - 1, date, 12);

  it.each([
    ['30 November, never asked', null, null, day(11, 30), false],
    ['1 December, never asked', null, null, day(12, 1), true],
    ['December, asked this year', '2026', null, day(12, 20), false],
    ['December, asked last year', '2025', null, day(12, 20), true],
    ['December, stored year is rubbish', 'abc', null, day(12, 3), true],
    ['December, silenced', null, 'true', day(12, 3), false],
    ['December, silenced with another text', null, 'yes', day(12, 3), true],
  ])('%s', (_, asked, silenced, now, expected) => {
    if (asked !== null) localStorage.setItem('donationAskedYear', asked);
    if (silenced !== null) localStorage.setItem('donationSilenced', silenced);
    const store = new DonationStore();
    store.consider(now);
    expect(store.asking).toBe(expected);
  });

  it('"Maybe next year" holds until the next December', () => {
    const store = new DonationStore();
    store.consider(day(12, 2));
    expect(store.asking).toBe(true);
    store.dismiss(day(12, 2));
    expect(localStorage.getItem('donationAskedYear')).toBe('2026');
    const later = new DonationStore();
    later.consider(day(12, 28));
    expect(later.asking).toBe(false);
    later.consider(day(12, 1, 2027));
    expect(later.asking).toBe(true);
  });

  it('"Don’t ask again" holds for good', () => {
    const store = new DonationStore();
    store.silence(day(12, 2));
    expect(localStorage.getItem('donationSilenced')).toBe('true');
    const later = new DonationStore();
    later.consider(day(12, 1, 2030));
    expect(later.asking).toBe(false);
  });
});

describe('welcome card', () => {
  it.each([
    [null, true],
    ['true', true],
    ['false', false],
    ['yes', false],
  ])('a stored showWelcomeOnStart of %s shows it at start: %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('showWelcomeOnStart', stored);
    const store = new WelcomeStore();
    store.considerAtStartup();
    expect(store.showing).toBe(expected);
  });

  it('another window changing the setting does not show or hide the card', () => {
    const store = new WelcomeStore();
    store.considerAtStartup();
    localStorage.setItem('showWelcomeOnStart', 'false');
    window.dispatchEvent(new StorageEvent('storage', { key: 'showWelcomeOnStart' }));
    expect(store.showOnStart).toBe(false);
    expect(store.showing).toBe(true);
  });
});

describe('threading', () => {
  it('gathers and ungathers a thread', () => {
    const store = new ThreadingStore();
    store.toggleGathered(['a', 'b']);
    store.toggleCollapsed('a');
    expect([...store.gathered]).toEqual(['a', 'b']);
    store.toggleGathered(['b', 'c']);
    expect([...store.gathered]).toEqual(['a']);
    store.toggleGathered(['a', 'x']);
    expect([...store.gathered]).toEqual([]);
    expect([...store.collapsed]).toEqual([]);
  });

  it('switching to the mode it has changes and saves nothing', async () => {
    const fake = installFakeShell({ update_ui_preferences: () => null, refresh_menu: () => null });
    const store = new ThreadingStore();
    await store.setMode('off');
    expect(fake.calls).toEqual([]);
    await store.setMode('all');
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['update_ui_preferences', { changes: { threadMessages: true } }],
      ['refresh_menu', undefined],
    ]);
  });

  it('loads the stored mode and keeps it when the read fails', async () => {
    installFakeShell({ get_ui_preferences: () => ({ threadMessages: true }) });
    const store = new ThreadingStore();
    await store.load();
    expect(store.mode).toBe('all');
    installFakeShell({});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await store.load();
    expect(store.mode).toBe('all');
    expect(error.mock.calls[0][0]).toBe('Could not read the threading preference:');
    error.mockRestore();
  });
});
