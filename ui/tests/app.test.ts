import { render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { installFakeShell } from './fakeShell';

vi.mock('../src/views/StatisticsView.svelte', async () => await import('./fixtures/BrokenView.svelte'));

describe('the window', () => {
  it('shows a view that fails as what failed, in its place, with Retry', async () => {
    installFakeShell({
      get_ui_preferences: () => ({}),
      list_accounts: () => [],
      get_accounts: () => [],
    });
    const { router } = await import('../src/lib/router.svelte');
    router.push('/statistics');
    const { default: App } = await import('../src/App.svelte');
    render(App);
    await waitFor(
      () => expect(screen.getAllByRole('alert').map((a) => a.textContent)).toContainEqual(expect.stringContaining('This view stopped working: the view broke')),
      { timeout: 5000 },
    );
    screen.getByText('Retry');
    // The first import of the whole window compiles every view: slow on a busy machine.
  }, 90_000);
});
