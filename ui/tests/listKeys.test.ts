import { describe, expect, it } from 'vitest';
import { listKeyPlan, moveStep, moveTarget, pageRows, type ListMove } from '../src/lib/listKeys';

const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('the message lists\' keys', () => {
  it.each([
    [key('a', { ctrlKey: true }), { kind: 'select-all' }],
    [key('A', { metaKey: true }), { kind: 'select-all' }],
    [key('ArrowDown'), { kind: 'move', move: 'next', extend: false }],
    [key('ArrowUp'), { kind: 'move', move: 'previous', extend: false }],
    [key('ArrowDown', { shiftKey: true }), { kind: 'move', move: 'next', extend: true }],
    [key('Home'), { kind: 'move', move: 'first', extend: false }],
    [key('End', { shiftKey: true }), { kind: 'move', move: 'last', extend: true }],
    [key('PageDown'), { kind: 'move', move: 'page-down', extend: false }],
    [key('PageUp', { shiftKey: true }), { kind: 'move', move: 'page-up', extend: true }],
    [key('Enter'), { kind: 'open' }],
    [key('Enter', { shiftKey: true }), null],
    [key('ArrowUp', { ctrlKey: true }), null],
    [key('ArrowDown', { altKey: true }), null],
    [key('a', { ctrlKey: true, altKey: true }), null],
    [key('Home', { ctrlKey: true }), null],
    [key('a'), null],
  ])('key %j plans %j', (event, plan) => {
    expect(listKeyPlan(event)).toEqual(plan);
  });

  // 10 rows, 3 to a page
  it.each<[number, number, ListMove, number | null]>([
    [10, 4, 'next', 5],
    [10, 9, 'next', null],
    [10, 0, 'previous', null],
    [10, -1, 'next', 0],
    [10, -1, 'previous', 9],
    [10, 4, 'first', 0],
    [10, 0, 'first', null],
    [10, 4, 'last', 9],
    [10, 4, 'page-down', 7],
    [10, 8, 'page-down', 9],
    [10, 9, 'page-down', null],
    [10, 4, 'page-up', 1],
    [10, 1, 'page-up', 0],
    [10, -1, 'page-up', 0],
    [0, -1, 'next', null],
  ])('in %i rows from %i, %s lands on %s', (count, at, move, to) => {
    expect(moveTarget(count, at, move, 3)).toBe(to);
  });

  it('extends by a row, a page, or to either end; a page is what is in view less one row', () => {
    expect((['next', 'previous', 'page-down', 'page-up', 'first', 'last'] as ListMove[]).map((m) => moveStep(m, 3))).toEqual([
      1, -1, 3, -3, -Infinity, Infinity,
    ]);
    expect([pageRows(340, 34), pageRows(50, 34), pageRows(0, 34), pageRows(300, 0)]).toEqual([9, 1, 1, 1]);
  });
});
