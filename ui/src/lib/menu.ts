// An item of a pop-up menu: what `select` reports, what is shown, and an
// optional submenu (an item with one is never reported itself).
export interface MenuItem {
  id: string;
  label?: string;
  icon?: string;
  shortcut?: string;
  submenu?: MenuItem[];
  separator?: boolean;
  disabled?: boolean;
  color?: string;
  // A tooltip: why a disabled item is off, or what the item does.
  title?: string;
}

// The window event a pop-up menu sends when it opens (its detail names the
// menu), so that any other one closes.
export const MENU_OPENED = 'context-menu-opened';
