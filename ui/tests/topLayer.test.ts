// Where pop-ups drawn in the top layer go: at the pointer or under their
// button, and never past the window's edge.
import { describe, expect, it } from 'vitest';
import { placeDropDown, placeMenu, placeSubmenu } from '../src/lib/topLayer';

const view = { width: 1200, height: 775 };
const rect = (left: number, top: number, width: number, height: number) =>
  ({ left, top, right: left + width, bottom: top + height, width, height, x: left, y: top }) as DOMRectReadOnly;

describe('a menu at the pointer', () => {
  // [what, pointer, menu size, lead, corner]
  it.each<[string, { x: number; y: number }, { width: number; height: number }, { x: number; y: number } | undefined, { x: number; y: number }]>([
    ['fits: its corner at the pointer', { x: 300, y: 200 }, { width: 200, height: 400 }, undefined, { x: 300, y: 200 }],
    ['the pointer over its first entry', { x: 300, y: 200 }, { width: 200, height: 400 }, { x: 3, y: 7 }, { x: 297, y: 193 }],
    ['past the right edge: 10 px inside it', { x: 1100, y: 200 }, { width: 200, height: 400 }, undefined, { x: 990, y: 200 }],
    ['past the bottom: 10 px above it', { x: 300, y: 600 }, { width: 200, height: 400 }, undefined, { x: 300, y: 365 }],
    ['in the bottom-right corner', { x: 1195, y: 770 }, { width: 200, height: 400 }, { x: 3, y: 7 }, { x: 990, y: 365 }],
    ['at the top-left corner with a lead: not beyond the edge', { x: 1, y: 2 }, { width: 200, height: 400 }, { x: 3, y: 7 }, { x: 0, y: 0 }],
    ['taller than the window: from its top', { x: 300, y: 300 }, { width: 200, height: 900 }, undefined, { x: 300, y: 0 }],
    ['just fitting: not moved', { x: 1000, y: 375 }, { width: 200, height: 400 }, undefined, { x: 1000, y: 375 }],
  ])('%s', (_what, at, menu, lead, corner) => {
    expect(placeMenu(at, menu, view, lead)).toEqual(corner);
  });
});

describe('a submenu beside its item', () => {
  // [what, item, submenu size, corner]
  it.each<[string, DOMRectReadOnly, { width: number; height: number }, { x: number; y: number }]>([
    ['to the right, level with the item', rect(300, 200, 180, 28), { width: 160, height: 200 }, { x: 480, y: 195 }],
    ['to the left where the right has no room', rect(950, 200, 180, 28), { width: 160, height: 200 }, { x: 790, y: 195 }],
    ['lifted where it would pass the bottom', rect(300, 700, 180, 28), { width: 160, height: 300 }, { x: 480, y: 465 }],
  ])('%s', (_what, item, menu, corner) => {
    expect(placeSubmenu(item, menu, view)).toEqual(corner);
  });
});

describe('a drop-down under its button', () => {
  // [what, button, drop-down size, corner]
  it.each<[string, DOMRectReadOnly, { width: number; height: number }, { x: number; y: number }]>([
    ['below, right edges lined up', rect(600, 100, 24, 20), { width: 256, height: 60 }, { x: 368, y: 124 }],
    ['above where there is no room below', rect(600, 740, 24, 20), { width: 256, height: 60 }, { x: 368, y: 676 }],
    ['not beyond the left edge', rect(10, 100, 24, 20), { width: 256, height: 60 }, { x: 0, y: 124 }],
  ])('%s', (_what, button, menu, corner) => {
    expect(placeDropDown(button, menu, view)).toEqual(corner);
  });
});
