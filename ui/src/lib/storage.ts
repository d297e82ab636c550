// The web view's local storage, shared by every window of the program. Reads
// that fail give nothing and writes that fail are ignored: no setting kept
// here is worth a failure.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

// Calls `handler` when another window changes `keys` (all keys when empty).
export function onStoredChange(keys: readonly string[], handler: (key: string) => void): () => void {
  const listener = (event: StorageEvent) => {
    if (event.key === null) {
      for (const key of keys) handler(key);
      return;
    }
    if (keys.length === 0 || keys.includes(event.key)) handler(event.key);
  };
  window.addEventListener('storage', listener);
  return () => window.removeEventListener('storage', listener);
}
