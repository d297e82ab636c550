// Sanitising a message is done once per message and variant: the panes
// re-render often (find marks, colours, banners), the HTML does not change.
// A small most-recently-used table keyed by message id and variant; an entry
// counts only for the very HTML and attachments it was made from.
import {
  newProxyToken,
  sanitizeMessageHtml,
  sanitizeWithRemoteImages,
  type InlineAttachment,
  type SanitizedHtml,
} from './sanitize';

export type Variant = 'blocked' | 'remote';

interface Entry {
  html: string;
  attachments: readonly InlineAttachment[] | undefined;
  result: SanitizedHtml;
}

const LIMIT = 16;
const entries = new Map<string, Entry>();
export function clearSanitizeMemo(): void {
  entries.clear();
}

// The remote variant draws a token of its own: the back end fetches the
// addresses issued under it and nothing else.
function make(html: string, variant: Variant, attachments: readonly InlineAttachment[] | undefined): SanitizedHtml {
  if (variant === 'blocked') return sanitizeMessageHtml(html, { allowRemote: false, attachments });
  return sanitizeWithRemoteImages(html, attachments, newProxyToken());
}

// The sanitised variant of one message's HTML, made at most once while it
// stays among the recently shown.
export function sanitizedFor(
  messageId: string,
  variant: Variant,
  html: string,
  attachments?: readonly InlineAttachment[],
): SanitizedHtml {
  const key = `${variant}\u0000${messageId}`;
  const entry = entries.get(key);
  if (entry && entry.html === html && entry.attachments === attachments) {
    entries.delete(key);
    entries.set(key, entry);
    return entry.result;
  }
  const result = make(html, variant, attachments);
  entries.delete(key);
  entries.set(key, { html, attachments, result });
  while (entries.size > LIMIT) entries.delete(entries.keys().next().value as string);
  return result;
}
