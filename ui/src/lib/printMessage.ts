// Printing one message: a self-contained, black-on-white document of its
// subject, a small header table and its sanitised body, printed through a
// hidden frame. Remote content stays blocked, so printing needs no network.
import { sanitizeMessageHtml } from './messageDisplay/sanitize';
import type { Message } from './messageRecord';

type PrintedMessage = Pick<Message, 'subject' | 'from' | 'to' | 'cc' | 'date' | 'textBody' | 'htmlBody' | 'attachments'>;

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function addressText(list: readonly { name?: string | null; email: string }[] | null | undefined): string {
  return (list ?? []).map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

const STYLE = [
  'html, body { background: #fff; color: #000; margin: 0; }',
  "body { padding: 16px; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; font-size: 12pt; line-height: 1.45; }",
  'h1 { font-size: 15pt; margin: 0 0 12px; }',
  'table.headers { border-collapse: collapse; margin-bottom: 12px; }',
  'table.headers th { text-align: left; font-weight: 600; white-space: nowrap; vertical-align: top; padding-right: 10px; }',
  'hr { border: none; border-top: 1px solid #999; margin: 12px 0; }',
  'img { max-width: 100%; height: auto; }',
  'pre { white-space: pre-wrap; word-break: break-word; font-family: inherit; }',
  'table { max-width: 100%; }',
].join('\n');

export function buildPrintDocument(message: PrintedMessage): string {
  const body = message.htmlBody
    ? sanitizeMessageHtml(message.htmlBody, { allowRemote: false, attachments: message.attachments }).html
    : `<pre>${escapeHtml(message.textBody ?? '')}</pre>`;
  const rows: [string, string][] = [
    ['From', addressText(message.from)],
    ['To', addressText(message.to)],
  ];
  if ((message.cc ?? []).length > 0) rows.push(['Cc', addressText(message.cc)]);
  const date = new Date(message.date);
  rows.push(['Date', Number.isNaN(date.getTime()) ? message.date : date.toLocaleString()]);
  const names = (message.attachments ?? []).map((a) => a.filename).filter(Boolean);
  if (names.length > 0) rows.push(['Attachments', names.join(', ')]);
  const title = escapeHtml(message.subject || '(No subject)');
  const table = rows.map(([k, v]) => `<tr><th>${escapeHtml(k)}</th><td>${escapeHtml(v)}</td></tr>`).join('');
  return (
    `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${title}</title><style>${STYLE}</style></head>` +
    `<body><h1>${title}</h1><table class="headers">${table}</table><hr><div class="body">${body}</div></body></html>`
  );
}

export function printMessage(message: PrintedMessage): void {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-same-origin allow-modals');
  frame.setAttribute('aria-hidden', 'true');
  Object.assign(frame.style, {
    position: 'fixed',
    right: '100%',
    bottom: '100%',
    width: '800px',
    height: '600px',
    border: '0',
  });
  frame.srcdoc = buildPrintDocument(message);
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    frame.remove();
  };
  frame.addEventListener('load', () => {
    const view = frame.contentWindow;
    if (!view) return remove();
    try {
      view.focus();
      view.print();
    } catch (err) {
      console.error('Failed to print message:', err instanceof Error ? err.message : String(err));
    }
    setTimeout(remove, 1000);
  });
  document.body.appendChild(frame);
}
