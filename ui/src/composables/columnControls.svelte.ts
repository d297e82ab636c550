// Resizing the columns of a message list by their handles, and the column
// chooser on the header row's context menu.
import { t } from '../lib/i18n.svelte';
import { onDestroy } from 'svelte';
import { COLUMNS, type ColumnLayout } from '../lib/messageColumns';
import type { MenuItem } from '../lib/menu';
import { messageColumns, type MessageColumnsStore } from '../stores/messageColumns.svelte';

const BLANK = '\u3000';

export function useColumnControls(layout: ColumnLayout, store: MessageColumnsStore = messageColumns) {
  let resizing = $state(false);
  let columnMenuVisible = $state(false);
  let columnMenuPosition = $state({ x: 0, y: 0 });
  let stopDrag: (() => void) | null = null;

  function startResize(key: string, event: PointerEvent): void {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    stopDrag?.();
    const startX = event.clientX;
    const startWidth = store.widthFor(layout, key);
    resizing = true;
    const move = (e: PointerEvent) => store.setWidth(layout, key, startWidth + (e.clientX - startX));
    const end = () => {
      resizing = false;
      store.persist();
      remove();
    };
    const remove = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      window.removeEventListener('blur', end);
      stopDrag = null;
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    window.addEventListener('blur', end);
    stopDrag = remove;
  }

  try {
    onDestroy(() => stopDrag?.());
  } catch {
    // used outside a component (tests): the caller ends drags itself
  }

  function columnMenuItems(): MenuItem[] {
    return [
      ...COLUMNS[layout].map((c) => ({
        id: `column:${c.key}`,
        label: t(c.name),
        icon: store.isVisible(layout, c.key) ? '✓' : BLANK,
      })),
      { id: 'column-sep', separator: true },
      { id: 'column:reset', label: t('messageList.resetColumns'), icon: BLANK },
    ];
  }

  function openColumnMenu(event: MouseEvent): void {
    event.preventDefault();
    columnMenuPosition = { x: event.clientX, y: event.clientY };
    columnMenuVisible = true;
  }

  function chooseColumn(id: string): void {
    columnMenuVisible = false;
    if (!id.startsWith('column:')) return;
    const key = id.slice('column:'.length);
    if (key === 'reset') store.reset(layout);
    else store.toggleColumn(layout, key);
  }

  return {
    get resizing() {
      return resizing;
    },
    startResize,
    resetWidths: () => store.reset(layout),
    get columnMenuVisible() {
      return columnMenuVisible;
    },
    closeColumnMenu: () => (columnMenuVisible = false),
    get columnMenuPosition() {
      return columnMenuPosition;
    },
    columnMenuItems,
    openColumnMenu,
    chooseColumn,
  };
}

// A list narrower than this gives its columns less room (see `styleFor` of
// the columns store), so that every column stays in view.
export const NARROW_LIST_PX = 600;

// Whether the list `element` gives is narrow, followed as it is resized.
export function useNarrowList(element: () => HTMLElement | undefined, limit = NARROW_LIST_PX) {
  let width = $state(0);
  $effect(() => {
    const list = element();
    if (!list || typeof ResizeObserver === 'undefined') return;
    const watch = new ResizeObserver(() => (width = list.clientWidth));
    watch.observe(list);
    return () => watch.disconnect();
  });
  return {
    get narrow() {
      return width > 0 && width < limit;
    },
  };
}
