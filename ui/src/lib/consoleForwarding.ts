// Every window's console errors and warnings, uncaught errors and unhandled
// rejections go to the back end's log. Forwarding never reports its own
// failures, so it cannot loop.
import { invoke } from './bridge';

export function argumentText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.stack ? value.stack : `${value.name}: ${value.message}`;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // a cycle, a BigInt: fall through to the plain conversion
  }
  return String(value);
}

export function messageOf(args: unknown[]): string {
  return args.map(argumentText).join(' ');
}

type Send = (level: 'error' | 'warn', message: string) => void;

const defaultSend: Send = (level, message) => {
  invoke('log_from_webview', { level, message }).catch(() => {});
};

let installed = false;

export function installConsoleForwarding(target: Window = window, send: Send = defaultSend): void {
  if (installed) return;
  installed = true;
  const console = (target as Window & typeof globalThis).console;
  for (const level of ['error', 'warn'] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      try {
        send(level, messageOf(args));
      } catch {
        // never report a failed report
      }
    };
  }
  target.addEventListener('error', (event: ErrorEvent) => {
    const what = event.error !== undefined && event.error !== null ? argumentText(event.error) : event.message;
    send('error', `Uncaught: ${what}`);
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    send('error', `Unhandled rejection: ${argumentText(event.reason)}`);
  });
}

// For tests: lets a fresh window be wired again.
export function resetConsoleForwardingForTests(): void {
  installed = false;
}
