// Whether message lists show conversations as threads (kept with the
// interface preferences), and the threads this window gathered or folded.
import { errorText, invoke } from '../lib/bridge';

export type ThreadMode = 'off' | 'all';

export class ThreadingStore {
  mode: ThreadMode = $state('off');
  gathered = $state(new Set<string>());
  collapsed = $state(new Set<string>());

  async load(): Promise<void> {
    try {
      const preferences = await invoke('get_ui_preferences');
      this.mode = preferences?.threadMessages === true ? 'all' : 'off';
    } catch (err) {
      console.error('Could not read the threading preference:', errorText(err));
    }
  }

  async setMode(mode: ThreadMode): Promise<void> {
    if (mode === this.mode) return;
    this.mode = mode;
    this.gathered = new Set();
    this.collapsed = new Set();
    try {
      await invoke('update_ui_preferences', { changes: { threadMessages: mode === 'all' } });
      await invoke('refresh_menu');
    } catch (err) {
      console.error('Could not save the threading preference:', errorText(err));
    }
  }

  toggleMode(): Promise<void> {
    return this.setMode(this.mode === 'all' ? 'off' : 'all');
  }

  toggleGathered(ids: string[]): void {
    if (ids.some((id) => this.gathered.has(id))) {
      const gathered = new Set(this.gathered);
      const collapsed = new Set(this.collapsed);
      for (const id of ids) {
        gathered.delete(id);
        collapsed.delete(id);
      }
      this.gathered = gathered;
      this.collapsed = collapsed;
    } else {
      this.gathered = new Set([...this.gathered, ...ids]);
    }
  }

  toggleCollapsed(rootId: string): void {
    const collapsed = new Set(this.collapsed);
    if (!collapsed.delete(rootId)) collapsed.add(rootId);
    this.collapsed = collapsed;
  }
}

export const threading = new ThreadingStore();
