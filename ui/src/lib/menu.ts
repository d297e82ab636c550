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

// Window events the pop-up menus listen for: a press inside the message
// body's frame (which the window's own pointer events never see), and a
// pop-up menu opening (its detail names the menu).
export const FRAME_POINTER_DOWN = 'message-frame-pointerdown';
export const MENU_OPENED = 'context-menu-opened';
