export interface ImportResult {
  imported: number;
  failed: number;
  errors: string[];
  // Messages the mailbox held already, left out.
  skipped?: number;
}

// The import dialog's status line after an import.
export function importStatus(result: ImportResult): string {
  const parts = [`Imported ${result.imported} ${result.imported === 1 ? 'message' : 'messages'}.`];
  const skipped = result.skipped ?? 0;
  if (skipped > 0) parts.push(`${skipped} already in the mailbox ${skipped === 1 ? 'was' : 'were'} left out.`);
  if (result.failed > 0) {
    parts.push(`${result.failed} could not be imported.`);
    if (Array.isArray(result.errors) && result.errors.length > 0) parts.push(`First error: ${result.errors[0]}`);
  }
  return parts.join(' ');
}
