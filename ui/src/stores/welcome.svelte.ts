// Whether the welcome card shows in the empty reading pane.
import { onStoredChange, readStored, writeStored } from '../lib/storage';

export const SHOW_WELCOME_KEY = 'showWelcomeOnStart';

function storedShowOnStart(): boolean {
  const text = readStored(SHOW_WELCOME_KEY);
  return text === null || text === 'true';
}

export class WelcomeStore {
  showOnStart = $state(storedShowOnStart());
  showing = $state(false);

  constructor() {
    if (typeof window !== 'undefined')
      onStoredChange([SHOW_WELCOME_KEY], () => (this.showOnStart = storedShowOnStart()));
  }

  considerAtStartup() {
    this.showing = this.showOnStart;
  }
  showFromMenu() {
    this.showing = true;
  }
  setShowOnStart(value: boolean) {
    this.showOnStart = value;
    writeStored(SHOW_WELCOME_KEY, value ? 'true' : 'false');
  }
  dismiss() {
    this.showing = false;
  }
}

export const welcome = new WelcomeStore();
