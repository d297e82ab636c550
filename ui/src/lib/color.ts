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

// Relative luminance as WCAG defines it; null for a form it cannot read.
export function luminance(hex: string): number | null {
  const channels = rgb(hex);
  if (!channels) return null;
  const [r, g, b] = channels.map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  if (la === null || lb === null) return Number.NaN;
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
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
  const under = backgrounds.map(luminance);
  if (!rgb(hex) || under.length === 0 || under.some((l) => l === null)) return hex;
  const lightPage = (under as number[]).every((l) => l > 0.179);
  const reads = (candidate: string) => backgrounds.every((b) => contrastRatio(candidate, b) >= minimum);
  for (let percent = 0; percent <= 100; percent += 2) {
    const candidate = lightPage ? darken(hex, percent) : lighten(hex, percent);
    if (reads(candidate)) return candidate;
  }
  return lightPage ? '#000000' : '#ffffff';
}
