// What the classic message list does with a click, a double-click or a key:
// a list of steps the component carries out in order. The classic list marks
// a message read only when it is actually shown (in the list's own preview
// or in the layout's message window), not when it is merely selected.
import { scheduledQueueId } from './messageRows';

export type ListStep =
  | { step: 'compose-queued'; queueId: string }
  | { step: 'gather' }
  | { step: 'select'; modifiers: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean } }
  | { step: 'open' }
  | { step: 'show' }
  | { step: 'mark-read' }
  | { step: 'open-draft' };

export interface ListContext {
  // the list's own preview pane is shown
  expanded: boolean;
  // the layout's message window is open for this list
  messageWindowOpen: boolean;
}

export interface RowFacts {
  id: string;
  seen: boolean;
  scheduled?: unknown;
}

interface Modifiers {
  altKey?: boolean;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

// Showing a message: only where it can be seen, and then it counts as read.
export function showSteps(row: RowFacts, context: ListContext): ListStep[] {
  if (!context.expanded && !context.messageWindowOpen) return [];
  return row.seen ? [{ step: 'show' }] : [{ step: 'show' }, { step: 'mark-read' }];
}

export function clickSteps(row: RowFacts, modifiers: Modifiers, context: ListContext): ListStep[] {
  const queueId = scheduledQueueId(row);
  if (queueId !== null) return [{ step: 'compose-queued', queueId }];
  if (modifiers.altKey) return [{ step: 'gather' }];
  const keys = { shiftKey: !!modifiers.shiftKey, ctrlKey: !!modifiers.ctrlKey, metaKey: !!modifiers.metaKey };
  const steps: ListStep[] = [{ step: 'select', modifiers: keys }];
  if (keys.shiftKey || keys.ctrlKey || keys.metaKey) return steps;
  return [...steps, { step: 'open' }, ...showSteps(row, context)];
}

// A double-click shows the message whether or not a window was open for it;
// in Drafts it reopens the draft in the composer instead.
export function doubleClickSteps(row: RowFacts, mailboxType: string | null | undefined): ListStep[] {
  const queueId = scheduledQueueId(row);
  if (queueId !== null) return [{ step: 'compose-queued', queueId }];
  if (mailboxType === 'drafts') return [{ step: 'open-draft' }];
  return row.seen ? [{ step: 'show' }] : [{ step: 'show' }, { step: 'mark-read' }];
}

// The preview's share of the window's height: the stored share when it is
// usable, else half; never under 10 percent nor over 90.
export const MIN_PART = 10;
export function previewShare(stored: unknown): number {
  const value = typeof stored === 'number' && Number.isFinite(stored) ? stored : 50;
  return Math.min(100 - MIN_PART, Math.max(MIN_PART, value));
}
