// Pop-ups (menus, choosers, dialogs) are drawn in the page's top layer, above
// everything else and outside any ancestor's clipping or stacking: an inner
// window of the classic layout contains its own painting, and a menu opened
// in it would otherwise be cut off at its edge or drawn relative to it. The
// element stays where it is in the document, so it keeps its styles, its
// events and its place in the tab order.
import type { Action } from 'svelte/action';

export const topLayer: Action<HTMLElement> = (node) => {
  if (typeof node.showPopover !== 'function') return;
  node.popover = 'manual';
  try {
    node.showPopover();
  } catch {
    // already shown, or not in the document: drawn in place then
  }
  return {
    destroy() {
      try {
        if (node.isConnected) node.hidePopover();
      } catch {
        // a removed element has left the top layer already
      }
    },
  };
};

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

// Distance kept from the edge of the window by a menu that would pass it.
export const EDGE_MARGIN = 10;

// Where a menu opened at the pointer `at` puts its corner: so that the
// pointer lies `lead` inside the menu (over its first entry), moved left or
// up to stay EDGE_MARGIN inside the window when it would pass its right or
// bottom edge, never beyond its left or top edge.
export function placeMenu(at: Point, menu: Size, view: Size, lead: Point = { x: 0, y: 0 }): Point {
  let x = at.x - lead.x;
  let y = at.y - lead.y;
  if (x + menu.width > view.width) x = view.width - menu.width - EDGE_MARGIN;
  if (y + menu.height > view.height) y = view.height - menu.height - EDGE_MARGIN;
  return { x: Math.max(0, x), y: Math.max(0, y) };
}

// A submenu opens to the right of its item, level with it; where the right
// side has no room it opens to the left of the item, and one that would pass
// the bottom of the window is lifted so that its last entry can be chosen.
export function placeSubmenu(item: DOMRectReadOnly, menu: Size, view: Size): Point {
  let x = item.right;
  if (x + menu.width > view.width) x = Math.max(0, item.left - menu.width);
  let y = item.top - 5;
  if (y + menu.height > view.height) y = Math.max(0, view.height - menu.height - EDGE_MARGIN);
  return { x, y };
}

// A drop-down below its button, its right edge under the button's (the
// button usually ends a bar); above the button where there is no room below
// and more above; then kept inside the window as a menu is.
export function placeDropDown(button: DOMRectReadOnly, menu: Size, view: Size): Point {
  const GAP = 4;
  let y = button.bottom + GAP;
  if (y + menu.height > view.height && button.top - GAP - menu.height >= 0) y = button.top - GAP - menu.height;
  return placeMenu({ x: button.right - menu.width, y }, menu, view);
}

// A drop-down in the top layer, placed by placeDropDown under `anchor` (its
// parent element when none is given) when it is shown and when the window
// is resized.
export const dropDown: Action<HTMLElement, HTMLElement | undefined> = (node, anchor) => {
  const shown = topLayer(node);
  let below = anchor;
  const place = () => {
    const button = (below ?? node.parentElement)?.getBoundingClientRect();
    if (!button) return;
    const { x, y } = placeDropDown(button, node.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight });
    node.style.position = 'fixed';
    node.style.inset = 'auto';
    node.style.margin = '0';
    node.style.left = `${x}px`;
    node.style.top = `${y}px`;
  };
  place();
  window.addEventListener('resize', place);
  return {
    update(next) {
      below = next;
      place();
    },
    destroy() {
      window.removeEventListener('resize', place);
      shown?.destroy?.();
    },
  };
};
