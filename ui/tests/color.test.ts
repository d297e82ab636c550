import { describe, expect, it } from 'vitest';
import { darken, lighten } from '../src/lib/color';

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
