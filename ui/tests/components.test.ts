import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { tick } from 'svelte';
import AboutDialog from '../src/components/AboutDialog.svelte';
import ContextMenu from '../src/components/ContextMenu.svelte';
import FirstRunLicense from '../src/components/FirstRunLicense.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

describe('licence notice', () => {
  it('shows the notice and licence texts as text, never as markup', async () => {
    installFakeShell({ read_license: () => ({ notice: 'Notice <b>one</b>', license: 'GNU GENERAL PUBLIC LICENSE' }) });
    const { container } = render(FirstRunLicense, { oncontinue: () => {} });
    await screen.findByText('Notice <b>one</b>');
    expect(container.querySelector('b')).toBeNull();
    expect(screen.getByText('GNU GENERAL PUBLIC LICENSE')).toBeTruthy();
  });

  it('shows the warning box when the texts cannot be read, and Continue still works', async () => {
    installFakeShell({});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const oncontinue = vi.fn();
    render(FirstRunLicense, { oncontinue });
    await screen.findByRole('alert');
    expect(error.mock.calls[0][0]).toBe('Could not read the licence that ships with this build:');
    await fireEvent.click(screen.getByText('Continue'));
    expect(oncontinue).toHaveBeenCalledOnce();
  });
});

describe('about dialog', () => {
  it('asks for the versions only the first time and closes on Escape', async () => {
    const fake = installFakeShell({ 'plugin:app|version': () => '1.0.1', 'plugin:app|shell_version': () => '2.50.6' });
    render(AboutDialog);
    window.dispatchEvent(new CustomEvent('show-about'));
    await screen.findByText('Version 1.0.1');
    await screen.findByText('Built on WebKitGTK 2.50.6');
    await fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    window.dispatchEvent(new CustomEvent('show-about'));
    await screen.findByRole('dialog');
    expect(fake.calls.map((c) => c.command)).toEqual(['plugin:app|version', 'plugin:app|shell_version']);
  });
});

describe('pop-up menu', () => {
  const items = [
    { id: 'move', label: 'Move to', submenu: [{ id: 'move:a', label: 'Archive' }] },
    { id: 'delete', label: 'Delete' },
  ];

  it('keeps a submenu open when its parent is clicked after pointing at it', async () => {
    const { container } = render(ContextMenu, { visible: true, x: 10, y: 10, items, onselect: () => {}, onclose: () => {} });
    const parent = container.querySelector<HTMLElement>('[data-menu-id="move"]')!;
    await fireEvent.pointerEnter(parent);
    expect(container.querySelector('[data-menu-id="move:a"]')).not.toBeNull();
    await fireEvent.click(parent);
    expect(container.querySelector('[data-menu-id="move:a"]')).not.toBeNull();
  });

  // [what happens, how it is done]
  it.each<[string, () => void]>([
    ['a press beside it, over the message body too', () => document.querySelector('.context-menu-root')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('closes on %s', (_what, act) => {
    const onclose = vi.fn();
    render(ContextMenu, { visible: true, x: 10, y: 10, items, onselect: () => {}, onclose });
    act();
    expect(onclose).toHaveBeenCalled();
  });

  it('closes when another pop-up menu opens, and only then', async () => {
    const first = vi.fn();
    const second = vi.fn();
    render(ContextMenu, { visible: true, x: 10, y: 10, items, onselect: () => {}, onclose: first });
    await tick();
    expect(first).not.toHaveBeenCalled();
    render(ContextMenu, { visible: true, x: 50, y: 50, items, onselect: () => {}, onclose: second });
    await tick();
    expect(first).toHaveBeenCalled();
    expect(second).not.toHaveBeenCalled();
  });
});

describe('message window', () => {
  it('says so when the message cannot be deleted, and stays open', async () => {
    const closed = vi.fn();
    installFakeShell({
      get_message: () => ({ id: 'acc:INBOX:1', accountId: 'acc', subject: 'Hello', seen: true, flagged: false, from: [], to: [], cc: [], attachments: [] }),
      delete_message: () => {
        throw 'The server refused the change';
      },
      mark_message_read: () => null,
      refresh_menu: () => null,
    });
    (window.__LARKWHISTLE__ as unknown as { close: () => void }).close = closed;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { default: MessageView } = await import('../src/views/MessageView.svelte');
    const { messages } = await import('../src/stores/messages.svelte');
    render(MessageView, { id: 'acc:INBOX:1' });
    const remove = await screen.findByRole('button', { name: /Delete/ });
    await waitFor(() => expect((remove as HTMLButtonElement).disabled).toBe(false));
    await fireEvent.click(remove);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('The server refused the change');
    expect(closed).not.toHaveBeenCalled();
    messages.dismissNotice();
  });
});

describe('message body frame', () => {
  it('brings the current find hit into view once the new document has loaded, not before', async () => {
    installFakeShell({});
    const { default: MessageBody } = await import('../src/components/message/MessageBody.svelte');
    const { FIND_CURRENT_ID } = await import('../src/lib/messageDisplay/links');
    const view = render(MessageBody, { html: `<p>one <mark id="${FIND_CURRENT_ID}">hit</mark></p>` });
    const frame = view.container.querySelector('iframe')!;
    // the test environment loads an empty document into a new frame first
    await new Promise((resolve) => setTimeout(resolve, 0));
    const scrolled = vi.fn();
    (view.component as unknown as { scrollToCurrentMatch: () => void }).scrollToCurrentMatch();
    expect(scrolled).not.toHaveBeenCalled();
    // the new document, the one the frame was given, arrives with the hit in it
    const doc = frame.contentDocument!;
    doc.documentElement.innerHTML = new DOMParser().parseFromString(frame.getAttribute('srcdoc')!, 'text/html').documentElement.innerHTML;
    doc.getElementById(FIND_CURRENT_ID)!.scrollIntoView = scrolled;
    await fireEvent.load(frame);
    expect(scrolled).toHaveBeenCalledOnce();
    // asking again for the same document scrolls at once
    (view.component as unknown as { scrollToCurrentMatch: () => void }).scrollToCurrentMatch();
    expect(scrolled).toHaveBeenCalledTimes(2);
  });
});

describe('a view that failed', () => {
  it('says what failed and offers to try again or go back', async () => {
    installFakeShell({});
    const { default: ViewFailed } = await import('../src/components/ViewFailed.svelte');
    const { router } = await import('../src/lib/router.svelte');
    const retry = vi.fn();
    router.push('/settings');
    render(ViewFailed, { error: new Error('x is undefined'), retry });
    expect(screen.getByRole('alert').textContent).toContain('This view stopped working: x is undefined');
    await fireEvent.click(screen.getByText('Retry'));
    expect(retry).toHaveBeenCalledOnce();
    await fireEvent.click(screen.getByText('Back'));
    expect(retry).toHaveBeenCalledTimes(2);
  });
});

describe('toolbar', () => {
  it('Delete is off until a message is selected, then deletes the selection', async () => {
    const fake = installFakeShell({
      get_message: () => ({ id: 'acc:INBOX:4', accountId: 'acc', subject: 'x', seen: true, flagged: false }),
      delete_message: () => null,
    });
    const { default: Toolbar } = await import('../src/components/Toolbar.svelte');
    const { messages } = await import('../src/stores/messages.svelte');
    messages.clearSelection();
    render(Toolbar);
    const remove = screen.getByRole('button', { name: /Delete/ }) as HTMLButtonElement;
    expect(remove.disabled).toBe(true);
    messages.selectMessage('acc:INBOX:4');
    await tick();
    expect(remove.disabled).toBe(false);
    // the answers wait for the message itself
    const reply = screen.getByRole('button', { name: /Reply/ }) as HTMLButtonElement;
    expect(reply.disabled).toBe(true);
    await waitFor(() => expect(reply.disabled).toBe(false));
    await fireEvent.click(remove);
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.command === 'delete_message').map((c) => c.args)).toEqual([
        { messageId: 'acc:INBOX:4', permanent: false },
      ]),
    );
    // Reply and Forward follow the selection as Delete does
    expect((screen.getByRole('button', { name: /Forward/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  // A tooltip left standing would cover the menu the button just opened.
  it.each([
    ['modern', () => import('../src/components/Toolbar.svelte')],
    ['classic', () => import('../src/components/classic/ClassicToolbar.svelte')],
  ])('the %s toolbar\'s "⋯" drops its tooltip while its menu is open', async (_layout, load) => {
    installFakeShell({});
    const { default: Bar } = await load();
    const { container } = render(Bar);
    // shown once the bar is too narrow for its buttons
    const more = container.querySelector<HTMLButtonElement>('button.more')!;
    expect([more.getAttribute('title'), more.getAttribute('aria-expanded')]).toEqual(['More', 'false']);
    await fireEvent.click(more);
    expect([more.getAttribute('title'), more.getAttribute('aria-expanded')]).toEqual([null, 'true']);
    await fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(more.getAttribute('title')).toBe('More'));
  });
});
