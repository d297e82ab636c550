// What a key does in a message list, the same in both layouts: the arrows,
// Home, End and the page keys move the open message (with Shift they extend
// the selection instead), Enter opens the row as a double-click does, and
// Ctrl+A selects every loaded row. Null: the key is not the list's.
export type ListMove = 'next' | 'previous' | 'first' | 'last' | 'page-down' | 'page-up';

export type ListKeyPlan =
  | { kind: 'select-all' }
  | { kind: 'move'; move: ListMove; extend: boolean }
  | { kind: 'open' }
  | null;

const MOVES: Record<string, ListMove> = {
  ArrowDown: 'next',
  ArrowUp: 'previous',
  Home: 'first',
  End: 'last',
  PageDown: 'page-down',
  PageUp: 'page-up',
};

type Keys = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>;

export function listKeyPlan(event: Keys): ListKeyPlan {
  if (event.altKey) return null;
  if (event.ctrlKey || event.metaKey) return event.key.toLowerCase() === 'a' ? { kind: 'select-all' } : null;
  if (event.key === 'Enter') return event.shiftKey ? null : { kind: 'open' };
  const move = MOVES[event.key];
  return move ? { kind: 'move', move, extend: event.shiftKey } : null;
}

// The row a move lands on, in a list of `count` rows from the row at `at`
// (-1 when the open message is not among them: Down then takes the first
// row and Up the last), with `page` rows in view. Null: no move.
export function moveTarget(count: number, at: number, move: ListMove, page: number): number | null {
  if (count === 0) return null;
  const none = at < 0 || at >= count;
  let to: number;
  switch (move) {
    case 'next':
      to = none ? 0 : at + 1;
      break;
    case 'previous':
      to = none ? count - 1 : at - 1;
      break;
    case 'first':
      to = 0;
      break;
    case 'last':
      to = count - 1;
      break;
    case 'page-down':
      to = none ? 0 : Math.min(count - 1, at + page);
      break;
    case 'page-up':
      to = none ? 0 : Math.max(0, at - page);
      break;
  }
  return to >= 0 && to < count && to !== at ? to : null;
}

// How far an extension of the selection reaches, in rows (the selection
// stops at either end).
export function moveStep(move: ListMove, page: number): number {
  switch (move) {
    case 'next':
      return 1;
    case 'previous':
      return -1;
    case 'first':
      return -Infinity;
    case 'last':
      return Infinity;
    case 'page-down':
      return page;
    case 'page-up':
      return -page;
  }
}

// The rows a page key moves by: what the view holds, less one row kept in
// sight from the page before.
export function pageRows(viewHeight: number, rowHeight: number): number {
  if (!(rowHeight > 0) || !(viewHeight > 0)) return 1;
  return Math.max(1, Math.floor(viewHeight / rowHeight) - 1);
}
