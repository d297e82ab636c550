// Shades of a "#rrggbb" colour, as the theme derives them from the desktop's.

function shift(hex: string, percent: number, sign: 1 | -1): string {
  const match = /^#([0-9a-fA-F]{6})$/.exec(hex.trim());
  if (!match) return hex;
  const amount = Math.round(2.55 * percent);
  const value = parseInt(match[1], 16);
  const channels = [(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff];
  return (
    '#' +
    channels
      .map((channel) => Math.min(255, Math.max(0, channel + sign * amount)).toString(16).padStart(2, '0'))
      .join('')
  );
}

export function darken(hex: string, percent: number): string {
  return shift(hex, percent, -1);
}

export function lighten(hex: string, percent: number): string {
  return shift(hex, percent, 1);
}

function rgb(hex: string): [number, number, number] | null {
  const match = /^#([0-9a-fA-F]{6})$/.exec(hex.trim());
  if (!match) return null;
  const value = parseInt(match[1], 16);
  return [(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff];
}

// Relative luminance as WCAG defines it, of red, green and blue 0 to 255.
export function relativeLuminance([r, g, b]: readonly number[]): number {
  const channel = (v: number) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

export function contrastRatio(a: readonly number[], b: readonly number[]): number {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// The same of two "#rrggbb" colours; NaN for a form it cannot read.
export function hexContrast(a: string, b: string): number {
  const ca = rgb(a);
  const cb = rgb(b);
  return ca && cb ? contrastRatio(ca, cb) : Number.NaN;
}

// `share` of `hex` laid over `under`, as a tint of it on a page.
export function mix(hex: string, under: string, share: number): string {
  const top = rgb(hex);
  const bottom = rgb(under);
  if (!top || !bottom) return hex;
  return '#' + top.map((c, i) => Math.round(c * share + bottom[i] * (1 - share)).toString(16).padStart(2, '0')).join('');
}

// The colour darkened (on light backgrounds) or lightened (on dark ones)
// in small steps until text in it reads on every background given with at
// least `minimum` contrast; WCAG AA asks 4.5 of normal text. A colour that
// already reads, or a form this cannot read, is given back as it is.
export function readableOn(hex: string, backgrounds: readonly string[], minimum = 4.5): string {
  const under = backgrounds.map(rgb);
  if (!rgb(hex) || under.length === 0 || under.some((c) => c === null)) return hex;
  const lightPage = (under as number[][]).every((c) => relativeLuminance(c) > 0.179);
  const reads = (candidate: string) => backgrounds.every((b) => hexContrast(candidate, b) >= minimum);
  for (let percent = 0; percent <= 100; percent += 2) {
    const candidate = lightPage ? darken(hex, percent) : lighten(hex, percent);
    if (reads(candidate)) return candidate;
  }
  return lightPage ? '#000000' : '#ffffff';
}
