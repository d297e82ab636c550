import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { findAbsent, refreshAbsent, storedAbsent, withoutAbsent } from '../src/lib/fontStack';
import { FONT_FAMILIES, UiStore } from '../src/stores/ui.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

// A system with these families (at these widths of the sample, or widths of
// their own): a list is drawn in the first of them it names, else in serif.
function system(installed: string[], same: Record<string, number> = {}): (families: string) => number | null {
  const widths: Record<string, number> = { serif: 600, monospace: 700, 'sans-serif': 650 };
  installed.forEach((family, i) => (widths[family.toLowerCase()] = same[family] ?? 500 + i));
  return (families) => {
    for (const entry of families.split(',')) {
      const name = entry.trim().replace(/^(['"])(.*)\1$/, '$2').toLowerCase();
      if (name in widths) return widths[name];
    }
    return widths.serif;
  };
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  removeFakeShell();
  localStorage.clear();
});

describe('font stacks without the families the system lacks', () => {
  it.each([
    ['every named family missing leaves the generic one', FONT_FAMILIES.system, ['-apple-system', 'blinkmacsystemfont', 'segoe ui', 'roboto', 'oxygen', 'ubuntu', 'cantarell'], 'sans-serif'],
    ['a family that is there keeps its place', FONT_FAMILIES.system, ['-apple-system', 'blinkmacsystemfont', 'segoe ui', 'roboto', 'oxygen'], 'Ubuntu, Cantarell, sans-serif'],
    ['quotes and case do not matter', "'Inter', 'Helvetica Neue', Arial, sans-serif", ['inter', 'HELVETICA NEUE'], 'Arial, sans-serif'],
    ['nothing known missing changes nothing', FONT_FAMILIES.serif, [], "'Georgia', 'Times New Roman', Times, serif"],
    ['a stack is never left empty', "'Only One'", ['only one'], "'Only One'"],
  ])('%s', (_what, stack, absent, drawn) => {
    expect(withoutAbsent(stack, new Set(absent))).toBe(drawn);
  });

  it.each<[string, string[], Record<string, number>, string[]]>([
    ['a system with none of them', [], {}, ['-apple-system', 'blinkmacsystemfont', 'segoe ui', 'roboto', 'oxygen', 'ubuntu', 'cantarell']],
    ['a system with two of them', ['Ubuntu', 'Cantarell'], {}, ['-apple-system', 'blinkmacsystemfont', 'segoe ui', 'roboto', 'oxygen']],
    // as wide as serif in front of serif, not as monospace in front of monospace
    ['a system whose Roboto is as wide as its serif', ['Roboto'], { Roboto: 600 }, ['-apple-system', 'blinkmacsystemfont', 'segoe ui', 'oxygen', 'ubuntu', 'cantarell']],
  ])('finds what %s lacks', (_what, installed, same, absent) => {
    expect(findAbsent([FONT_FAMILIES.system], system(installed, same))).toEqual(absent);
  });

  it('keeps what it found, keeps the old answer when it cannot measure, and says when the answer changed', () => {
    expect(refreshAbsent([FONT_FAMILIES.system], system([]))).toBe(true);
    expect(storedAbsent().has('cantarell')).toBe(true);
    expect(refreshAbsent([FONT_FAMILIES.system], system([]))).toBe(false);
    expect(refreshAbsent([FONT_FAMILIES.system], () => null)).toBe(false);
    expect(storedAbsent().has('cantarell')).toBe(true);
    // Cantarell was installed since
    expect(refreshAbsent([FONT_FAMILIES.system], system(['Cantarell']))).toBe(true);
    expect(storedAbsent().has('cantarell')).toBe(false);
  });

  it('the page is drawn with the stack less what the last start found missing', async () => {
    localStorage.setItem('absentFontFamilies', JSON.stringify(['-apple-system', 'blinkmacsystemfont', 'segoe ui', 'roboto', 'oxygen', 'ubuntu']));
    installFakeShell({
      get_system_theme: () => ({ isDark: false, accentColor: null, backgroundColor: null, textColor: null, desktopEnvironment: 'GNOME' }),
      get_ui_preferences: () => ({ fontSettings: { fontFamily: 'system', fontSize: 'medium' } }),
    });
    const store = new UiStore();
    await store.initialize();
    const root = document.documentElement;
    expect(store.fontFamilyCSS).toBe(FONT_FAMILIES.system);
    expect(root.style.getPropertyValue('--font-family')).toBe('Cantarell, sans-serif');
  });
});
