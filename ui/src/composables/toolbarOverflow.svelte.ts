// A toolbar that keeps its buttons whole: those that do not fit the window's
// width go, in the order their ranks give (1 first), into the overflow menu
// of a "⋯" button at the end, which lists them with their labels and runs
// them as their buttons would. Called once while a toolbar component starts.
import { onDestroy } from 'svelte';
import { locale } from '../lib/i18n.svelte';
import type { MenuItem } from '../lib/menu';

export interface OverflowMenu {
  x: number;
  y: number;
  items: MenuItem[];
  buttons: HTMLButtonElement[];
}

// `elements` gives the toolbar and its "⋯" button once they are drawn;
// `watch` reads whatever else changes the buttons' widths (their icons).
export function useToolbarOverflow(
  elements: () => { bar: HTMLElement | undefined; more: HTMLButtonElement | undefined },
  watch: () => unknown = () => null,
) {
  const spillable = new Map<HTMLElement, number>();
  let spilled: HTMLElement[] = $state([]);
  let menu: OverflowMenu | null = $state(null);

  // Shows every button, then hides them in their order until the rest fits.
  function fit() {
    const { bar, more } = elements();
    if (!bar || !more) return;
    const ranked = [...spillable].sort((a, b) => a[1] - b[1]).map(([node]) => node);
    for (const node of ranked) node.style.display = '';
    more.style.display = 'none';
    const overflowing = () => bar.scrollWidth > bar.clientWidth + 1;
    const gone: HTMLElement[] = [];
    if (overflowing()) {
      more.style.display = '';
      for (const node of ranked) {
        if (!overflowing()) break;
        node.style.display = 'none';
        gone.push(node);
      }
    }
    // in toolbar order, as the menu lists them
    const order = [...bar.querySelectorAll('button')] as HTMLElement[];
    gone.sort((a, b) => order.indexOf(a) - order.indexOf(b));
    if (gone.length !== spilled.length || gone.some((node, i) => node !== spilled[i])) {
      spilled = gone;
      menu = null;
    }
  }

  let fitQueued = false;
  function queueFit() {
    if (fitQueued) return;
    fitQueued = true;
    requestAnimationFrame(() => {
      fitQueued = false;
      fit();
    });
  }

  // The action a button that may go into the menu carries: `use:spill={rank}`.
  function spill(node: HTMLElement, rank: number) {
    spillable.set(node, rank);
    queueFit();
    return {
      destroy() {
        spillable.delete(node);
        queueFit();
      },
    };
  }

  const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => queueFit());
  $effect(() => {
    const { bar } = elements();
    if (!bar) return;
    resized?.observe(bar);
    return () => resized?.unobserve(bar);
  });
  // Labels change their width with the language.
  $effect(() => {
    void locale();
    void watch();
    queueFit();
  });
  onDestroy(() => resized?.disconnect());

  // The hidden buttons as menu entries, as they are when the menu opens:
  // icon, label, whether they are off and their tooltip (why they are off).
  function toggleMenu() {
    if (menu) {
      menu = null;
      return;
    }
    const { more } = elements();
    if (!more) return;
    const buttons = spilled as HTMLButtonElement[];
    const items = buttons.map((button, index): MenuItem => {
      const label = button.querySelector('.label')?.textContent?.trim() || button.getAttribute('aria-label') || button.title;
      return {
        id: String(index),
        label,
        icon:
          button.querySelector('.ico')?.textContent?.trim() ??
          (button.querySelector('.label') ? '' : (button.textContent?.trim() ?? '')),
        disabled: button.disabled,
        title: button.title !== label ? button.title : undefined,
      };
    });
    const box = more.getBoundingClientRect();
    menu = { x: box.left, y: box.bottom + 2, items, buttons };
  }

  function runSpilled(id: string) {
    const chosen = menu?.buttons[Number(id)];
    if (chosen && !chosen.disabled) chosen.click();
  }

  return {
    spill,
    toggleMenu,
    runSpilled,
    closeMenu: () => (menu = null),
    get menu() {
      return menu;
    },
  };
}
