import { t } from './i18n.svelte';

export interface ImportResult {
  imported: number;
  failed: number;
  errors: string[];
  // Messages the mailbox held already, left out.
  skipped?: number;
  // Lines inside imported messages that may have begun a message of their own.
  possibleMerges?: number;
  // Copies that arrived twice (an earlier import's uploads still landing), removed.
  removed?: number;
}

// The import dialog's status line after an import.
export function importStatus(result: ImportResult): string {
  const parts = [result.imported === 1 ? t('dialogs.importedOne') : t('dialogs.importedMany', { count: result.imported })];
  const skipped = result.skipped ?? 0;
  if (skipped > 0) parts.push(t('dialogs.importSkipped', { count: skipped }));
  const merges = result.possibleMerges ?? 0;
  if (merges > 0) parts.push(t('dialogs.importPossibleMerges', { count: merges }));
  const removed = result.removed ?? 0;
  if (removed > 0) parts.push(t('dialogs.importRemoved', { count: removed }));
  if (result.failed > 0) {
    parts.push(t('dialogs.importNotImported', { count: result.failed }));
    if (Array.isArray(result.errors) && result.errors.length > 0)
      parts.push(t('dialogs.importFirstError', { error: result.errors[0] }));
  }
  return parts.join(' ');
}
