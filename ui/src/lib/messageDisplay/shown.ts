// When a pane has painted a message's body. The work an opened message
// needs but its body does not (marking it read, which redraws the list and
// the mailbox counts; checking its links, which parses its HTML again and
// asks the back end) waits for that: run while the body's frame loads, it
// took the page, the window and the back end from the frame, and the body
// came on the screen that much later.
import { afterPaint } from './afterPaint';

const waiting = new Map<string, Set<() => void>>();
let lastShown: string | null = null;

// The body of the message stands in its pane's frame, loaded.
export function bodyShown(messageId: string): void {
  lastShown = messageId;
  const runs = waiting.get(messageId);
  if (!runs) return;
  waiting.delete(messageId);
  for (const run of runs) run();
}

// Runs `work` after the paint that follows the message's body being shown,
// or after `within` ms at the latest (a pane that never shows it, or a body
// that never loads, holds nothing up for long); at once after the next
// paint when it is the body shown last.
export function afterShown(messageId: string, work: () => void, within = 500): void {
  if (lastShown === messageId) {
    afterPaint(work);
    return;
  }
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    const runs = waiting.get(messageId);
    runs?.delete(run);
    if (runs?.size === 0) waiting.delete(messageId);
    afterPaint(work);
  };
  const timer = setTimeout(run, within);
  let runs = waiting.get(messageId);
  if (!runs) waiting.set(messageId, (runs = new Set()));
  runs.add(run);
}
