// What the sanitising benchmark puts into the program's page: the pipeline
// exactly as the reading pane runs it.
import { remoteVariantHtml, sanitizeMessageHtml } from '../../ui/src/lib/messageDisplay/sanitize';

(window as unknown as Record<string, unknown>).__lwSanitizeBench = { sanitizeMessageHtml, remoteVariantHtml };
