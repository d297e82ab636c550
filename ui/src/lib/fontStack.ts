// A font stack as this system draws it. For every size and weight it draws,
// the engine asks the system's font configuration for the families of the
// stack in order until one is there; each family the system lacks costs that
// question for nothing (1-2 ms here), and the program's stacks name up to
// seven such families, which made every new size or weight of the first
// frame cost some 12 ms. Leaving them out draws the same font.
//
// Which families the system lacks is found by drawing each one on a canvas
// in front of two generic families: a family that is there changes the
// width of the text in front of at least one of them. The answer is kept for
// the next start and looked for again once the window has painted.
import { readStored, writeStored } from './storage';

const ABSENT_KEY = 'absentFontFamilies';
const GENERIC = new Set([
  'serif',
  'sans-serif',
  'monospace',
  'cursive',
  'fantasy',
  'system-ui',
  'ui-serif',
  'ui-sans-serif',
  'ui-monospace',
  'ui-rounded',
  'math',
  'emoji',
  'fangsong',
]);
const SAMPLE = 'The quick brown fox jumps over 0123456789 mmmwwwiiilll';

// The entries of a stack as written ("'Segoe UI'", "Roboto", "sans-serif").
function entries(stack: string): string[] {
  return stack
    .split(',')
    .map((entry) => entry.trim())
    .filter((entry) => entry !== '');
}

// A family's name without its quotes, in lower case.
function key(entry: string): string {
  const quoted = /^(['"])(.*)\1$/.exec(entry);
  return (quoted ? quoted[2] : entry).toLowerCase();
}

// `stack` without the families in `absent` (names compared without quotes
// or case); a stack that would be left empty is kept as it is.
export function withoutAbsent(stack: string, absent: ReadonlySet<string>): string {
  const all = entries(stack);
  const lacking = new Set([...absent].map((name) => name.toLowerCase()));
  const kept = all.filter((entry) => !lacking.has(key(entry)));
  return (kept.length > 0 ? kept : all).join(', ');
}

// The families of `stacks` (not the generic ones) that `width`, the width of
// a sample drawn in a CSS font family list, shows the system lacks; null
// when nothing can be measured.
export function findAbsent(stacks: readonly string[], width: (families: string) => number | null): string[] | null {
  const absent: string[] = [];
  const seen = new Set<string>();
  for (const entry of stacks.flatMap(entries)) {
    const name = key(entry);
    if (GENERIC.has(name) || seen.has(name)) continue;
    seen.add(name);
    let fallenBack = true;
    for (const generic of ['serif', 'monospace']) {
      const own = width(`${entry}, ${generic}`);
      const plain = width(generic);
      if (own === null || plain === null) return null;
      if (own !== plain) {
        fallenBack = false;
        break;
      }
    }
    if (fallenBack) absent.push(name);
  }
  return absent;
}

// The width of the sample in a font family list, on a canvas of this page.
export function canvasWidth(): (families: string) => number | null {
  let context: CanvasRenderingContext2D | null = null;
  try {
    context = document.createElement('canvas').getContext('2d');
  } catch {
    context = null;
  }
  return (families) => {
    if (!context) return null;
    context.font = `40px ${families}`;
    return context.measureText(SAMPLE).width;
  };
}

// The families the system lacked when last looked for.
export function storedAbsent(): Set<string> {
  try {
    const value = JSON.parse(readStored(ABSENT_KEY) ?? '[]') as unknown;
    return new Set(Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);
  } catch {
    return new Set();
  }
}

// Looks again which families of `stacks` the system lacks and keeps the
// answer; true when it differs from the one kept before. Without a canvas
// the kept answer stays.
export function refreshAbsent(
  stacks: readonly string[],
  width: (families: string) => number | null = canvasWidth(),
): boolean {
  const before = storedAbsent();
  const now = findAbsent(stacks, width);
  if (now === null) return false;
  writeStored(ABSENT_KEY, JSON.stringify(now));
  return now.length !== before.size || now.some((name) => !before.has(name));
}
