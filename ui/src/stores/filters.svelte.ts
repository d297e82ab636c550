// This window's copy of the labels, the filter rules, the label and the
// sending identity filters gave each message, and the auto-reply quiet
// period. It loads on first use; later changes come only through its own
// actions and `refreshFilterMarks`.
import { errorText, invoke } from '../lib/bridge';
import type { Filter, FilterAction, FilterRunReport, FilterTarget, Label, MessageFields } from '../generated/ipc';
import { accounts } from './accounts.svelte';

export type { FilterRunReport, MessageFields } from '../generated/ipc';

function isMap(value: unknown): value is Record<string, string> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export class FiltersStore {
  labels: Label[] = $state([]);
  filters: Filter[] = $state([]);
  messageLabels: Record<string, string> = $state({});
  messagePersonalities: Record<string, string> = $state({});
  autoReplyIntervalDays = $state(1);
  initialized = $state(false);
  // Why the last reading of the rules failed, or null. While it is set the
  // list above is not the stored one, and writing it back would lose rules.
  filtersError: string | null = $state(null);
  // The same for the label list: an empty list is then no list to save over
  // the stored one.
  labelsError: string | null = $state(null);

  async initialize(): Promise<void> {
    if (this.initialized) return;
    await Promise.all([
      this.loadLabels(),
      this.loadFilters(),
      this.loadMessageLabels(),
      this.loadMessagePersonalities(),
      this.loadAutoReplyInterval(),
    ]);
    this.initialized = true;
  }

  async refreshFilterMarks(): Promise<void> {
    if (!this.initialized) return;
    await Promise.all([this.loadMessageLabels(), this.loadMessagePersonalities()]);
  }

  async loadLabels(): Promise<void> {
    try {
      const list = await invoke('get_labels');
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

  // A failed reading keeps the list it had and says why, so that nothing
  // saves a shortened list over the stored rules.
  async loadFilters(): Promise<boolean> {
    try {
      const list = await invoke('get_filters');
      this.filters = Array.isArray(list) ? list : [];
      this.filtersError = null;
      return true;
    } catch (err) {
      console.warn('Failed to load filters:', errorText(err));
      this.filtersError = errorText(err);
      return false;
    }
  }

  async saveFilters(filters: Filter[]): Promise<boolean> {
    if (this.filtersError !== null) {
      console.error('Failed to save filters:', 'the stored rules could not be read, so they are not overwritten');
      return false;
    }
    try {
      await invoke('save_filters', { filters });
      this.filters = filters;
      return true;
    } catch (err) {
      console.error('Failed to save filters:', errorText(err));
      return false;
    }
  }

  async loadMessageLabels(): Promise<void> {
    try {
      const map = await invoke('get_all_message_labels');
      this.messageLabels = isMap(map) ? map : {};
    } catch (err) {
      console.warn('Failed to load message labels:', errorText(err));
      this.messageLabels = {};
    }
  }

  // A reply chooses its identity by them: a window that has not loaded
  // the marks reads them now (the message lists keep them current in the
  // windows that show them).
  async ensurePersonalities(): Promise<void> {
    if (!this.initialized) await this.loadMessagePersonalities();
  }

  async loadMessagePersonalities(): Promise<void> {
    try {
      const map = await invoke('get_all_message_personalities');
      this.messagePersonalities = isMap(map) ? map : {};
    } catch (err) {
      console.warn('Failed to load message personalities:', errorText(err));
      this.messagePersonalities = {};
    }
  }

  getMessageLabel(messageId: string): Label | undefined {
    return this.getLabel(this.messageLabels[messageId]);
  }

  // Choosing the label a message already has takes it off.
  async setMessageLabel(messageId: string, labelId: string | null): Promise<boolean> {
    const sent = labelId !== null && this.messageLabels[messageId] === labelId ? null : labelId;
    try {
      await invoke('set_message_label', { messageId, labelId: sent });
      const next = { ...this.messageLabels };
      if (sent === null) delete next[messageId];
      else next[messageId] = sent;
      this.messageLabels = next;
      return true;
    } catch (err) {
      console.error('Failed to set the message label:', errorText(err));
      return false;
    }
  }

  async evaluate(fields: MessageFields, target: FilterTarget = 'incoming'): Promise<FilterAction[]> {
    try {
      const list = await invoke('evaluate_filters', { fields, target });
      return Array.isArray(list) ? list : [];
    } catch (err) {
      console.warn('Filter evaluation failed:', errorText(err));
      return [];
    }
  }

  filterMessages(messageIds: string[]): Promise<FilterRunReport> {
    return invoke('filter_messages', { messageIds });
  }

  hasManualFilters(): boolean {
    return this.filters.some((f) => f.enabled && f.manual && f.conditions.length > 0);
  }

  async loadAutoReplyInterval(): Promise<number> {
    try {
      const days = await invoke('get_auto_reply_interval');
      if (typeof days === 'number' && Number.isFinite(days)) this.autoReplyIntervalDays = days;
    } catch (err) {
      console.warn('Failed to load the auto-reply interval:', errorText(err));
    }
    return this.autoReplyIntervalDays;
  }

  async saveAutoReplyInterval(days: number): Promise<boolean> {
    const whole = Math.max(0, Math.floor(Number.isFinite(days) ? days : 0));
    try {
      await invoke('set_auto_reply_interval', { days: whole });
      this.autoReplyIntervalDays = whole;
      return true;
    } catch (err) {
      console.error('Failed to save the auto-reply interval:', errorText(err));
      return false;
    }
  }
}

export const filters = new FiltersStore();

// After a check the accounts store asks for the marks again.
accounts.refreshFilterMarks = () => filters.refreshFilterMarks();
