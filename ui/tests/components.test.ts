import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import AboutDialog from '../src/components/AboutDialog.svelte';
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
