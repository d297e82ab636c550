// Every character the interface writes (icons in labels and menus, the
// catalogs' texts) is drawn by a font the system has: a character no font
// covers shows as an empty box.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const root = path.resolve(__dirname, '../src');

function sourceFiles(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(full);
    return /\.(svelte|ts|json|css)$/.test(entry.name) ? [full] : [];
  });
}

// The union of the character sets of the installed fonts, as fontconfig
// reports them ("20-7e a0-36f …", hexadecimal).
function coveredRanges(): [number, number][] {
  const listing = execFileSync('fc-list', ['--format', '%{charset}\n'], { encoding: 'utf8' });
  const ranges: [number, number][] = [];
  for (const word of listing.split(/\s+/)) {
    const match = /^([0-9a-f]+)(?:-([0-9a-f]+))?$/.exec(word);
    if (match) ranges.push([parseInt(match[1], 16), parseInt(match[2] ?? match[1], 16)]);
  }
  return ranges;
}

// Characters that are not drawn themselves: variation selectors (text or
// emoji presentation), joiners and other format characters.
const notDrawn = /[\uFE00-\uFE0F\p{Cf}]/u;

describe('glyphs', () => {
  it('every non-ASCII character of the interface has a font', () => {
    const ranges = coveredRanges();
    expect(ranges.length).toBeGreaterThan(0);
    const covered = (cp: number) => ranges.some(([lo, hi]) => cp >= lo && cp <= hi);
    const missing = new Map<string, string>();
    for (const file of sourceFiles(root)) {
      for (const ch of fs.readFileSync(file, 'utf8')) {
        const cp = ch.codePointAt(0)!;
        if (cp < 0x80 || notDrawn.test(ch) || covered(cp)) continue;
        const where = path.relative(root, file);
        const key = `U+${cp.toString(16).toUpperCase()} ${ch}`;
        if (!missing.has(key)) missing.set(key, where);
      }
    }
    expect(Object.fromEntries(missing)).toEqual({});
  });
});
