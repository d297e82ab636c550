// The page's way to the back end: named commands, events and the current
// window. Everything goes through the object the window shell puts on every
// page of the program; outside the shell every call fails and the window
// has no label.
//
// Commands and back-end events are typed by name from the contract the back
// end declares (../generated/ipc.ts): a misspelt name, a wrong or missing
// argument key, or a result read as the wrong shape does not compile.

import type { Commands, Events } from '../generated/ipc';

export type { Commands, Events } from '../generated/ipc';

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

type Unlisten = () => void;

interface ShellBridge {
  label: string | null;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  onCloseRequested(handler: (request: { preventDefault(): void }) => unknown): Unlisten;
  close(): Promise<unknown>;
  destroy(): Promise<unknown>;
  setTitle(title: string): Promise<unknown>;
}

declare global {
  interface Window {
    __LARKWHISTLE__?: ShellBridge;
    __LARKWHISTLE_LABEL__?: string;
  }
}

export const MAIN_WINDOW = 'main';
export const INNER_WINDOW_PREFIX = 'inner-window:';
export const FOCUS_INNER_WINDOW = 'focus-inner-window';
export const UI_PREFERENCES_CHANGED = 'ui-preferences-changed';
export const ACCOUNTS_CHANGED = 'accounts-changed';

const OUTSIDE_SHELL = 'Not running inside a window of the program';

function shell(): ShellBridge {
  const bridge = typeof window === 'undefined' ? undefined : window.__LARKWHISTLE__;
  if (!bridge) throw new Error(OUTSIDE_SHELL);
  return bridge;
}

// A failed command rejects with the back end's error text, or, when the
// failure's sentence has a stable name, with an Error whose message is that
// text and which carries the name beside it (see `codedFailure`).
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// What a failure with a stable name carries beside its text: the name, the
// values of its sentence and the text of the contexts before the sentence.
export interface CodedFailure {
  code: string;
  args: Record<string, string>;
  before: string;
}

export function codedFailure(reason: unknown): CodedFailure | null {
  if (!(reason instanceof Error)) return null;
  const { code, args, before } = reason as Error & Partial<Record<'code' | 'args' | 'before', unknown>>;
  if (typeof code !== 'string' || code === '') return null;
  const values: Record<string, string> = {};
  if (args !== null && typeof args === 'object')
    for (const [name, value] of Object.entries(args as Record<string, unknown>)) values[name] = String(value);
  return { code, args: values, before: typeof before === 'string' ? before : '' };
}

// The arguments of a command: none may be given where all are optional.
type ArgsOf<K extends keyof Commands> = {} extends Commands[K]['args']
  ? [args?: Commands[K]['args']]
  : [args: Commands[K]['args']];

// The window shell's own operations ("plugin:app|version").
type ShellOperation = `plugin:${string}`;

export function invoke<K extends keyof Commands>(command: K, ...args: ArgsOf<K>): Promise<Commands[K]['result']>;
// One of the shell's own operations.
export function invoke<T = unknown>(command: ShellOperation, args?: Record<string, unknown>): Promise<T>;
export async function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  let bridge: ShellBridge;
  try {
    bridge = shell();
  } catch (err) {
    throw errorText(err);
  }
  return await (args === undefined ? bridge.invoke(command) : bridge.invoke(command, args));
}

// An event the back end sends, with its declared payload, or one the pages
// send each other (through `emit`), whose payload its listener names.
export function listen<E extends keyof Events>(
  event: E,
  handler: (event: ShellEvent<Events[E]>) => void,
): Promise<Unlisten>;
export function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten>;
export async function listen(event: string, handler: (event: ShellEvent<never>) => void): Promise<Unlisten> {
  return shell().listen(event, handler as (event: ShellEvent) => void);
}

// Listens to `event` until the function it returns is called: for a
// component's onMount, so that the listener goes with the component even
// when the component goes before the listening has begun.
export function listenUntilStopped<E extends keyof Events>(
  event: E,
  handler: (event: ShellEvent<Events[E]>) => void,
): () => void;
export function listenUntilStopped<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): () => void;
export function listenUntilStopped(event: string, handler: (event: ShellEvent<never>) => void): () => void {
  let stop: Unlisten | null = null;
  let stopped = false;
  listen(event, handler)
    .then((unlisten) => {
      if (stopped) unlisten();
      else stop = unlisten;
    })
    .catch(() => {});
  return () => {
    stopped = true;
    stop?.();
  };
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await shell().emit(event, payload);
}

// The current window's label; null outside the shell.
export function windowLabel(): string | null {
  try {
    const label = typeof window === 'undefined' ? undefined : window.__LARKWHISTLE_LABEL__;
    return typeof label === 'string' ? label : null;
  } catch {
    return null;
  }
}

export function isMainWindow(): boolean {
  return windowLabel() === MAIN_WINDOW;
}

export async function closeWindow(): Promise<void> {
  await shell().close();
}

export async function destroyWindow(): Promise<void> {
  await shell().destroy();
}

export async function setWindowTitle(title: string): Promise<void> {
  await shell().setTitle(title);
}

export function onCloseRequested(handler: (request: { preventDefault(): void }) => unknown): Unlisten {
  return shell().onCloseRequested(handler);
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export function shellVersion(): Promise<string> {
  return invoke<string>('plugin:app|shell_version');
}

export interface OpenDialogOptions {
  title: string;
  multiple: boolean;
  filters: { name: string; extensions: string[] }[];
}

// The native open-file dialog: null when cancelled, one path, or a list of
// paths when `multiple` is set.
export function openFileDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const frozen = Object.freeze({
    ...options,
    filters: Object.freeze(options.filters.map((f) => Object.freeze({ ...f, extensions: [...f.extensions] }))),
  });
  return invoke<string | string[] | null>('plugin:dialog|open', { options: frozen });
}
