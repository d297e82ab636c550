// The four mail-check settings, kept in the web view's local storage and
// followed across windows.
import { onStoredChange, readStored, writeStored } from '../lib/storage';

export const INTERVAL_KEY = 'mailCheckIntervalMinutes';
export const NOTIFY_KEY = 'notifyOnNewMail';
export const SEND_QUEUED_KEY = 'sendQueuedOnCheck';
export const ON_STARTUP_KEY = 'checkMailOnStartup';

export const INTERVAL_CHOICES = [0, 1, 5, 10, 15, 30, 60];

export function readInterval(text: string | null): number {
  if (text === null || text.trim() === '') return 0;
  const n = Number(text);
  if (!Number.isFinite(n) || n < 0) return 0;
  return Math.floor(n);
}

export class MailCheckStore {
  intervalMinutes = $state(readInterval(readStored(INTERVAL_KEY)));
  notifyOnNewMail = $state(readStored(NOTIFY_KEY) !== 'false');
  sendQueuedOnCheck = $state(readStored(SEND_QUEUED_KEY) === 'true');
  checkOnStartup = $state(readStored(ON_STARTUP_KEY) === 'true');

  constructor() {
    if (typeof window === 'undefined') return;
    onStoredChange([INTERVAL_KEY, NOTIFY_KEY, SEND_QUEUED_KEY, ON_STARTUP_KEY], (key) => {
      if (key === INTERVAL_KEY) this.intervalMinutes = readInterval(readStored(INTERVAL_KEY));
      else if (key === NOTIFY_KEY) this.notifyOnNewMail = readStored(NOTIFY_KEY) !== 'false';
      else if (key === SEND_QUEUED_KEY) this.sendQueuedOnCheck = readStored(SEND_QUEUED_KEY) === 'true';
      else if (key === ON_STARTUP_KEY) this.checkOnStartup = readStored(ON_STARTUP_KEY) === 'true';
    });
  }

  setIntervalMinutes(n: number) {
    this.intervalMinutes = Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
    writeStored(INTERVAL_KEY, String(this.intervalMinutes));
  }
  setNotifyOnNewMail(value: boolean) {
    this.notifyOnNewMail = value;
    writeStored(NOTIFY_KEY, value ? 'true' : 'false');
  }
  setSendQueuedOnCheck(value: boolean) {
    this.sendQueuedOnCheck = value;
    writeStored(SEND_QUEUED_KEY, value ? 'true' : 'false');
  }
  setCheckOnStartup(value: boolean) {
    this.checkOnStartup = value;
    writeStored(ON_STARTUP_KEY, value ? 'true' : 'false');
  }
}

export const mailCheck = new MailCheckStore();
