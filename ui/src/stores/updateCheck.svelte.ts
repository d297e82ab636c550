// Whether a newer version is out, and what the user said to it. Automatic
// checks offer an update only when it is not the version last answered with
// "Not now"; a check the user asked for always reports what it found.
import { errorText, invoke } from '../lib/bridge';
import { shownError } from '../lib/errorTexts';
import { readStored, writeStored } from '../lib/storage';

export const DISMISSED_VERSION_KEY = 'Larkwhistle_update_dismissed_version';

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  downloadUrl: string;
  notes: string | null;
  isLinux: boolean;
  viaRepo: boolean;
}

export type UpdateOutcome =
  | { kind: 'update'; info: UpdateInfo }
  | { kind: 'upToDate'; version: string }
  | { kind: 'managedExternally' }
  | { kind: 'failed'; error: string };

export function dismissedVersion(): string | null {
  const stored = readStored(DISMISSED_VERSION_KEY);
  return stored === null || stored === '' ? null : stored;
}

export class UpdateCheckStore {
  available: UpdateInfo | null = $state(null);
  lastOutcome: UpdateOutcome | null = $state(null);
  checking = $state(false);

  async check(interactive: boolean): Promise<UpdateOutcome> {
    this.checking = true;
    let outcome: UpdateOutcome;
    try {
      const answer = await invoke('check_for_updates');
      if (answer.managed_externally) {
        outcome = { kind: 'managedExternally' };
      } else if (!answer.update_available) {
        outcome = { kind: 'upToDate', version: answer.current_version };
      } else {
        const info: UpdateInfo = {
          currentVersion: answer.current_version,
          latestVersion: answer.latest_version,
          downloadUrl: answer.download_url ?? '',
          notes: answer.notes ?? null,
          isLinux: answer.is_linux === true,
          viaRepo: answer.via_repo === true,
        };
        if (interactive || dismissedVersion() !== info.latestVersion) this.available = info;
        outcome = { kind: 'update', info };
      }
    } catch (reason) {
      console.error('Update check failed:', errorText(reason));
      outcome = { kind: 'failed', error: shownError(reason) };
    }
    if (interactive && outcome.kind !== 'update') this.lastOutcome = outcome;
    this.checking = false;
    return outcome;
  }

  // "Not now": automatic checks leave this version alone from now on.
  remindLater() {
    const latest = this.available?.latestVersion;
    this.available = null;
    if (latest) writeStored(DISMISSED_VERSION_KEY, latest);
  }

  close() {
    this.available = null;
  }

  clearOutcome() {
    this.lastOutcome = null;
  }
}

export const updateCheck = new UpdateCheckStore();
