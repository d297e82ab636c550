// Sanitising a message is done once per message and variant: the panes
// re-render often (find marks, colours, banners), the HTML does not change.
// A small most-recently-used table keyed by message id and variant; an entry
// counts only for the very HTML and attachments it was made from, and for
// the links' context when it was made with the reader's links in place.
import { decorateTree, type LinkContext } from './links';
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
  links: LinkContext | undefined;
  result: SanitizedHtml;
}

const LIMIT = 16;
const entries = new Map<string, Entry>();
export function clearSanitizeMemo(): void {
  entries.clear();
}

// The remote variant draws a token of its own: the back end fetches the
// addresses issued under it and nothing else.
function make(
  html: string,
  variant: Variant,
  attachments: readonly InlineAttachment[] | undefined,
  links: LinkContext | undefined,
): SanitizedHtml {
  const finish = links ? (body: HTMLElement) => decorateTree(body, links) : undefined;
  if (variant === 'blocked') return sanitizeMessageHtml(html, { allowRemote: false, attachments, finish });
  return sanitizeWithRemoteImages(html, attachments, newProxyToken(), finish);
}

const sameLinks = (a: LinkContext | undefined, b: LinkContext | undefined) =>
  a === b || (!!a && !!b && a.messageId === b.messageId && a.subject === b.subject);

// The sanitised variant of one message's HTML, made at most once while it
// stays among the recently shown. With `links`, its links are the reader's
// (decorateBody's), put in on the sanitiser's tree: the HTML is parsed and
// written out once, and the text checked to parse back the same is the one
// the frame gets.
export function sanitizedFor(
  messageId: string,
  variant: Variant,
  html: string,
  attachments?: readonly InlineAttachment[],
  links?: LinkContext,
): SanitizedHtml {
  const key = `${variant}\u0000${links ? 'links' : 'plain'}\u0000${messageId}`;
  const entry = entries.get(key);
  if (entry && entry.html === html && entry.attachments === attachments && sameLinks(entry.links, links)) {
    entries.delete(key);
    entries.set(key, entry);
    return entry.result;
  }
  const result = make(html, variant, attachments, links);
  entries.delete(key);
  entries.set(key, { html, attachments, links: links ? { ...links } : undefined, result });
  while (entries.size > LIMIT) entries.delete(entries.keys().next().value as string);
  return result;
}
