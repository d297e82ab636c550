// The message templates as this window knows them. The back end keeps them
// in config.toml; each window loads its own copy on first need. Every window
// is told when one saves (STATIONERY_CHANGED); a compose window made ahead
// of time reads the list again then.
import { emit, errorText, invoke } from '../lib/bridge';
import { normalizeStationery, type Stationery } from '../lib/compose/stationery';

// Told to every window by the one that saved the list.
export const STATIONERY_CHANGED = 'stationery-changed';

export class StationeryStore {
  items: Stationery[] = $state.raw([]);
  loaded = $state(false);
  // Why the last load failed, or null. Until a load succeeds the list shown
  // is not the stored one, so nothing may be saved over it.
  loadError: string | null = $state(null);

  async load(): Promise<void> {
    try {
      const list = await invoke('get_stationery');
      this.items = Array.isArray(list) ? list.map(normalizeStationery) : [];
      this.loadError = null;
    } catch (err) {
      console.error('Failed to load stationery:', errorText(err));
      this.items = [];
      this.loadError = errorText(err);
    } finally {
      this.loaded = true;
    }
  }

  async initialize(): Promise<void> {
    if (!this.loaded) await this.load();
  }

  find(id: string | null | undefined): Stationery | null {
    return id ? (this.items.find((s) => s.id === id) ?? null) : null;
  }

  async save(list: Stationery[]): Promise<void> {
    if (this.loadError !== null) throw new Error(`The stored stationery could not be read: ${this.loadError}`);
    await invoke('save_stationery', { stationery: list });
    this.items = list;
    emit(STATIONERY_CHANGED, null).catch((err) => console.warn('Could not tell the other windows:', errorText(err)));
    try {
      await invoke('refresh_menu');
    } catch (err) {
      console.warn('Could not rebuild the menu after saving stationery:', errorText(err));
    }
  }

  async upsert(template: Stationery): Promise<void> {
    const at = this.items.findIndex((s) => s.id === template.id);
    const list = at < 0 ? [...this.items, template] : this.items.map((s, i) => (i === at ? template : s));
    await this.save(list);
  }

  async remove(id: string): Promise<void> {
    await this.save(this.items.filter((s) => s.id !== id));
  }
}

export const stationery = new StationeryStore();
