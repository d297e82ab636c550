// Saving messages to files: the back end writes them and asks where; the
// front end picks the format and suggests a name.
import { invoke } from './bridge';
import { t as lookup } from './i18n.svelte';
import type { MenuItem } from './menu';

type Lookup = (key: string, values?: Record<string, unknown>) => string;

export type SaveFormat = 'text' | 'text-reflowed' | 'raw';
export const SAVE_FORMATS: readonly SaveFormat[] = ['text', 'text-reflowed', 'raw'];
export const FILE_NAME_LIMIT = 60;

export function extensionOf(format: SaveFormat): string {
  return format === 'raw' ? 'eml' : 'txt';
}

export function isSaveFormat(value: string): value is SaveFormat {
  return (SAVE_FORMATS as readonly string[]).includes(value);
}

// The characters file systems or file managers refuse, as spaces.
const UNSAFE_IN_NAMES = /[/\\:*?"<>|]/g;

export function suggestedFileName(subject: string | null | undefined, extension: string): string {
  const cleaned = (subject ?? '').replace(UNSAFE_IN_NAMES, ' ').replace(/\s+/g, ' ').trim();
  const name = [...cleaned].slice(0, FILE_NAME_LIMIT).join('') || 'message';
  return `${name}.${extension}`;
}

// The save-as submenu; a raw message file holds one message only.
export function saveAsMenuItems(count: number, t: Lookup = lookup): MenuItem[] {
  return [
    { id: 'save-as:text', label: t('contextMenu.saveAsText') },
    { id: 'save-as:text-reflowed', label: t('contextMenu.saveAsReflowed') },
    {
      id: 'save-as:raw',
      label: t('contextMenu.saveAsRaw'),
      disabled: count > 1,
      title: count > 1 ? t('disabledReasons.oneMessage') : undefined,
    },
  ];
}

// The saved path, or null when nothing was asked for or the user cancelled.
export async function saveMessagesToFile(
  messageIds: readonly string[],
  format: SaveFormat,
  subject?: string | null,
): Promise<string | null> {
  if (messageIds.length === 0) return null;
  const extension = extensionOf(format);
  const suggestedName =
    messageIds.length === 1 ? suggestedFileName(subject, extension) : `${messageIds.length} messages.${extension}`;
  const saved = await invoke('save_messages_to_file', { messageIds: [...messageIds], suggestedName, format });
  return saved ?? null;
}
