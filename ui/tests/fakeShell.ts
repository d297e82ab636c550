// A stand-in for the object the window shell puts on every page: commands
// answer from a table of handlers, and every call is recorded.
type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> | undefined }[];
  emitted: { event: string; payload: unknown }[];
  listeners: Map<string, ((event: { event: string; id: number; payload: unknown }) => void)[]>;
  fire(event: string, payload: unknown): void;
  // Asks the page's close handlers as the shell does; true = the window closes.
  requestClose(): Promise<boolean>;
}

export function installFakeShell(handlers: Record<string, Handler>, label: string | null = 'main'): FakeShell {
  const fake: FakeShell = {
    calls: [],
    emitted: [],
    listeners: new Map(),
    fire(event, payload) {
      for (const handler of fake.listeners.get(event) ?? []) handler({ event, id: 1, payload });
    },
    async requestClose() {
      let prevented = false;
      const request = { preventDefault: () => (prevented = true) };
      for (const handler of [...closeHandlers]) await handler(request);
      return !prevented;
    },
  };
  const closeHandlers = new Set<(request: { preventDefault(): void }) => unknown>();
  const invoke = async (command: string, args?: Record<string, unknown>) => {
    fake.calls.push({ command, args });
    const handler = handlers[command];
    if (!handler) throw `Command ${command} not found`;
    return handler(args);
  };
  Object.defineProperty(window, '__LARKWHISTLE__', {
    configurable: true,
    value: {
      label,
      invoke,
      listen: async (event: string, handler: (event: { event: string; id: number; payload: unknown }) => void) => {
        fake.listeners.set(event, [...(fake.listeners.get(event) ?? []), handler]);
        return () => {};
      },
      emit: async (event: string, payload: unknown) => {
        fake.emitted.push({ event, payload });
      },
      emitTo: async () => {},
      onCloseRequested: (handler: (request: { preventDefault(): void }) => unknown) => {
        closeHandlers.add(handler);
        return () => closeHandlers.delete(handler);
      },
      close: () => invoke('plugin:window|close'),
      destroy: () => invoke('plugin:window|destroy'),
      setTitle: (title: string) => invoke('plugin:window|set_title', { title }),
    },
  });
  Object.defineProperty(window, '__LARKWHISTLE_LABEL__', { configurable: true, value: label ?? undefined });
  return fake;
}

export function removeFakeShell(): void {
  Object.defineProperty(window, '__LARKWHISTLE__', { configurable: true, value: undefined });
  Object.defineProperty(window, '__LARKWHISTLE_LABEL__', { configurable: true, value: undefined });
}
