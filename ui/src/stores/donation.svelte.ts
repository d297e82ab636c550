// The once-a-year donation prompt: only in December, until answered that year.
import { readStored, writeStored } from '../lib/storage';

export const ASKED_YEAR_KEY = 'donationAskedYear';
export const SILENCED_KEY = 'donationSilenced';

function storedYear(): number | null {
  const text = readStored(ASKED_YEAR_KEY);
  if (text === null || text.trim() === '') return null;
  const year = Number(text);
  return Number.isFinite(year) ? year : null;
}

export class DonationStore {
  askedYear: number | null = $state(storedYear());
  silenced = $state(readStored(SILENCED_KEY) === 'true');
  asking = $state(false);

  consider(now: Date = new Date()) {
    this.asking = !this.silenced && now.getMonth() === 11 && this.askedYear !== now.getFullYear();
  }

  dismiss(now: Date = new Date()) {
    this.asking = false;
    this.askedYear = now.getFullYear();
    writeStored(ASKED_YEAR_KEY, String(this.askedYear));
  }

  silence(now: Date = new Date()) {
    this.silenced = true;
    writeStored(SILENCED_KEY, 'true');
    this.dismiss(now);
  }
}

export const donation = new DonationStore();
