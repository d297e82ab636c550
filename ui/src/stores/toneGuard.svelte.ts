// How heated a message's own words may read before the composer gives it a
// second look: the sensitivity, kept in local storage and followed across
// windows.
import { onStoredChange, readStored, writeStored } from '../lib/storage';

export const SENSITIVITY_KEY = 'duruRirizSensitivity';
// Read once when the current key is missing, then copied over.
export const OLDER_SENSITIVITY_KEY = 'moodCheckSensitivity';

// Warn when the back end's level (0 to 3) is at least the threshold.
export const TONE_THRESHOLDS = [
  { sensitivity: 'off', threshold: 4, label: 'settings.toneOff' },
  { sensitivity: 'low', threshold: 3, label: 'settings.toneLow' },
  { sensitivity: 'medium', threshold: 2, label: 'settings.toneMedium' },
  { sensitivity: 'high', threshold: 1, label: 'settings.toneHigh' },
] as const;

export type Sensitivity = (typeof TONE_THRESHOLDS)[number]['sensitivity'];

function known(value: string | null): Sensitivity | null {
  return TONE_THRESHOLDS.find((t) => t.sensitivity === value)?.sensitivity ?? null;
}

export function readSensitivity(): Sensitivity {
  const current = known(readStored(SENSITIVITY_KEY));
  if (current) return current;
  const older = known(readStored(OLDER_SENSITIVITY_KEY));
  if (older) {
    writeStored(SENSITIVITY_KEY, older);
    return older;
  }
  return 'medium';
}

export class ToneGuardStore {
  sensitivity: Sensitivity = $state(readSensitivity());

  constructor() {
    if (typeof window === 'undefined') return;
    onStoredChange([SENSITIVITY_KEY], () => (this.sensitivity = readSensitivity()));
  }

  setSensitivity(value: Sensitivity): void {
    this.sensitivity = value;
    writeStored(SENSITIVITY_KEY, value);
  }

  shouldWarn(level: number): boolean {
    const threshold = TONE_THRESHOLDS.find((t) => t.sensitivity === this.sensitivity)?.threshold ?? 2;
    return level >= threshold;
  }
}

export const duruRiriz = new ToneGuardStore();
