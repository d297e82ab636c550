// The composer's rules that do not need a window: what counts as a change
// worth asking about, what stops a send before anything is called, and
// when the tone check asks for a second look.
import type { DraftInput } from './drafts';

export type { PgpAvailability } from '../../generated/ipc';

export interface ComposeFields {
  toText: string;
  ccText: string;
  bccText: string;
  subject: string;
  body: string;
  attachments: readonly { path: string }[];
}

// The text compared to tell unsaved changes: priority, receipt, the
// switches and the body kind are not part of it.
export function composeSnapshot(fields: ComposeFields): string {
  return JSON.stringify({
    to: fields.toText,
    cc: fields.ccText,
    bcc: fields.bccText,
    subject: fields.subject,
    body: fields.body,
    attachments: fields.attachments.map((a) => a.path),
  });
}

// The catalog key of the banner that stops a send, or null to go on.
export function sendBlock(state: { draft: Pick<DraftInput, 'accountId'> | null; bccBlocksEncryption: boolean }): string | null {
  if (!state.draft) return 'compose.noDraft';
  if (!state.draft.accountId) return 'compose.noAccount';
  if (state.bccBlocksEncryption) return 'compose.bccBlocksEncryption';
  return null;
}

export function shouldAskTone(answer: { level?: unknown } | null | undefined, shouldWarn: (level: number) => boolean): boolean {
  const level = typeof answer?.level === 'number' ? answer.level : 0;
  return shouldWarn(level);
}

// The recipients that are whole by themselves, so that no comma-joining
// reads two of them as one name: the texts completion put in and the
// entries a reopened draft held (`kept`, in lower case), and the address
// book's group names and nicknames.
export function standsAloneIn(
  kept: ReadonlySet<string>,
  groups: readonly { name: string }[],
  contacts: readonly { nicknames?: readonly string[] | null }[],
): (piece: string) => boolean {
  return (piece) => {
    const key = piece.trim().toLowerCase();
    if (!key) return false;
    if (kept.has(key)) return true;
    if (groups.some((g) => g.name.trim().toLowerCase() === key)) return true;
    return contacts.some((c) => (c.nicknames ?? []).some((n) => n.trim().toLowerCase() === key));
  };
}
