import { describe, expect, it } from 'vitest';
import { darken, hexContrast, lighten, mix, readableOn } from '../src/lib/color';

describe('colour shades', () => {
  it.each([
    [darken, '#3584e4', 20, '#0251b1'],
    [lighten, '#2d2d2d', 8, '#414141'],
    [darken, '#101010', 25, '#000000'],
    [lighten, '#f0f0f0', 20, '#ffffff'],
    [lighten, '#ABCDEF', 0, '#abcdef'],
    [darken, 'not a colour', 20, 'not a colour'],
  ])('%o %s by %d gives %s', (shade, colour, percent, expected) => {
    expect(shade(colour, percent)).toBe(expected);
  });
});

describe('contrast', () => {
  it('measures the WCAG ratio', () => {
    expect(hexContrast('#ffffff', '#000000')).toBeCloseTo(21, 5);
    expect(hexContrast('#3b82f6', '#ffffff')).toBeCloseTo(3.68, 2);
    expect(hexContrast('#2563eb', '#ffffff')).toBeCloseTo(5.17, 2);
    expect(hexContrast('red', '#ffffff')).toBeNaN();
  });

  it.each([
    // a colour that reads is kept
    ['#2563eb', ['#ffffff'], '#2563eb'],
    // a light accent under white text is darkened until the text reads
    ['#3b82f6', ['#ffffff'], '#276ee2'],
    ['#3584e4', ['#ffffff'], '#2675d5'],
    // on dark pages it is lightened
    ['#3b82f6', ['#2d2d2d', '#383838'], '#5fa6ff'],
    ['#101010', ['#202020'], '#8a8a8a'],
    // forms it cannot read go through unchanged
    ['#f0f', ['#ffffff'], '#f0f'],
    ['#3b82f6', ['white'], '#3b82f6'],
  ])('%s on %j reads as %s', (colour, backgrounds, expected) => {
    const got = readableOn(colour, backgrounds);
    expect(got).toBe(expected);
    if (got !== colour) for (const b of backgrounds) expect(hexContrast(got, b)).toBeGreaterThanOrEqual(4.5);
  });

  it('mixes a tint over a page', () => {
    expect(mix('#2563eb', '#ffffff', 0.2)).toBe('#d3e0fb');
    expect(mix('#000000', '#ffffff', 0.5)).toBe('#808080');
  });
});
