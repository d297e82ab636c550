// What the sanitising benchmark puts into the program's page: the pipeline
// exactly as the reading pane runs it, and DOMPurify alone to show its share.
import { decorateBody } from '../../ui/src/lib/messageDisplay/links';
import { purifiedBody, sanitizeMessageHtml, sanitizeWithRemoteImages } from '../../ui/src/lib/messageDisplay/sanitize';

(window as unknown as Record<string, unknown>).__lwSanitizeBench = { sanitizeMessageHtml, sanitizeWithRemoteImages, decorateBody, purifiedBody };
