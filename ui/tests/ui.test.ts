import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isDark, themeVariables, UiStore, type SystemTheme } from '../src/stores/ui.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

const desktop = (over: Partial<SystemTheme> = {}): SystemTheme => ({
  isDark: false,
  accentColor: null,
  backgroundColor: null,
  textColor: null,
  desktopEnvironment: 'GNOME',
  ...over,
});

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  removeFakeShell();
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
});

describe('dark mode', () => {
  it.each([
    ['system', null, true, true],
    ['system', null, false, false],
    ['system', desktop({ isDark: true }), false, true],
    ['system', desktop({ isDark: false }), true, false],
    ['dark', null, false, true],
    ['light', desktop({ isDark: true }), true, false],
  ])('theme %s, desktop %j, page prefers dark %s: %s', (theme, system, prefers, expected) => {
    expect(isDark(theme, system, prefers)).toBe(expected);
  });
});

describe('theme variables', () => {
  it('derives the dark colours from the desktop, the accent deepened until white text reads on it', () => {
    const vars = themeVariables(true, desktop({ accentColor: '#3584e4', backgroundColor: '#2d2d2d', textColor: '#ffffff' }));
    expect(vars).toMatchObject({
      '--color-accent': '#2675d5',
      '--color-accent-dark': '#0042a2',
      '--color-primary-dark': '#0042a2',
      // as text, lightened until it reads on the page, the surface and its tint
      '--color-accent-text': '#73c2ff',
      '--color-background': '#2d2d2d',
      '--color-surface': '#414141',
      '--color-border': '#606060',
      '--color-text': '#ffffff',
      '--color-text-secondary': '#bfbfbf',
    });
  });

  it('uses the fixed dark colours without a desktop theme, and no accent', () => {
    expect(themeVariables(true, null)).toMatchObject({
      '--color-accent': null,
      '--color-accent-text': null,
      '--color-background': '#2d2d2d',
      '--color-surface': '#383838',
      '--color-border': '#4a4a4a',
      '--color-text': '#e8e8e8',
      '--color-text-secondary': '#aaaaaa',
    });
  });

  it('always uses the fixed light colours', () => {
    expect(themeVariables(false, desktop({ backgroundColor: '#000000', textColor: '#ffffff' }))).toMatchObject({
      '--color-background': '#ffffff',
      '--color-surface': '#f9fafb',
      '--color-text': '#111827',
      '--color-text-secondary': '#5f6672',
      '--color-border': '#e5e7eb',
    });
  });

  it('applies the class and the variables to the root element', async () => {
    installFakeShell({
      get_system_theme: () => desktop({ isDark: true, accentColor: '#e62d42' }),
      get_ui_preferences: () => ({ theme: 'system', fontSettings: { fontFamily: 'serif', fontSize: 'large' } }),
    });
    const store = new UiStore();
    await store.initialize();
    const root = document.documentElement;
    expect(root.classList.contains('dark')).toBe(true);
    expect(root.style.getPropertyValue('--color-accent')).toBe('#e1283d');
    expect(root.style.getPropertyValue('--font-size')).toBe('15px');
    expect(root.style.getPropertyValue('--font-family')).toContain('Georgia');
  });
});

describe("a window's start and the desktop's theme", () => {
  // `stored` is what an earlier window read; the fresh reading is dark with
  // a red accent. `first` is the theme the window starts with, `last` the
  // one it shows once the fresh reading is in.
  const fresh = desktop({ isDark: true, accentColor: '#e62d42' });
  const old = desktop({ isDark: false, accentColor: '#3584e4' });
  const cases = [
    { what: 'the main window always waits for the reading', label: 'main', stored: old, first: fresh, last: fresh },
    { what: 'another window starts with the stored one', label: 'compose', stored: old, first: old, last: fresh },
    { what: 'another window with nothing stored waits', label: 'compose', stored: null, first: fresh, last: fresh },
    { what: 'a stored text that is no theme is ignored', label: 'compose', stored: 'oops', first: fresh, last: fresh },
  ];
  afterEach(() => localStorage.removeItem('systemTheme'));
  it.each(cases)('$what', async ({ label, stored, first, last }) => {
    if (stored) localStorage.setItem('systemTheme', typeof stored === 'string' ? stored : JSON.stringify(stored));
    let answer: (theme: SystemTheme) => void = () => {};
    installFakeShell(
      {
        get_system_theme: () => new Promise<SystemTheme>((resolve) => (answer = resolve)),
        get_ui_preferences: () => ({ theme: 'system' }),
      },
      label,
    );
    const store = new UiStore();
    const started = store.initialize();
    if (first === fresh) {
      // nothing to start with: the start waits for the reading
      await new Promise((r) => setTimeout(r, 0));
      expect(store.initialized).toBe(false);
      answer(fresh);
    }
    await started;
    expect(store.systemTheme).toEqual(first);
    answer(fresh);
    await vi.waitFor(() => expect(store.systemTheme).toEqual(last));
    expect(document.documentElement.classList.contains('dark')).toBe(last.isDark);
    // what this window read is there for the next one
    expect(JSON.parse(localStorage.getItem('systemTheme')!)).toEqual(fresh);
  });
});

describe('taking a stored record', () => {
  it('loads an empty compose window mode as standalone and merges pane sizes', () => {
    const store = new UiStore();
    store.paneSizes = { sidebar: 20, messageList: 40, messageView: 33 };
    store.take({ composeWindowMode: '', paneSizes: { sidebar: 25 } });
    expect(store.composeWindowMode).toBe('standalone');
    expect(store.paneSizes).toEqual({ sidebar: 25, messageList: 40, messageView: 33 });
    expect(store.classicWindowExpanded).toEqual({});
  });
});

describe('saving', () => {
  it('sends only the fields the change touched and tells the other windows', async () => {
    const fake = installFakeShell({
      get_system_theme: () => desktop(),
      get_ui_preferences: () => ({ theme: 'light', locale: 'de', threadMessages: true }),
      update_ui_preferences: () => null,
    });
    const store = new UiStore();
    await store.initialize();
    await store.updatePaneSizes({ messageList: 45 });
    const sent = fake.calls.find((c) => c.command === 'update_ui_preferences')!.args!.changes as Record<string, unknown>;
    expect(sent).not.toHaveProperty('locale');
    expect(sent).not.toHaveProperty('threadMessages');
    expect(sent).toEqual({ paneSizes: { sidebar: 20, messageList: 45 } });
    expect(fake.emitted).toEqual([{ event: 'ui-preferences-changed', payload: 'main' }]);
  });

  it('after a failed first read, reads the stored record before saving one change', async () => {
    let stored: Record<string, unknown> | null = null;
    const fake = installFakeShell({
      get_system_theme: () => desktop(),
      get_ui_preferences: () => {
        if (!stored) throw 'The application is still starting; try again in a moment';
        return stored;
      },
      update_ui_preferences: () => null,
    });
    const store = new UiStore();
    await store.initialize();
    stored = { layoutMode: 'classic', theme: 'dark', paneSizes: { sidebar: 30 } };
    await store.setCompositionMode('html');
    const sent = fake.calls.find((c) => c.command === 'update_ui_preferences')!.args!.changes as Record<string, unknown>;
    expect(sent).toEqual({ compositionMode: 'html' });
    expect(store.theme).toBe('dark');
    expect(store.layoutMode).toBe('classic');
  });

  it('two windows saving at once keep both changes', async () => {
    // The back end lays each change over what it holds.
    let stored: Record<string, unknown> = { theme: 'light', layoutMode: 'modern', paneSizes: { sidebar: 20, messageList: 40 } };
    installFakeShell({
      get_system_theme: () => desktop(),
      get_ui_preferences: () => structuredClone(stored),
      update_ui_preferences: (args) => {
        stored = { ...stored, ...(args!.changes as Record<string, unknown>) };
        return null;
      },
    });
    const main = new UiStore();
    const other = new UiStore();
    await main.initialize();
    await other.initialize();
    // Neither has seen the other's change when it saves its own.
    await Promise.all([main.setTheme('dark'), other.updatePaneSizes({ messageList: 50 })]);
    await other.setLayoutMode('classic');
    expect(stored.theme).toBe('dark');
    expect(stored.layoutMode).toBe('classic');
    expect(stored.paneSizes).toEqual({ sidebar: 20, messageList: 50 });
  });

  it('sends nothing for a change that changes nothing', async () => {
    const fake = installFakeShell({ get_system_theme: () => desktop(), get_ui_preferences: () => ({ theme: 'dark' }), update_ui_preferences: () => null });
    const store = new UiStore();
    await store.initialize();
    await store.setTheme('dark');
    expect(fake.calls.filter((c) => c.command === 'update_ui_preferences')).toEqual([]);
  });

  it('keeps the new value and warns when the save fails', async () => {
    const fake = installFakeShell({ get_system_theme: () => desktop(), get_ui_preferences: () => ({}) });
    const store = new UiStore();
    await store.initialize();
    await store.setTheme('dark');
    expect(store.theme).toBe('dark');
    expect(fake.emitted).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith('Could not save UI preferences to backend', expect.anything());
  });

  it('reloads when another window saved, but not after its own save', async () => {
    let theme = 'light';
    const fake = installFakeShell({
      get_system_theme: () => desktop(),
      get_ui_preferences: () => ({ theme }),
    });
    const store = new UiStore();
    await store.initialize();
    theme = 'dark';
    fake.fire('ui-preferences-changed', 'main');
    await Promise.resolve();
    expect(store.theme).toBe('light');
    fake.fire('ui-preferences-changed', 'settings');
    await vi.waitFor(() => expect(store.theme).toBe('dark'));
  });
});
