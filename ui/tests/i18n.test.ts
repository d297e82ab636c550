import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  adoptStoredLocale,
  fill,
  followOtherWindows,
  followStoredLocale,
  initialLocale,
  locale,
  LOCALE_CHANGED,
  LOCALE_KEY,
  negotiate,
  setLocale,
  t,
  translate,
  type Catalog,
} from '../src/lib/i18n.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

describe('language negotiation', () => {
  it.each([
    [['fr-CA', 'en-US'], 'fr'],
    [['pt-PT'], 'pt-BR'],
    [['zh-CN'], 'en'],
    [[], 'en'],
    [['PT-br'], 'pt-BR'],
    [['de-AT'], 'de'],
    [['', 'ja-JP'], 'ja'],
    [['zh-CN', 'nl-BE'], 'nl'],
    [['EL'], 'el'],
  ])('%j gives %s', (preferred, expected) => {
    expect(negotiate(preferred)).toBe(expected);
  });

  it.each([
    ['de', ['fr-FR'], 'de'],
    ['xx', ['fr-FR'], 'fr'],
    ['DE', ['it'], 'it'],
    [null, [], 'en'],
  ])('stored %s with preferred %j starts in %s', (stored, preferred, expected) => {
    expect(initialLocale(stored, preferred)).toBe(expected);
  });
});

describe('text lookup', () => {
  const catalogs: Record<string, Catalog> = {
    en: { common: { close: 'Close' }, update: { title: 'Larkwhistle {version} is available' }, only: { en: 'English only' } },
    de: { common: { close: 'Schließen' }, update: { title: 'Larkwhistle {version} ist verfügbar' } },
  };

  it.each([
    ['de', 'common.close', undefined, 'Schließen'],
    ['de', 'update.title', { version: '1.2' }, 'Larkwhistle 1.2 ist verfügbar'],
    ['de', 'only.en', undefined, 'English only'],
    ['de', 'missing.key', undefined, 'missing.key'],
    ['en', 'update.title', {}, 'Larkwhistle {version} is available'],
  ])('%s %s', (code, key, values, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(translate(code, key, values, catalogs)).toBe(expected);
    warn.mockRestore();
  });

  it.each([
    ["name{'@'}example.com", undefined, 'name@example.com'],
    ['{count} of {total}', { count: 3, total: 9 }, '3 of 9'],
    ['{unknown} stays', { count: 1 }, '{unknown} stays'],
  ])('fills %s', (text, values, expected) => {
    expect(fill(text, values)).toBe(expected);
  });
});

describe('switching the language', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => removeFakeShell());

  it('stores the choice, saves it for the back end and relabels the menus', async () => {
    const fake = installFakeShell({ update_ui_preferences: () => null, set_menu_locale: () => null });
    await setLocale('de');
    expect(locale()).toBe('de');
    expect(t('common.close')).toBe('Schließen');
    expect(localStorage.getItem(LOCALE_KEY)).toBe('de');
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['update_ui_preferences', { changes: { locale: 'de' } }],
      ['set_menu_locale', { locale: 'de' }],
    ]);
    await setLocale('en');
  });

  it('tells the other windows and marks the page with the language', async () => {
    const fake = installFakeShell({ update_ui_preferences: () => null, set_menu_locale: () => null }, 'settings');
    await setLocale('ja');
    expect(document.documentElement.lang).toBe('ja');
    expect(fake.emitted).toEqual([{ event: LOCALE_CHANGED, payload: { locale: 'ja', from: 'settings' } }]);
    await setLocale('en');
    expect(document.documentElement.lang).toBe('en');
  });

  it('follows a language chosen in another window at once', async () => {
    const fake = installFakeShell({}, 'main');
    followOtherWindows();
    await vi.waitFor(() => expect(fake.listeners.get(LOCALE_CHANGED)?.length).toBe(1));
    const cases: [unknown, string][] = [
      [{ locale: 'de', from: 'settings' }, 'de'],
      // its own announcement, an unknown code and a malformed payload change nothing
      [{ locale: 'ja', from: 'main' }, 'de'],
      [{ locale: 'xx', from: 'settings' }, 'de'],
      [null, 'de'],
      [{ locale: 'nl', from: 'compose-1' }, 'nl'],
      [{ locale: 'en', from: 'settings' }, 'en'],
    ];
    for (const [payload, expected] of cases) {
      fake.fire(LOCALE_CHANGED, payload);
      await vi.waitFor(() => expect(locale()).toBe(expected), { timeout: 10000 });
      expect(document.documentElement.lang).toBe(expected);
    }
    // a catalog still loading when a later choice arrives does not win over it
    fake.fire(LOCALE_CHANGED, { locale: 'el', from: 'settings' });
    fake.fire(LOCALE_CHANGED, { locale: 'en', from: 'settings' });
    await new Promise((resolve) => setTimeout(resolve, 500));
    await vi.waitFor(() => expect(locale()).toBe('en'), { timeout: 10000 });
    expect(t('common.close')).toBe('Close');
    // following changes nothing in storage and sends nothing to the back end
    expect(fake.calls).toEqual([]);
    expect(localStorage.getItem(LOCALE_KEY)).toBeNull();
  });

  it('a window shown long after it started takes the language kept for new windows, quietly', async () => {
    const fake = installFakeShell({}, 'compose');
    expect(locale()).toBe('en');
    localStorage.setItem(LOCALE_KEY, 'de');
    await followStoredLocale();
    expect(locale()).toBe('de');
    expect(document.documentElement.lang).toBe('de');
    localStorage.setItem(LOCALE_KEY, 'en');
    await followStoredLocale();
    expect(locale()).toBe('en');
    expect(fake.calls).toEqual([]);
    expect(fake.emitted).toEqual([]);
  });

  it('keeps the new language when the back end fails', async () => {
    installFakeShell({});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await setLocale('de');
    expect(locale()).toBe('de');
    expect(error.mock.calls[0][0]).toBe('Could not save the language for the menubar:');
    error.mockRestore();
    installFakeShell({ update_ui_preferences: () => null, set_menu_locale: () => null });
    await setLocale('en');
  });

  it('adopts the back end language on a first start only', async () => {
    const fake = installFakeShell({
      get_ui_preferences: () => ({ locale: 'ja' }),
      update_ui_preferences: () => null,
      set_menu_locale: () => null,
    });
    await adoptStoredLocale();
    expect(locale()).toBe('ja');
    expect(localStorage.getItem(LOCALE_KEY)).toBe('ja');

    localStorage.setItem(LOCALE_KEY, 'xx');
    fake.calls.length = 0;
    await adoptStoredLocale();
    expect(fake.calls).toEqual([]);
    await setLocale('en');
  });
});
