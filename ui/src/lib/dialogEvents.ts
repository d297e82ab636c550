// Dialogs open on a window event (the menus, the sidebar and the shortcuts
// dispatch them): calls `show` with the event's detail (null without one)
// and returns what stops listening, for onMount.
export function onShowDialog(name: string, show: (detail: unknown) => void): () => void {
  const listener = (e: Event) => show((e as CustomEvent).detail ?? null);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
