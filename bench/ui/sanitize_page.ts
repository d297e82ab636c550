// What the sanitising benchmark puts into the program's page: the pipeline
// exactly as the reading pane runs it.
import { decorateBody } from '../../ui/src/lib/messageDisplay/links';
import { sanitizeMessageHtml, sanitizeWithRemoteImages } from '../../ui/src/lib/messageDisplay/sanitize';

(window as unknown as Record<string, unknown>).__lwSanitizeBench = { sanitizeMessageHtml, sanitizeWithRemoteImages, decorateBody };
