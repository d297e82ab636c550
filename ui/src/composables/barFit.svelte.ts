// A bar that keeps to one row: the controls that can wait go, least needed
// first, into its overflow panel while the bar is too narrow for them (a
// narrow window, a language with long words), and come back when it widens.
import { flushSync } from 'svelte';

export class BarFit {
  // How many of the spillable controls, in their order, are in the panel.
  spilled = $state(0);
  #bar: HTMLElement | null = null;
  #queued = false;
  #observer: ResizeObserver | null = null;
  readonly #spillable: () => number;

  // `spillable`: how many controls may go, now.
  constructor(spillable: () => number) {
    this.#spillable = spillable;
  }

  // The action on the bar element.
  attach = (node: HTMLElement) => {
    this.#bar = node;
    this.#observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => this.refit());
    this.#observer?.observe(node);
    this.refit();
    return {
      destroy: () => {
        this.#observer?.disconnect();
        this.#observer = null;
        this.#bar = null;
      },
    };
  };

  // Fits the bar again before the next frame: its words or controls changed.
  refit(): void {
    if (this.#queued || typeof requestAnimationFrame !== 'function') return;
    this.#queued = true;
    requestAnimationFrame(() => {
      this.#queued = false;
      this.#fit();
    });
  }

  // Whether a control of the bar reaches past its inner edge; what floats
  // over it (a menu that is open) does not count.
  #overflows(bar: HTMLElement): boolean {
    const inner = bar.getBoundingClientRect().right - parseFloat(getComputedStyle(bar).paddingRight || '0');
    for (const child of bar.children) {
      const style = getComputedStyle(child);
      if (style.display === 'none' || style.position === 'absolute' || style.position === 'fixed') continue;
      if (child.getBoundingClientRect().right > inner + 0.5) return true;
    }
    return false;
  }

  #fit(): void {
    const bar = this.#bar;
    if (!bar?.isConnected) return;
    const total = this.#spillable();
    this.spilled = 0;
    flushSync();
    while (this.spilled < total && this.#overflows(bar)) {
      this.spilled += 1;
      flushSync();
    }
  }
}
