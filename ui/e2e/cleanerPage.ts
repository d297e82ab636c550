// What the message display test puts into the program's page to hold the
// allow-list cleaner to DOMPurify with its default settings in this engine.
import DOMPurify from 'dompurify';
import { cleanBody } from '../src/lib/messageDisplay/allowList';

(window as unknown as Record<string, unknown>).__lwCleaner = {
  cleaned: (html: string) => cleanBody(html)?.innerHTML ?? null,
  purified: (html: string) => (DOMPurify.sanitize(html, { RETURN_DOM: true }) as HTMLElement | null)?.innerHTML ?? null,
};
