// The message catalogs and the window's language. Every visible text is
// looked up by section and key ("compose.priorityHigh"); the language is
// chosen when the window starts, changes through setLocale, and follows a
// change made in any other window of the program at once.
import en from '../locales/en.json';
import { emit, invoke, errorText, listen, windowLabel } from './bridge';
import { readStored, writeStored } from './storage';

export type Catalog = { [key: string]: string | Catalog };

export const LOCALE_KEY = 'Larkwhistle_locale';
export const FALLBACK_LOCALE = 'en';

export const languageList = [
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'de', name: 'Deutsch' },
  { code: 'pt-BR', name: 'Português (Brasil)' },
  { code: 'it', name: 'Italiano' },
  { code: 'nl', name: 'Nederlands' },
  { code: 'el', name: 'Ελληνικά' },
  { code: 'ja', name: '日本語' },
] as const;

export type LocaleCode = (typeof languageList)[number]['code'];

export function isSupported(code: unknown): code is LocaleCode {
  return typeof code === 'string' && languageList.some((entry) => entry.code === code);
}

// The web view's preferred languages against the list: an exact match
// ignoring case, else the primary subtag ("pt" stands for "pt-BR").
export function negotiate(preferred: readonly (string | null | undefined)[]): LocaleCode {
  for (const raw of preferred) {
    const wanted = typeof raw === 'string' ? raw.trim() : '';
    if (!wanted) continue;
    const exact = languageList.find((entry) => entry.code.toLowerCase() === wanted.toLowerCase());
    if (exact) return exact.code;
    const primary = wanted.split('-')[0].toLowerCase();
    if (primary === 'pt') return 'pt-BR';
    if (isSupported(primary)) return primary;
  }
  return FALLBACK_LOCALE;
}

function browserLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  const list = Array.isArray(navigator.languages) ? [...navigator.languages] : [];
  if (navigator.language) list.push(navigator.language);
  return list;
}

// The language a window starts in: the stored choice when it is one of the
// list, else the web view's languages, else English.
export function initialLocale(stored = readStored(LOCALE_KEY), preferred = browserLanguages()): LocaleCode {
  if (isSupported(stored)) return stored;
  return negotiate(preferred);
}

const loaders = import.meta.glob<Catalog>(['../locales/*.json', '!../locales/en.json'], { import: 'default' });

const catalogs: Record<string, Catalog> = $state({ en: en as Catalog });
const current = $state({ locale: FALLBACK_LOCALE as LocaleCode });

export async function loadCatalog(code: LocaleCode): Promise<void> {
  if (catalogs[code]) return;
  const load = loaders[`../locales/${code}.json`];
  if (!load) return;
  try {
    catalogs[code] = await load();
  } catch (err) {
    console.warn(`Could not load the ${code} catalog:`, errorText(err));
  }
}

function find(catalog: Catalog | undefined, key: string): string | undefined {
  let node: string | Catalog | undefined = catalog;
  for (const part of key.split('.')) {
    if (node === undefined || typeof node === 'string') return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

export function fill(text: string, values?: Record<string, unknown>): string {
  return text.replace(/\{'([^']*)'\}|\{(\w+)\}/g, (whole, literal: string | undefined, name: string | undefined) => {
    if (literal !== undefined) return literal;
    if (name !== undefined && values && Object.prototype.hasOwnProperty.call(values, name)) return String(values[name]);
    return whole;
  });
}

export function translate(
  locale: string,
  key: string,
  values: Record<string, unknown> | undefined,
  source: Record<string, Catalog>,
): string {
  const own = find(source[locale], key);
  if (own !== undefined) return fill(own, values);
  const english = find(source[FALLBACK_LOCALE], key);
  if (english !== undefined) {
    if (locale !== FALLBACK_LOCALE) console.warn(`No ${locale} text for ${key}; showing English`);
    return fill(english, values);
  }
  console.warn(`No text for ${key}`);
  return key;
}

// The text of `key` in the window's language, placeholders filled by name.
export function t(key: string, values?: Record<string, unknown>): string {
  return translate(current.locale, key, values, catalogs);
}

// Whether the catalogs have a text for `key` (English has every one).
export function hasText(key: string): boolean {
  return find(catalogs[FALLBACK_LOCALE], key) !== undefined;
}

export function locale(): LocaleCode {
  return current.locale;
}

const KEY_NAMES: Record<string, string> = { Ctrl: 'common.keyCtrl', Shift: 'common.keyShift', Del: 'common.keyDel' };

// A shortcut such as "Ctrl+Shift+R" as the window's language writes it
// ("Strg+Umschalt+R" in German); letters and other keys stay as they are.
export function shortcutText(shortcut: string): string {
  return shortcut
    .split('+')
    .map((part) => (KEY_NAMES[part] ? t(KEY_NAMES[part]) : part))
    .join('+');
}

// The event a window sends after it changed the language, with the code and
// its own label; the other windows switch without storing or sending it again.
export const LOCALE_CHANGED = 'locale-changed';

interface LocaleChange {
  locale?: unknown;
  from?: unknown;
}

// The window's texts, the page's language attribute (hyphenation, fonts for
// Japanese and Greek, the screen reader's voice) and every date follow.
function apply(code: LocaleCode): void {
  current.locale = code;
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

let following = false;
// The language asked for last: a catalog that loads after a later choice was
// made must not undo it.
let wanted: LocaleCode | null = null;

async function switchTo(code: LocaleCode): Promise<boolean> {
  wanted = code;
  await loadCatalog(code);
  if (wanted !== code) return false;
  apply(code);
  return true;
}

// Takes the language another window chose, as soon as it says so.
export function followOtherWindows(): void {
  if (following) return;
  following = true;
  listen<LocaleChange>(LOCALE_CHANGED, (event) => {
    const change = event.payload;
    if (!change || change.from === windowLabel() || !isSupported(change.locale)) return;
    void switchTo(change.locale);
  }).catch((err) => {
    following = false;
    console.warn('Could not follow language changes of other windows:', errorText(err));
  });
}

// Chooses the starting language and loads its catalog; before the first paint.
export async function startLocale(): Promise<void> {
  const code = initialLocale();
  await loadCatalog(code);
  apply(code);
  followOtherWindows();
}

async function handOver(code: LocaleCode): Promise<void> {
  try {
    await invoke('update_ui_preferences', { changes: { locale: code } });
    await invoke('set_menu_locale', { locale: code });
  } catch (err) {
    console.error('Could not save the language for the menubar:', errorText(err));
  }
}

// Makes `code` the window's language, keeps it for the windows opened later,
// tells the open windows and hands it to the back end for the native menus.
export async function setLocale(code: LocaleCode): Promise<void> {
  if (!(await switchTo(code))) return;
  writeStored(LOCALE_KEY, code);
  emit(LOCALE_CHANGED, { locale: code, from: windowLabel() } satisfies LocaleChange).catch(() => {});
  await handOver(code);
}

// On a window's first start (nothing stored yet), takes the language the
// back end keeps.
// Takes the language kept for new windows when this window shows another:
// a window started long before it is shown may have missed the change.
export async function followStoredLocale(): Promise<void> {
  const code = initialLocale();
  if (code !== current.locale) await switchTo(code);
}

export async function adoptStoredLocale(): Promise<void> {
  const stored = readStored(LOCALE_KEY);
  if (stored !== null && stored !== '') return;
  try {
    const preferences = await invoke('get_ui_preferences');
    const wanted = preferences?.locale;
    if (isSupported(wanted) && wanted !== current.locale) await setLocale(wanted);
  } catch (err) {
    console.error('Could not read the stored language:', errorText(err));
  }
}
