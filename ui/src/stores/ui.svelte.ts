// The interface preferences the back end keeps in config.toml: every window
// loads them at start, applies theme and fonts to its page, saves each
// change and tells the other windows, which reload.
import { emit, errorText, invoke, listen, UI_PREFERENCES_CHANGED, windowLabel } from '../lib/bridge';
import { darken, lighten, mix, readableOn } from '../lib/color';
import { refreshAbsent, storedAbsent, withoutAbsent } from '../lib/fontStack';
import { readStored, writeStored } from '../lib/storage';
import type { ClassicMailboxWindow, FontSettings, SystemTheme, UiPreferences, WindowPosition } from '../generated/ipc';

export type { ClassicMailboxWindow, FontSettings, SystemTheme, UiPreferences, WindowPosition } from '../generated/ipc';

// White text reads on it (5.2:1), as on every accent the theme derives.
export const DEFAULT_ACCENT = '#2563eb';

export const FONT_FAMILIES: Record<string, string> = {
  system: "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, Cantarell, sans-serif",
  'sans-serif': "'Inter', 'Helvetica Neue', Arial, sans-serif",
  serif: "'Georgia', 'Times New Roman', Times, serif",
  monospace: "'JetBrains Mono', 'Fira Code', 'Consolas', 'Monaco', monospace",
};
export const FONT_SIZES: Record<string, string> = { small: '12px', medium: '13px', large: '15px' };

// The thirteen fields this store owns; `locale` and `threadMessages` belong
// to the language choice and the threading store.
const OWNED = [
  'layoutMode',
  'theme',
  'compositionMode',
  'composeWindowMode',
  'composeWindowSize',
  'sidebarCollapsed',
  'previewPaneVisible',
  'classicWindowPositions',
  'classicWindowExpandedHeights',
  'classicWindowExpanded',
  'classicOpenMailboxes',
  'paneSizes',
  'fontSettings',
] as const;
type Owned = (typeof OWNED)[number];

export function isDark(theme: string, system: SystemTheme | null, prefersDark: boolean): boolean {
  if (theme === 'dark') return true;
  if (theme === 'light') return false;
  return system ? system.isDark : prefersDark;
}

const LIGHT = {
  '--color-background': '#ffffff',
  '--color-surface': '#f9fafb',
  '--color-text': '#111827',
  '--color-text-secondary': '#5f6672',
  '--color-border': '#e5e7eb',
};

// The theme variables and the `dark` class for an element. The desktop's
// colours are taken as they come, except where text would not read (WCAG
// AA, 4.5:1): the accent is deepened until white text reads on it, its
// text form is moved until it reads on the page, on the surface and on its
// own tint, and the muted text until it reads on the page and the surface.
export function themeVariables(dark: boolean, system: SystemTheme | null): Record<string, string | null> {
  const vars: Record<string, string | null> = {};
  if (dark) {
    const background = system?.backgroundColor ?? null;
    vars['--color-background'] = background ?? '#2d2d2d';
    vars['--color-surface'] = background ? lighten(background, 8) : '#383838';
    vars['--color-border'] = background ? lighten(background, 20) : '#4a4a4a';
    const text = system?.textColor ?? null;
    vars['--color-text'] = text ?? '#e8e8e8';
    vars['--color-text-secondary'] = text
      ? readableOn(darken(text, 25), [vars['--color-background'], vars['--color-surface']])
      : '#aaaaaa';
  } else {
    Object.assign(vars, LIGHT);
  }
  const accent = system?.accentColor ? readableOn(system.accentColor, ['#ffffff']) : null;
  vars['--color-accent'] = accent;
  vars['--color-primary'] = accent;
  vars['--color-accent-dark'] = accent ? darken(accent, 20) : null;
  vars['--color-primary-dark'] = accent ? darken(accent, 20) : null;
  const page = [vars['--color-background']!, vars['--color-surface']!];
  vars['--color-accent-text'] = accent ? readableOn(accent, [...page, ...page.map((p) => mix(accent, p, 0.2))]) : null;
  return vars;
}

function prefersDarkScheme(): boolean {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return false;
  }
}

// The desktop's theme as last read by any window.
const SYSTEM_THEME_KEY = 'systemTheme';

function storedSystemTheme(): SystemTheme | null {
  const text = readStored(SYSTEM_THEME_KEY);
  if (!text) return null;
  try {
    const value = JSON.parse(text) as unknown;
    return value && typeof value === 'object' ? (value as SystemTheme) : null;
  } catch {
    return null;
  }
}

export class UiStore {
  layoutMode = $state('modern');
  theme = $state('system');
  compositionMode = $state('markdown');
  composeWindowMode = $state('standalone');
  composeWindowSize = $state({ width: 700, height: 600 });
  sidebarCollapsed = $state(false);
  previewPaneVisible = $state(true);
  classicWindowPositions: Record<string, WindowPosition> = $state({});
  classicWindowExpandedHeights: Record<string, number> = $state({});
  classicWindowExpanded: Record<string, boolean> = $state({});
  paneSizes: Record<string, number> = $state({ sidebar: 20, messageList: 40 });
  classicOpenMailboxes: ClassicMailboxWindow[] = $state([]);
  fontSettings: FontSettings = $state({ fontFamily: 'system', fontSize: 'medium' });
  initialized = $state(false);
  systemTheme: SystemTheme | null = $state(null);
  // Whether this window's state came from the back end. Until it does, a
  // save must not lay this window's defaults over what is stored.
  #loaded = false;
  #reloading: Promise<void> | null = null;

  isDarkMode = $derived(isDark(this.theme, this.systemTheme, prefersDarkScheme()));
  accentColor = $derived(this.systemTheme?.accentColor ?? DEFAULT_ACCENT);
  fontFamilyCSS = $derived(FONT_FAMILIES[this.fontSettings.fontFamily] ?? FONT_FAMILIES.system);
  fontSizeCSS = $derived(FONT_SIZES[this.fontSettings.fontSize] ?? FONT_SIZES.medium);

  async initialize(): Promise<void> {
    if (this.initialized) return;
    // Both questions at once: the desktop's theme takes a few programs to read.
    // A window opened after the main one read the theme starts with that
    // and takes the fresh answer when it comes, instead of waiting for it.
    const detected = invoke('get_system_theme');
    const known = windowLabel() === 'main' ? null : storedSystemTheme();
    const [theme, stored] = await Promise.allSettled([
      known ? Promise.resolve(known) : detected,
      invoke('get_ui_preferences'),
    ]);
    if (theme.status === 'fulfilled') {
      this.systemTheme = theme.value;
      if (!known) {
        console.info('System theme detected:', this.systemTheme);
        writeStored(SYSTEM_THEME_KEY, JSON.stringify(theme.value));
      }
    } else {
      console.warn('System theme detection failed:', errorText(theme.reason));
    }
    if (known)
      detected.then(
        (fresh) => {
          writeStored(SYSTEM_THEME_KEY, JSON.stringify(fresh));
          if (JSON.stringify(fresh) === JSON.stringify(this.systemTheme)) return;
          console.info('System theme detected:', fresh);
          this.systemTheme = fresh;
          this.applyAllStyles();
        },
        (err) => console.warn('System theme detection failed:', errorText(err)),
      );
    if (stored.status === 'fulfilled') {
      this.take(stored.value);
      this.#loaded = true;
    } else {
      console.warn('Could not load UI preferences from backend, using defaults', errorText(stored.reason));
    }
    this.applyAllStyles();
    // The label is read at each notice: a window made ahead of time is
    // given its own when it is taken.
    listen<string | null>(UI_PREFERENCES_CHANGED, (event) => {
      if (event.payload === windowLabel()) return;
      void this.reload();
    }).catch(() => {});
    this.initialized = true;
  }

  async reload(): Promise<void> {
    try {
      this.take(await invoke('get_ui_preferences'));
      this.#loaded = true;
      this.applyAllStyles();
    } catch {
      // keep what this window has
    }
  }

  take(record: Partial<UiPreferences>): void {
    if (!record || typeof record !== 'object') return;
    if (record.layoutMode !== undefined) this.layoutMode = record.layoutMode;
    if (record.theme !== undefined) this.theme = record.theme;
    if (record.compositionMode !== undefined) this.compositionMode = record.compositionMode;
    this.composeWindowMode = record.composeWindowMode || 'standalone';
    if (record.composeWindowSize) this.composeWindowSize = record.composeWindowSize;
    if (record.sidebarCollapsed !== undefined) this.sidebarCollapsed = record.sidebarCollapsed;
    if (record.previewPaneVisible !== undefined) this.previewPaneVisible = record.previewPaneVisible;
    this.classicWindowPositions = record.classicWindowPositions ?? {};
    this.classicWindowExpandedHeights = record.classicWindowExpandedHeights ?? {};
    this.classicWindowExpanded = record.classicWindowExpanded ?? {};
    if (record.classicOpenMailboxes) this.classicOpenMailboxes = record.classicOpenMailboxes;
    if (record.paneSizes) this.paneSizes = { ...this.paneSizes, ...record.paneSizes };
    if (record.fontSettings) this.fontSettings = record.fontSettings;
  }

  // The fields this store owns, as the back end's record names them.
  owned(): Pick<UiPreferences, Owned> {
    return $state.snapshot({
      layoutMode: this.layoutMode,
      theme: this.theme,
      compositionMode: this.compositionMode,
      composeWindowMode: this.composeWindowMode,
      composeWindowSize: this.composeWindowSize,
      sidebarCollapsed: this.sidebarCollapsed,
      previewPaneVisible: this.previewPaneVisible,
      classicWindowPositions: this.classicWindowPositions,
      classicWindowExpandedHeights: this.classicWindowExpandedHeights,
      classicWindowExpanded: this.classicWindowExpanded,
      classicOpenMailboxes: this.classicOpenMailboxes,
      paneSizes: this.paneSizes,
      fontSettings: this.fontSettings,
    }) as Pick<UiPreferences, Owned>;
  }

  // Saves after a setter: only the fields the change touched go to the back
  // end, which lays them over what it holds under its configuration lock, so
  // windows saving at once never revert each other's fields. A window that
  // could not read the stored preferences at start reads them first.
  async save(change: () => void, fields?: readonly Owned[]): Promise<void> {
    try {
      let changed = fields;
      if (!this.#loaded) {
        this.take(await invoke('get_ui_preferences'));
        this.#loaded = true;
        changed = [...new Set([...(fields ?? []), ...this.#apply(change)])];
        this.applyAllStyles();
      }
      const all = this.owned();
      const changes = changed ? Object.fromEntries(changed.map((key) => [key, all[key]])) : all;
      if (Object.keys(changes).length === 0) return;
      await invoke('update_ui_preferences', { changes });
    } catch (err) {
      console.warn('Could not save UI preferences to backend', errorText(err));
      return;
    }
    emit(UI_PREFERENCES_CHANGED, windowLabel()).catch(() => {});
  }

  // Runs a change and names the owned fields it altered.
  #apply(change: () => void): Owned[] {
    const before = this.owned();
    change();
    const after = this.owned();
    return (Object.keys(after) as Owned[]).filter((key) => JSON.stringify(after[key]) !== JSON.stringify(before[key]));
  }

  #set(change: () => void, apply = false): Promise<void> {
    const fields = this.#apply(change);
    if (apply) this.applyAllStyles();
    return this.save(change, fields);
  }

  setLayoutMode(mode: string) {
    return this.#set(() => (this.layoutMode = mode));
  }
  setTheme(theme: string) {
    return this.#set(() => (this.theme = theme), true);
  }
  setCompositionMode(mode: string) {
    return this.#set(() => (this.compositionMode = mode));
  }
  setComposeWindowMode(mode: string) {
    return this.#set(() => (this.composeWindowMode = mode));
  }
  setFontSettings(settings: Partial<FontSettings>) {
    return this.#set(() => (this.fontSettings = { ...this.fontSettings, ...settings }), true);
  }
  toggleSidebar() {
    const next = !this.sidebarCollapsed;
    return this.#set(() => (this.sidebarCollapsed = next));
  }
  togglePreviewPane() {
    const next = !this.previewPaneVisible;
    return this.#set(() => (this.previewPaneVisible = next));
  }
  updateClassicWindowPosition(key: string, position: WindowPosition) {
    return this.#set(() => (this.classicWindowPositions = { ...this.classicWindowPositions, [key]: position }));
  }
  updatePaneSizes(sizes: Record<string, number>) {
    return this.#set(() => (this.paneSizes = { ...this.paneSizes, ...sizes }));
  }
  toggleClassicWindowExpanded(key: string, expanded: boolean, height?: number) {
    return this.#set(() => {
      this.classicWindowExpanded = { ...this.classicWindowExpanded, [key]: expanded };
      if (height !== undefined)
        this.classicWindowExpandedHeights = { ...this.classicWindowExpandedHeights, [key]: height };
    });
  }
  isClassicWindowExpanded(key: string): boolean {
    return this.classicWindowExpanded[key] ?? false;
  }
  getClassicWindowExpandedHeight(key: string): number | undefined {
    return this.classicWindowExpandedHeights[key];
  }
  setClassicOpenMailboxes(list: ClassicMailboxWindow[]) {
    void this.#set(() => (this.classicOpenMailboxes = list));
  }
  updateClassicMailboxWindow(id: string, part: Partial<ClassicMailboxWindow>) {
    if (!this.classicOpenMailboxes.some((entry) => entry.id === id)) return Promise.resolve();
    return this.#set(
      () =>
        (this.classicOpenMailboxes = this.classicOpenMailboxes.map((entry) =>
          entry.id === id ? { ...entry, ...part } : entry,
        )),
    );
  }

  applyAllStyles(element: HTMLElement = document.documentElement): void {
    const dark = this.isDarkMode;
    element.classList.toggle('dark', dark);
    const vars = themeVariables(dark, this.systemTheme);
    if (vars['--color-accent']) console.info('Applying accent color:', vars['--color-accent'], vars['--color-accent-dark']);
    else console.info('No accent color to apply, using CSS defaults');
    for (const [name, value] of Object.entries(vars)) {
      if (value === null) element.style.removeProperty(name);
      else element.style.setProperty(name, value);
    }
    // The same font, without asking for families this system lacks.
    element.style.setProperty('--font-family', withoutAbsent(this.fontFamilyCSS, storedAbsent()));
    element.style.setProperty('--font-size', this.fontSizeCSS);
  }

  // Looks again which families of the chosen stack the system lacks (a font
  // may have come or gone since the last start) and draws with the answer
  // when it changed. The main window does it once it has painted.
  refreshFontStack(element: HTMLElement = document.documentElement): void {
    if (refreshAbsent([this.fontFamilyCSS])) this.applyAllStyles(element);
  }
}

export const ui = new UiStore();
