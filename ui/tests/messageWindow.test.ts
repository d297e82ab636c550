// The message window's toolbar answers the message it shows.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, removeFakeShell } from './fakeShell';

const opened = vi.hoisted(() => vi.fn(async () => {}));
vi.mock('../src/composables/composeOpener.svelte', async (original) => ({
  ...(await original<typeof import('../src/composables/composeOpener.svelte')>()),
  openResponse: opened,
}));

afterEach(() => {
  cleanup();
  removeFakeShell();
});

describe('message window toolbar', () => {
  it('opens a reply, a reply to all, a forward and a redirect of its message', async () => {
    installFakeShell({
      get_message: () => ({ id: 'acc:INBOX:1', accountId: 'acc', subject: 'Hello', seen: true, flagged: false, from: [], to: [], cc: [], attachments: [] }),
      mark_message_read: () => null,
      refresh_menu: () => null,
    });
    const { default: MessageView } = await import('../src/views/MessageView.svelte');
    render(MessageView, { id: 'acc:INBOX:1' });
    const cases: [RegExp, string][] = [
      [/^↩ Reply$/, 'reply'],
      [/Reply All/, 'reply-all'],
      [/Forward/, 'forward'],
      [/Redirect/, 'redirect'],
    ];
    for (const [name, kind] of cases) {
      const button = (await screen.findByRole('button', { name })) as HTMLButtonElement;
      await waitFor(() => expect(button.disabled).toBe(false));
      await fireEvent.click(button);
      expect(opened).toHaveBeenLastCalledWith(kind, 'acc:INBOX:1');
    }
    expect(opened).toHaveBeenCalledTimes(4);
  });
});
