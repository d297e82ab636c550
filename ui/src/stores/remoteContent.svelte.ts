// Whose remote images are shown without asking: the trusted sender
// addresses (kept in local storage, shared by all windows), and the messages
// whose images the user loaded in this window since it opened.
import { onStoredChange, readStored, writeStored } from '../lib/storage';

export const TRUSTED_SENDERS_KEY = 'trustedImageSenders';

function normalize(address: string | null | undefined): string {
  return (address ?? '').trim().toLowerCase();
}

function readTrusted(): Set<string> {
  const stored = readStored(TRUSTED_SENDERS_KEY);
  if (stored === null) return new Set();
  try {
    const list: unknown = JSON.parse(stored);
    if (!Array.isArray(list)) return new Set();
    return new Set(list.filter((entry): entry is string => typeof entry === 'string'));
  } catch {
    return new Set();
  }
}

export class RemoteContentStore {
  trustedSenders: Set<string> = $state(readTrusted());
  #loaded = new Set<string>();

  constructor() {
    if (typeof window !== 'undefined')
      onStoredChange([TRUSTED_SENDERS_KEY], () => {
        this.trustedSenders = readTrusted();
      });
  }

  isTrusted(address: string | null | undefined): boolean {
    const normal = normalize(address);
    return normal !== '' && this.trustedSenders.has(normal);
  }

  trustSender(address: string | null | undefined): void {
    const normal = normalize(address);
    if (normal === '') return;
    this.trustedSenders = new Set([...this.trustedSenders, normal]);
    this.#write();
  }

  untrustSender(address: string | null | undefined): void {
    const normal = normalize(address);
    if (!this.trustedSenders.has(normal)) return;
    const next = new Set(this.trustedSenders);
    next.delete(normal);
    this.trustedSenders = next;
    this.#write();
  }

  markLoadedThisSession(messageId: string | null | undefined): void {
    if (messageId) this.#loaded.add(messageId);
  }

  wasLoadedThisSession(messageId: string | null | undefined): boolean {
    return !!messageId && this.#loaded.has(messageId);
  }

  #write(): void {
    writeStored(TRUSTED_SENDERS_KEY, JSON.stringify([...this.trustedSenders]));
  }
}

export const remoteContent = new RemoteContentStore();
