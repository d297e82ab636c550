// How the attachment bar names its files.
import { t } from '../i18n.svelte';

// A name longer than 44 characters: its first 29, "…" and its last 14.
export function shortAttachmentName(name: string): string {
  return name.length > 44 ? `${name.slice(0, 29)}…${name.slice(-14)}` : name;
}

export function attachmentCount(n: number): string {
  return n === 1 ? t('dialogs.attachmentOne') : t('dialogs.attachments', { count: n });
}
