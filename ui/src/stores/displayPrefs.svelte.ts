// Display settings kept only in local storage, shared by every window through
// the storage change notice.
import { onStoredChange, readStored, writeStored } from '../lib/storage';

export const FONT_SCALE_MIN = 70;
export const FONT_SCALE_MAX = 170;
export const FONT_SCALE_DEFAULT = 100;
export const FONT_SCALE_STEP = 10;

export function clampScale(value: unknown): number {
  const number = typeof value === 'string' ? (value.trim() === '' ? NaN : Number(value)) : Number(value);
  if (typeof value !== 'number' && typeof value !== 'string') return FONT_SCALE_DEFAULT;
  if (!Number.isFinite(number)) return FONT_SCALE_DEFAULT;
  return Math.min(FONT_SCALE_MAX, Math.max(FONT_SCALE_MIN, Math.round(number)));
}

const SCALES = ['mailboxFontScale', 'folderFontScale', 'viewerFontScale', 'composeFontScale'] as const;
type ScaleKey = (typeof SCALES)[number];
const KEYS = [...SCALES, 'lightMessageCanvas', 'notificationOpensInPlace', 'signatureAboveQuote'] as const;

export class DisplayPrefsStore {
  lightMessageCanvas = $state(false);
  mailboxFontScale = $state(FONT_SCALE_DEFAULT);
  folderFontScale = $state(FONT_SCALE_DEFAULT);
  viewerFontScale = $state(FONT_SCALE_DEFAULT);
  composeFontScale = $state(FONT_SCALE_DEFAULT);
  notificationOpensInPlace = $state(true);
  signatureAboveQuote = $state(false);

  constructor() {
    for (const key of KEYS) this.#read(key);
    if (typeof window !== 'undefined') onStoredChange(KEYS, (key) => this.#read(key as (typeof KEYS)[number]));
  }

  #read(key: (typeof KEYS)[number]) {
    const stored = readStored(key);
    switch (key) {
      case 'lightMessageCanvas':
        this.lightMessageCanvas = stored === 'true';
        break;
      case 'signatureAboveQuote':
        this.signatureAboveQuote = stored === 'true';
        break;
      case 'notificationOpensInPlace':
        this.notificationOpensInPlace = stored !== 'false';
        break;
      default:
        this[key] = stored === null ? FONT_SCALE_DEFAULT : clampScale(stored);
    }
  }

  #scale(key: ScaleKey, value: number) {
    const clamped = clampScale(value);
    this[key] = clamped;
    writeStored(key, String(clamped));
  }

  setLightMessageCanvas(value: boolean) {
    this.lightMessageCanvas = value;
    writeStored('lightMessageCanvas', String(value));
  }
  setMailboxFontScale(value: number) {
    this.#scale('mailboxFontScale', value);
  }
  setFolderFontScale(value: number) {
    this.#scale('folderFontScale', value);
  }
  setViewerFontScale(value: number) {
    this.#scale('viewerFontScale', value);
  }
  setComposeFontScale(value: number) {
    this.#scale('composeFontScale', value);
  }
  setNotificationOpensInPlace(value: boolean) {
    this.notificationOpensInPlace = value;
    writeStored('notificationOpensInPlace', String(value));
  }
  setSignatureAboveQuote(value: boolean) {
    this.signatureAboveQuote = value;
    writeStored('signatureAboveQuote', String(value));
  }
}

export const displayPrefs = new DisplayPrefsStore();
