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
}
