// When a pane has painted a message's body. The work an opened message
// needs but its body does not (marking it read, which redraws the list and
// the mailbox counts; checking its links, which parses its HTML again and
// asks the back end) waits for that: run while the body's frame loads, it
// took the page, the window and the back end from the frame, and the body
// came on the screen that much later.
import { afterPaint } from './afterPaint';

const waiting = new Map<string, Set<() => void>>();
const timers = new Set<ReturnType<typeof setTimeout>>();
let lastShown: string | null = null;
// Work from before a reset is dropped, also once its paint comes.
let generation = 0;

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
  const mine = generation;
  const painted = () => {
    if (mine === generation) work();
  };
  if (lastShown === messageId) {
    afterPaint(painted);
    return;
  }
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    timers.delete(timer);
    const runs = waiting.get(messageId);
    runs?.delete(run);
    if (runs?.size === 0) waiting.delete(messageId);
    afterPaint(painted);
  };
  const timer = setTimeout(run, within);
  timers.add(timer);
  let runs = waiting.get(messageId);
  if (!runs) waiting.set(messageId, (runs = new Set()));
  runs.add(run);
}

// For tests: drops the work still waiting, so that a message opened in one
// test is not marked read in the next.
export function resetShownForTests(): void {
  generation += 1;
  for (const timer of timers) clearTimeout(timer);
  timers.clear();
  waiting.clear();
  lastShown = null;
}
