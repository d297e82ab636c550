// Work a shown message needs but its first paint does not: run once the
// window is idle after painting, or at the latest after `within` ms.
export function afterPaint(work: () => void, within = 300): void {
  if (typeof requestIdleCallback === 'function') {
    requestIdleCallback(() => work(), { timeout: within });
    return;
  }
  if (typeof requestAnimationFrame === 'function') {
    requestAnimationFrame(() => setTimeout(work, 0));
    return;
  }
  setTimeout(work, 0);
}
