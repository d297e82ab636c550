// What the sanitising benchmark puts into the program's page: the pipeline
// exactly as the reading pane runs it, our cleaner alone, and DOMPurify with
// its default settings handing over its tree (the same cleaning done by the
// library the pipeline used before) as a second reference.
import DOMPurify from '../../ui/node_modules/dompurify/dist/purify.es.mjs';
import { decorateTree } from '../../ui/src/lib/messageDisplay/links';
import { cleanBody } from '../../ui/src/lib/messageDisplay/allowList';
import { sanitizeMessageHtml, sanitizeWithRemoteImages } from '../../ui/src/lib/messageDisplay/sanitize';

const purifiedBody = (html: string) => DOMPurify.sanitize(html, { RETURN_DOM: true }) as HTMLElement | null;

(window as unknown as Record<string, unknown>).__lwSanitizeBench = {
  sanitizeMessageHtml,
  sanitizeWithRemoteImages,
  decorateTree,
  cleanBody,
  purifiedBody,
};
