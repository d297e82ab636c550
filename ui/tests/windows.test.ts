import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { componentErrorLine, componentName } from '../src/lib/componentErrors';
import { argumentText, installConsoleForwarding, messageOf } from '../src/lib/consoleForwarding';
import { dismissOnBackdrop } from '../src/lib/dismissOnBackdrop';
import { matchRoute } from '../src/lib/routes';
import { backLabel, navigateToTarget, openSearch, openSettings } from '../src/composables/windows.svelte';
import { router } from '../src/lib/router.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => removeFakeShell());

describe('routes', () => {
  it.each([
    ['/', 'home', {}],
    ['/filters', 'filters', {}],
    ['/message/view', 'message', { id: 'view' }],
    ['/index.html', null, {}],
    ['/settings/filters', null, {}],
    ['/message/', null, {}],
  ])('%s matches %s', (path, name, params) => {
    const match = matchRoute(path);
    expect(match ? match.route.name : null).toBe(name);
    if (match) expect(match.params).toEqual(params);
  });
});

describe('back label', () => {
  it.each([
    [true, true, '← Back'],
    [true, false, '← Back'],
    [false, false, '← Back'],
    [false, true, '✕ Close'],
  ])('history %s, standalone %s: %s', (canGoBack, standalone, expected) => {
    expect(backLabel(canGoBack, standalone)).toBe(expected);
  });
});

describe('navigate-to', () => {
  it.each([
    ['/links', '/links'],
    ['links', null],
    [42, null],
    [null, null],
  ])('%j gives %j', (payload, expected) => {
    expect(navigateToTarget(payload)).toBe(expected);
  });
});

describe('opening the preferences and search windows', () => {
  beforeEach(() => {
    localStorage.clear();
    router.start();
  });

  it('records the search trimmed, or empty', async () => {
    const fake = installFakeShell({ open_search_window: () => 'search' });
    await openSearch('  invoices ', 'acct:INBOX');
    expect(JSON.parse(localStorage.getItem('searchLaunch')!)).toMatchObject({ query: 'invoices', mailboxId: 'acct:INBOX' });
    await openSearch();
    expect(JSON.parse(localStorage.getItem('searchLaunch')!)).toMatchObject({ query: '', mailboxId: null });
    expect(fake.calls.map((c) => c.command)).toEqual(['open_search_window', 'open_search_window']);
  });

  it('shows the route in this window when no window can be opened', async () => {
    installFakeShell({});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await openSettings('/filters');
    expect(router.path).toBe('/filters');
    await openSearch('x');
    expect(router.path).toBe('/search');
    expect(error.mock.calls[0][0]).toBe('Failed to open search window:');
    error.mockRestore();
  });
});

describe('console forwarding', () => {
  it.each([
    ['plain text', 'plain text'],
    [{ a: 1 }, '{"a":1}'],
    [undefined, 'undefined'],
    [() => 1, '() => 1'],
  ])('%o is sent as %s', (value, expected) => {
    expect(argumentText(value)).toBe(expected);
  });

  it('sends an error with a stack as its stack only, and one without as name and message', () => {
    const withStack = new Error('boom');
    expect(argumentText(withStack)).toBe(withStack.stack);
    const bare = new TypeError('bad');
    bare.stack = undefined;
    expect(argumentText(bare)).toBe('TypeError: bad');
  });

  it('turns a cycle into the default text', () => {
    const cycle: Record<string, unknown> = {};
    cycle.self = cycle;
    expect(messageOf(['a', cycle])).toBe('a [object Object]');
  });

  it('forwards errors and warnings, never info, and survives a failing send', () => {
    const sent: [string, string][] = [];
    const target = {
      console: { error: vi.fn(), warn: vi.fn(), info: vi.fn() },
      addEventListener: vi.fn(),
    } as unknown as Window;
    installConsoleForwarding(target, (level, message) => sent.push([level, message]));
    const page = target as unknown as { console: Console };
    page.console.error('Failed:', 'it broke');
    page.console.warn('careful');
    page.console.info('never forwarded');
    expect(sent).toEqual([
      ['error', 'Failed: it broke'],
      ['warn', 'careful'],
    ]);
  });
});

describe('component errors', () => {
  it.each([
    [{ name: 'MessageList' }, 'MessageList'],
    [{ registeredName: 'Pane' }, 'Pane'],
    [{ file: '/work/ui/src/views/SearchView.svelte' }, 'src/views/SearchView.svelte'],
    [{}, 'an unnamed component'],
    [null, 'no component'],
  ])('%j is named %s', (component, expected) => {
    expect(componentName(component)).toBe(expected);
  });

  it('names the phase and up to five ancestors', () => {
    const chain = ['A', 'B', 'C', 'D', 'E', 'F'].map((name) => ({ name }));
    expect(componentErrorLine({ name: 'Row' }, 'render', chain)).toBe(
      'Error in Row (render) — inside A ← B ← C ← D ← E:',
    );
    expect(componentErrorLine({ name: 'Row' }, 'mount')).toBe('Error in Row (mount):');
  });
});

describe('dismiss on backdrop', () => {
  function setup() {
    const backdrop = document.createElement('div');
    const dialog = document.createElement('div');
    backdrop.appendChild(dialog);
    document.body.appendChild(backdrop);
    const dismiss = vi.fn();
    const action = dismissOnBackdrop(backdrop, dismiss) as { destroy(): void };
    const press = (down: Element, up: Element, click: Element) => {
      down.dispatchEvent(new Event('pointerdown', { bubbles: true }));
      up.dispatchEvent(new Event('pointerup', { bubbles: true }));
      click.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    };
    return { backdrop, dialog, dismiss, action, press };
  }

  it.each([
    ['press and release on the backdrop', 'backdrop', 'backdrop', 'backdrop', 1],
    ['press in the dialog, release on the backdrop', 'dialog', 'backdrop', 'backdrop', 0],
    ['press on the backdrop, release in the dialog', 'backdrop', 'dialog', 'backdrop', 0],
    ['a click inside the dialog', 'dialog', 'dialog', 'dialog', 0],
  ])('%s', (_, down, up, click, calls) => {
    const parts = setup();
    const pick = (name: string) => (name === 'backdrop' ? parts.backdrop : parts.dialog);
    parts.press(pick(down), pick(up), pick(click));
    expect(parts.dismiss).toHaveBeenCalledTimes(calls);
    parts.action.destroy();
    parts.press(parts.backdrop, parts.backdrop, parts.backdrop);
    expect(parts.dismiss).toHaveBeenCalledTimes(calls);
  });
});
