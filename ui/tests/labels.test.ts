import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { t } from '../src/lib/i18n.svelte';
import { completeLabels, DEFAULT_LABELS, type Label } from '../src/lib/labels';
import { labelMenuItems, parseLabelChoice } from '../src/lib/messageMenu';
import { filters } from '../src/stores/filters.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

const renamed = (n: number, name: string, color = '#000000'): Label => ({ id: `label-${n}`, name, color });

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

beforeEach(() => {
  filters.labels = [];
  filters.messageLabels = {};
  filters.initialized = false;
  filters.labelsError = null;
});

describe('the editing list is completed to fifteen labels', () => {
  it.each<[string, Label[], string[]]>([
    ['an empty list gives the fifteen defaults', [], DEFAULT_LABELS.map((l) => l.name)],
    [
      'a short list keeps its own rows first, then the missing defaults in order',
      [renamed(3, 'Work'), renamed(1, 'Family')],
      ['Work', 'Family', 'Orange', ...DEFAULT_LABELS.slice(3).map((l) => l.name)],
    ],
    ['a full list stays as it is', DEFAULT_LABELS.map((l, i) => renamed(i + 1, `L${i + 1}`)), DEFAULT_LABELS.map((_, i) => `L${i + 1}`)],
    [
      'a label the defaults do not know is kept beside all fifteen',
      [{ id: 'label-extra', name: 'Extra', color: '#123456' }],
      ['Extra', ...DEFAULT_LABELS.map((l) => l.name)],
    ],
    ['an emptied name stays empty, not the default', [renamed(2, '')], ['', 'Red', ...DEFAULT_LABELS.slice(2).map((l) => l.name)]],
  ])('%s', (_, given, names) => {
    const rows = completeLabels(given);
    expect(rows.map((l) => l.name)).toEqual(names);
    expect(new Set(rows.map((l) => l.id)).size).toBe(rows.length);
    for (const d of DEFAULT_LABELS) expect(rows.some((l) => l.id === d.id)).toBe(true);
  });

  it('copies the rows, so that editing them leaves the given list alone', () => {
    const given = [renamed(1, 'Family')];
    completeLabels(given)[0].name = 'Changed';
    expect(given[0].name).toBe('Family');
  });

  it('numbers the defaults label-1 to label-15 with their colours', () => {
    expect(DEFAULT_LABELS).toHaveLength(15);
    expect(DEFAULT_LABELS[0]).toEqual({ id: 'label-1', name: 'Red', color: '#dc2626' });
    expect(DEFAULT_LABELS[14]).toEqual({ id: 'label-15', name: 'Crimson', color: '#9f1239' });
  });
});

describe('labels view', () => {
  let shell: FakeShell;
  let stored: Label[];
  let saveFails: boolean;

  async function open(load: () => Label[] = () => stored) {
    shell = installFakeShell({
      get_labels: () => load(),
      get_all_message_labels: () => ({}),
      save_labels: (args) => {
        if (saveFails) throw 'config.toml is read-only';
        stored = args?.labels as Label[];
        return null;
      },
    });
    const { default: LabelsView } = await import('../src/views/LabelsView.svelte');
    render(LabelsView);
    await screen.findByLabelText('Name for label 15');
  }

  beforeEach(() => {
    stored = [renamed(1, 'Family', '#dc2626'), renamed(2, 'Work', '#ea580c')];
    saveFails = false;
  });

  it('shows fifteen numbered rows when the back end gives fewer', async () => {
    await open();
    expect(screen.getAllByRole('listitem')).toHaveLength(15);
    expect((screen.getByLabelText('Name for label 1') as HTMLInputElement).value).toBe('Family');
    expect((screen.getByLabelText('Name for label 3') as HTMLInputElement).value).toBe('Amber');
    expect((screen.getByLabelText('Colour for label 2') as HTMLInputElement).value).toBe('#ea580c');
  });

  it('previews a cleared name as unnamed and saves it empty, all fifteen rows', async () => {
    await open();
    await fireEvent.input(screen.getByLabelText('Name for label 2'), { target: { value: '' } });
    expect(screen.getByText(t('labels.unnamed'))).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: t('labels.save') }));
    await screen.findByText(t('labels.saved'));
    expect(stored).toHaveLength(15);
    expect(stored[1]).toEqual({ id: 'label-2', name: '', color: '#ea580c' });
    expect(filters.labels[1].name).toBe('');
  });

  it('keeps the edits and the old store list when saving fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    saveFails = true;
    await open();
    await fireEvent.input(screen.getByLabelText('Name for label 1'), { target: { value: 'Home' } });
    await fireEvent.click(screen.getByRole('button', { name: t('labels.save') }));
    await screen.findByText(t('labels.saveFailed'));
    expect((screen.getByLabelText('Name for label 1') as HTMLInputElement).value).toBe('Home');
    expect(filters.labels[0].name).toBe('Family');
  });

  it('does not save over the stored labels when they could not be read, until a retry reads them', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let fail = true;
    await open(() => {
      if (fail) throw 'config.toml: bad TOML';
      return stored;
    });
    const save = screen.getByRole('button', { name: t('labels.save') }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    expect(screen.getByRole('alert').textContent).toContain('config.toml: bad TOML');
    fail = false;
    await fireEvent.click(screen.getByRole('button', { name: t('common.retry') }));
    await waitFor(() => expect(save.disabled).toBe(false));
    expect((screen.getByLabelText('Name for label 1') as HTMLInputElement).value).toBe('Family');
    expect(shell.calls.some((c) => c.command === 'save_labels')).toBe(false);
  });
});

describe('Label submenu', () => {
  const labels = [renamed(1, 'Family', '#dc2626'), renamed(2, 'Work', '#ea580c')];
  const lookup = (key: string) => (key === 'common.none' ? 'None' : key);

  it.each<[string, string | null, string[]]>([
    ['no label marks None', null, ['●', '\u3000', '\u3000']],
    ['a label marks itself', 'label-2', ['\u3000', '\u3000', '●']],
  ])('%s', (_, current, marks) => {
    const items = labelMenuItems(labels, current, lookup);
    expect(items.map((i) => i.id)).toEqual(['label:none', 'label-sep', 'label:label-1', 'label:label-2']);
    expect(items.filter((i) => !i.separator).map((i) => i.icon)).toEqual(marks);
    expect(items[3]).toMatchObject({ label: 'Work', color: '#ea580c' });
  });

  it.each<[string, string | null | undefined]>([
    ['label:none', null],
    ['label:label-7', 'label-7'],
    ['transfer:acc:INBOX', undefined],
  ])('reads %s', (id, expected) => {
    expect(parseLabelChoice(id)).toBe(expected);
  });

  it('choosing the label a message has takes it off; another replaces it', async () => {
    const shell = installFakeShell({ set_message_label: () => null });
    filters.messageLabels = { 'acc:INBOX:1': 'label-1' };
    expect(await filters.setMessageLabel('acc:INBOX:1', 'label-2')).toBe(true);
    expect(filters.messageLabels['acc:INBOX:1']).toBe('label-2');
    expect(await filters.setMessageLabel('acc:INBOX:1', 'label-2')).toBe(true);
    expect('acc:INBOX:1' in filters.messageLabels).toBe(false);
    expect(shell.calls.map((c) => c.args?.labelId)).toEqual(['label-2', null]);
  });

  it('a label that could not be set leaves the message as it was', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeShell({
      set_message_label: () => {
        throw 'database is locked';
      },
    });
    filters.messageLabels = { 'acc:INBOX:1': 'label-1' };
    expect(await filters.setMessageLabel('acc:INBOX:1', null)).toBe(false);
    expect(filters.messageLabels['acc:INBOX:1']).toBe('label-1');
  });
});
