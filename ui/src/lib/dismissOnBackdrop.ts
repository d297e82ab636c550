// Closes a dialog on a click on its backdrop, but only when the press and
// the release both happened on the backdrop itself: a selection dragged out
// of the dialog does not close it.
import type { Action } from 'svelte/action';

export const dismissOnBackdrop: Action<HTMLElement, () => void> = (element, initial) => {
  let dismiss = initial;
  let pressedHere = false;
  let releasedHere = false;
  const down = (event: PointerEvent) => {
    pressedHere = event.target === element;
  };
  const up = (event: PointerEvent) => {
    releasedHere = event.target === element;
  };
  const click = (event: MouseEvent) => {
    const both = pressedHere && releasedHere && event.target === element;
    pressedHere = false;
    releasedHere = false;
    if (both) dismiss?.();
  };
  element.addEventListener('pointerdown', down);
  element.addEventListener('pointerup', up);
  element.addEventListener('click', click);
  return {
    update(next) {
      dismiss = next;
    },
    destroy() {
      element.removeEventListener('pointerdown', down);
      element.removeEventListener('pointerup', up);
      element.removeEventListener('click', click);
    },
  };
};
