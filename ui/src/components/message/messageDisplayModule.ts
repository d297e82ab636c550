// The message display as a module of its own: the sanitiser, the public
// suffix list and the frame are most of the front end's code, and nothing
// needs them before a message is shown. Asked for once; every pane then
// draws from the same loaded component.
import type { Component } from 'svelte';

let loaded: Component<any> | null = null;
let pending: Promise<Component<any>> | null = null;

export function loadMessageDisplay(): Promise<Component<any>> {
  pending ??= import('./MessageDisplay.svelte').then(
    (module) => (loaded = module.default),
    (err) => {
      pending = null;
      throw err;
    },
  );
  return pending;
}

export function loadedMessageDisplay(): Component<any> | null {
  return loaded;
}
