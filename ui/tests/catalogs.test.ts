// Lint of the nine message catalogs (src/locales/<code>.json). The back end
// builds the same files in for its native menus, so a fault here shows in
// both halves of the program.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..');
const srcDir = join(uiDir, 'src');
const localesDir = join(srcDir, 'locales');

const CODES = ['en', 'es', 'fr', 'de', 'pt-BR', 'it', 'nl', 'el', 'ja'];

// The sections in catalog order, with the number of texts each holds.
const SECTIONS: [string, number][] = [
  ['common', 31],
  ['update', 7],
  ['welcome', 31],
  ['duruRiriz', 9],
  ['messageSource', 7],
  ['language', 1],
  ['toolbar', 14],
  ['sidebar', 11],
  ['messageList', 62],
  ['contextMenu', 19],
  ['messageView', 53],
  ['settings', 98],
  ['accounts', 78],
  ['wizard', 63],
  ['connectionErrors', 13],
  ['errors', 16],
  ['compose', 121],
  ['menu', 66],
  ['contacts', 68],
  ['labels', 10],
  ['signatures', 17],
  ['stationery', 25],
  ['statistics', 14],
  ['linkHistory', 16],
  ['outbox', 26],
  ['filters', 98],
  ['search', 57],
  ['pgp', 68],
  ['classic', 19],
  ['dialogs', 102],
  ['security', 23],
  ['status', 13],
  ['mailboxMenu', 4],
  ['scheduled', 3],
  ['license', 8],
  ['notifications', 7],
  ['print', 5],
  ['disabledReasons', 15],
];
// Texts of all sections together.
const TOTAL = SECTIONS.reduce((sum, [, count]) => sum + count, 0);

// Named placeholders a caller may fill in; anything else in braces is a fault.
const PLACEHOLDERS = new Set([
  'version', 'error', 'count', 'time', 'what', 'name', 'path', 'host', 'provider', 'id',
  'accounts', 'ids', 'date', 'from', 'to', 'shown', 'total', 'reason', 'port', 'tlsPort', 'target', 'protocol',
  'seconds', 'text', 'sent', 'failed', 'moved', 'subject', 'detail', 'ciphers', 'status',
]);

// The about dialog's licence line and the licence notice's second heading are
// left empty on purpose: the licence itself is shown right below them.
const MAY_BE_EMPTY = new Set(['dialogs.aboutLicense', 'license.free']);

type Catalog = { [key: string]: string | Catalog };

function load(code: string): Catalog {
  return JSON.parse(readFileSync(join(localesDir, `${code}.json`), 'utf8')) as Catalog;
}

// Every text of a section as [dotted key, value], nested keys joined by ".".
function flatten(node: Catalog, prefix: string, out: [string, unknown][] = []): [string, unknown][] {
  for (const [key, value] of Object.entries(node)) {
    const full = `${prefix}.${key}`;
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) flatten(value as Catalog, full, out);
    else out.push([full, value]);
  }
  return out;
}

function texts(catalog: Catalog): Map<string, unknown> {
  const all = new Map<string, unknown>();
  for (const [section, body] of Object.entries(catalog)) {
    if (body !== null && typeof body === 'object') for (const [key, value] of flatten(body as Catalog, section)) all.set(key, value);
    else all.set(section, body);
  }
  return all;
}

// The brace groups of a text, in order: "{name}" gives "name", "{'@'}" gives "'@'".
function braces(text: string): string[] {
  return [...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]);
}

// What is wrong with the syntax of one text, or nothing.
function syntaxFaults(text: string): string[] {
  const faults: string[] = [];
  for (const inner of braces(text)) {
    if (inner !== "'@'" && !PLACEHOLDERS.has(inner)) faults.push(`unknown brace group {${inner}}`);
  }
  const rest = text.replace(/\{([^{}]*)\}/g, '');
  if (/[{}]/.test(rest)) faults.push('unbalanced brace');
  if (rest.includes('@')) faults.push("bare at-sign (write {'@'})");
  if (rest.includes('|')) faults.push('a "|" would split the text into plural forms');
  return faults;
}

function placeholderSet(text: string): string[] {
  return braces(text).filter((inner) => inner !== "'@'").sort();
}

function atSigns(text: string): number {
  return braces(text).filter((inner) => inner === "'@'").length;
}

const english = load('en');
const englishTexts = texts(english);

describe('message catalogs', () => {
  it('has exactly the nine catalogs of the language list', () => {
    const files = readdirSync(localesDir).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
    expect(files.sort()).toEqual([...CODES].sort());
  });

  it(`gives English the ${SECTIONS.length} sections in order with all ${TOTAL} texts`, () => {
    expect(Object.keys(english)).toEqual(SECTIONS.map(([name]) => name));
    for (const [name, count] of SECTIONS) {
      expect(flatten(english[name] as Catalog, name).length, name).toBe(count);
    }
    expect(englishTexts.size).toBe(TOTAL);
  });

  describe.each(CODES)('%s', (code) => {
    const catalog = load(code);
    const own = texts(catalog);

    it('has the same sections in the same order', () => {
      expect(Object.keys(catalog)).toEqual(Object.keys(english));
    });

    it('has the same keys, every text a string', () => {
      const missing = [...englishTexts.keys()].filter((k) => !own.has(k));
      const extra = [...own.keys()].filter((k) => !englishTexts.has(k));
      expect(missing, 'missing keys').toEqual([]);
      expect(extra, 'keys English does not have').toEqual([]);
      const notText = [...own].filter(([, v]) => typeof v !== 'string').map(([k]) => k);
      expect(notText, 'values that are not text').toEqual([]);
    });

    it('keeps the menu keys in the order the native menus read them', () => {
      expect(Object.keys(catalog.menu as Catalog)).toEqual(Object.keys(english.menu as Catalog));
    });

    it('leaves no text empty', () => {
      const empty = [...own].filter(([k, v]) => typeof v === 'string' && v.trim() === '' && !MAY_BE_EMPTY.has(k)).map(([k]) => k);
      expect(empty).toEqual([]);
    });

    it('writes placeholders and at-signs as English does', () => {
      const faults: string[] = [];
      for (const [key, value] of own) {
        if (typeof value !== 'string') continue;
        for (const fault of syntaxFaults(value)) faults.push(`${key}: ${fault}`);
        const source = englishTexts.get(key);
        if (typeof source !== 'string') continue;
        if (placeholderSet(value).join() !== placeholderSet(source).join()) {
          faults.push(`${key}: placeholders ${placeholderSet(value).join() || 'none'}, English has ${placeholderSet(source).join() || 'none'}`);
        }
        if (atSigns(value) !== atSigns(source)) faults.push(`${key}: {'@'} used ${atSigns(value)} times, English ${atSigns(source)}`);
      }
      expect(faults).toEqual([]);
    });
  });

  it('has every key the front end asks for', () => {
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir)) {
        const path = join(dir, entry);
        if (statSync(path).isDirectory()) {
          if (entry !== 'locales') walk(path);
        } else if (/\.(ts|js|svelte)$/.test(entry)) files.push(path);
      }
    };
    walk(srcDir);
    // t('section.key') and t('section.key', {...}); keys built at run time are not seen here.
    const call = /(?<![\w$.])t\(\s*(['"`])([A-Za-z][\w]*(?:\.[\w]+)+)\1\s*[,)]/g;
    const unknown: string[] = [];
    for (const file of files) {
      const source = readFileSync(file, 'utf8');
      for (const m of source.matchAll(call)) {
        if (!englishTexts.has(m[2])) unknown.push(`${relative(uiDir, file)}: ${m[2]}`);
      }
    }
    expect(unknown).toEqual([]);
  });

  it('finds the problems it is meant to find', () => {
    expect(syntaxFaults("you{'@'}example.com")).toEqual([]);
    expect(syntaxFaults('Could not send: {error}')).toEqual([]);
    expect(syntaxFaults('you@example.com')).toHaveLength(1);
    expect(syntaxFaults('Hello {nmae}')).toHaveLength(1);
    expect(syntaxFaults('Hello {name')).toHaveLength(1);
    expect(syntaxFaults('one | many')).toHaveLength(1);
    expect(placeholderSet('{to} and {from}')).toEqual(['from', 'to']);
  });

  // Buttons side by side in one toolbar never share a name.
  it.each(CODES)('%s names Get Messages and the classic Inbox button apart', (code) => {
    const all = texts(load(code));
    expect(all.get('toolbar.getMessages')).not.toBe(all.get('classic.inbox'));
  });

  it('German calls junk mail Spam, as German mail programs do', () => {
    const de = texts(load('de'));
    expect(['accounts.folderRole.junk', 'contextMenu.markJunk', 'contextMenu.notJunk'].map((key) => de.get(key))).toEqual([
      'Spam',
      'Als Spam markieren',
      'Kein Spam',
    ]);
    expect([...de.values()].filter((text) => String(text).includes('Werbung'))).toEqual([]);
  });
});
