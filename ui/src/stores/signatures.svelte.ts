// Each account's signatures as this window last read them. The back end
// keeps them in config.toml; the composer reads an account's list when it
// opens and when the account changes, the Signatures view when an account
// is chosen.
import { SvelteMap } from 'svelte/reactivity';
import { emit, errorText, invoke } from '../lib/bridge';
import { withOneDefault, type Signature } from '../lib/compose/signatures';

// Told to every window by the one that saved an account's list, with the account's id.
export const SIGNATURES_CHANGED = 'signatures-changed';

export class SignaturesStore {
  byAccount = new SvelteMap<string, Signature[]>();
  // Accounts whose last load failed, with why. Their list here is empty but
  // the stored one is not known to be, so it must not be saved over.
  failed = new SvelteMap<string, string>();

  async loadForAccount(accountId: string): Promise<Signature[]> {
    try {
      const list = await invoke('get_signatures', { accountId });
      const read = Array.isArray(list) ? list : [];
      this.byAccount.set(accountId, read);
      this.failed.delete(accountId);
      return read;
    } catch (err) {
      console.warn('Failed to load signatures:', errorText(err));
      this.byAccount.set(accountId, []);
      this.failed.set(accountId, errorText(err));
      return [];
    }
  }

  getForAccount(accountId: string): Signature[] {
    return this.byAccount.get(accountId) ?? [];
  }

  getDefault(accountId: string): Signature | null {
    return this.getForAccount(accountId).find((s) => s.isDefault) ?? null;
  }

  async saveForAccount(accountId: string, list: readonly Signature[]): Promise<boolean> {
    if (this.failed.has(accountId)) {
      console.error('Failed to save signatures: the stored list could not be read:', this.failed.get(accountId));
      return false;
    }
    const signatures = withOneDefault(list).map(({ id, name, content, isDefault, format }) => ({
      id,
      name,
      content,
      isDefault,
      format: format ?? 'plaintext',
    }));
    try {
      await invoke('save_signatures', { accountId, signatures });
      emit(SIGNATURES_CHANGED, accountId).catch((err) => console.warn('Could not tell the other windows:', errorText(err)));
      const fresh = await invoke('get_signatures', { accountId });
      this.byAccount.set(accountId, Array.isArray(fresh) ? fresh : []);
      return true;
    } catch (err) {
      console.error('Failed to save signatures:', errorText(err));
      return false;
    }
  }
}

export const signatures = new SignaturesStore();
