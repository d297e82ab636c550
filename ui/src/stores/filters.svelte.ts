// The window's copy of the message labels: the list of fifteen and the label
// each message carries, with the commands that read and change them.
import { errorText, invoke } from '../lib/bridge';
import type { Label } from '../lib/labels';
import { accounts } from './accounts.svelte';

export type { Label } from '../lib/labels';

export class FiltersStore {
  labels: Label[] = $state.raw([]);
  messageLabels: Map<string, string> = $state.raw(new Map());
  initialized = $state(false);
  // Why the last reading of the label list failed, or null: an empty list is
  // then no list to save over the stored one.
  labelsError: string | null = $state(null);

  async initialize(): Promise<void> {
    if (this.initialized) return;
    await Promise.all([this.loadLabels(), this.loadMessageLabels()]);
    this.initialized = true;
  }

  async refreshFilterMarks(): Promise<void> {
    if (!this.initialized) return;
    await this.loadMessageLabels();
  }

  async loadLabels(): Promise<void> {
    try {
      const list = await invoke<Label[]>('get_labels');
      this.labels = Array.isArray(list) ? list : [];
      this.labelsError = null;
    } catch (err) {
      console.warn('Failed to load labels:', errorText(err));
      this.labels = [];
      this.labelsError = errorText(err);
    }
  }

  async saveLabels(labels: Label[]): Promise<boolean> {
    const copy = labels.map((l) => ({ id: l.id, name: l.name, color: l.color }));
    try {
      await invoke('save_labels', { labels: copy });
      this.labels = copy;
      this.labelsError = null;
      return true;
    } catch (err) {
      console.error('Failed to save labels:', errorText(err));
      return false;
    }
  }

  getLabel(id: string | null | undefined): Label | undefined {
    return id ? this.labels.find((l) => l.id === id) : undefined;
  }

  async loadMessageLabels(): Promise<void> {
    try {
      const map = await invoke<Record<string, string>>('get_all_message_labels');
      this.messageLabels = new Map(Object.entries(map && typeof map === 'object' ? map : {}));
    } catch (err) {
      console.warn('Failed to load message labels:', errorText(err));
      this.messageLabels = new Map();
    }
  }

  getMessageLabel(messageId: string): Label | undefined {
    return this.getLabel(this.messageLabels.get(messageId));
  }

  // Choosing the label a message already carries takes it off.
  async setMessageLabel(messageId: string, labelId: string | null): Promise<boolean> {
    const next = labelId !== null && labelId === this.messageLabels.get(messageId) ? null : labelId;
    try {
      await invoke('set_message_label', { messageId, labelId: next });
    } catch (err) {
      console.error('Failed to set the message label:', errorText(err));
      return false;
    }
    const map = new Map(this.messageLabels);
    if (next === null) map.delete(messageId);
    else map.set(messageId, next);
    this.messageLabels = map;
    return true;
  }
}

export const filters = new FiltersStore();
accounts.refreshFilterMarks = () => filters.refreshFilterMarks();
