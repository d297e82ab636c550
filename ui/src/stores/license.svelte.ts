// The licence notice every user sees once before the first use.
import { readStored, writeStored } from '../lib/storage';

export const LICENSE_SEEN_KEY = 'licenseSeenVersion';
// Names the licence the notice shows; another licence shows the notice again.
export const LICENSE_ID = 'gpl-3.0';

export class LicenseStore {
  showing = $state(readStored(LICENSE_SEEN_KEY) !== LICENSE_ID);

  acknowledge() {
    this.showing = false;
    writeStored(LICENSE_SEEN_KEY, LICENSE_ID);
  }

  show() {
    this.showing = true;
  }
}

export const license = new LicenseStore();
