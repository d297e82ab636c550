import { t } from './i18n.svelte';
import type { ImportResult } from '../generated/ipc';

// The import dialog's status line after an import.
export function importStatus(result: ImportResult): string {
  const parts = [result.imported === 1 ? t('dialogs.importedOne') : t('dialogs.importedMany', { count: result.imported })];
  // Messages the mailbox held already, left out.
  if (result.skipped > 0) parts.push(t('dialogs.importSkipped', { count: result.skipped }));
  // Lines inside imported messages that may have begun a message of their own.
  if (result.possibleMerges > 0) parts.push(t('dialogs.importPossibleMerges', { count: result.possibleMerges }));
  // Messages ended before the length their Content-Length gives: their rest may be a message of its own.
  if (result.possiblyCut > 0) parts.push(t('dialogs.importPossiblyCut', { count: result.possiblyCut }));
  // Copies that arrived twice (an earlier import's uploads still landing), removed.
  if (result.removed > 0) parts.push(t('dialogs.importRemoved', { count: result.removed }));
  if (result.failed > 0) {
    parts.push(t('dialogs.importNotImported', { count: result.failed }));
    if (Array.isArray(result.errors) && result.errors.length > 0)
      parts.push(t('dialogs.importFirstError', { error: result.errors[0] }));
  }
  return parts.join(' ');
}
