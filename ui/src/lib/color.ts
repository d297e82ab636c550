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
