// Printing a message: a small document of its own (subject, a header table,
// the made-safe body) that the shell prints.
import { invoke } from './bridge';
import { locale, t } from './i18n.svelte';
import type { Message, MessageAddress } from './messageRecord';
import { inlineRemoteImagesForPrint, sanitizeMessageHtml } from './messageDisplay/sanitize';

function escapeText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function addressText(addresses: readonly MessageAddress[] | null | undefined): string {
  return (addresses ?? []).map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

function dateText(value: string | null | undefined): string {
  const time = Date.parse(value ?? '');
  if (!Number.isFinite(time)) return value ?? '';
  return new Date(time).toLocaleString(locale(), { dateStyle: 'medium', timeStyle: 'short' });
}

// The shell prints the document outside the program's pages and their
// policy: it loads nothing but its own styles and images carried as data.
export const PRINT_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'";

// Black on white whatever the theme.
const PRINT_STYLE = `
html, body { background: #fff; color: #000; margin: 0; }
body { padding: 16px; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; font-size: 12pt; line-height: 1.45; }
h1 { font-size: 15pt; margin: 0 0 12px; }
table.headers { border-collapse: collapse; margin-bottom: 12px; }
table.headers th { text-align: left; font-weight: 600; white-space: nowrap; vertical-align: top; padding-right: 10px; }
hr { border: none; border-top: 1px solid #999; margin: 12px 0; }
img { max-width: 100%; height: auto; }
pre { white-space: pre-wrap; word-break: break-word; font-family: inherit; }
table { max-width: 100%; }
`;

async function printBody(message: Message, allowRemote: boolean): Promise<string> {
  if (message.htmlBody) {
    if (!allowRemote) return sanitizeMessageHtml(message.htmlBody, { allowRemote: false }).html;
    const safe = sanitizeMessageHtml(message.htmlBody, { allowRemote: true, attachments: message.attachments }).html;
    return inlineRemoteImagesForPrint(safe);
  }
  return `<pre>${escapeText(message.textBody ?? '')}</pre>`;
}

export async function buildPrintDocument(message: Message, allowRemote: boolean): Promise<string> {
  const body = await printBody(message, allowRemote);
  const rows: [string, string][] = [
    [t('print.from'), addressText(message.from)],
    [t('print.to'), addressText(message.to)],
  ];
  if ((message.cc ?? []).length > 0) rows.push([t('print.cc'), addressText(message.cc)]);
  rows.push([t('print.date'), dateText(message.date)]);
  const attachments = message.attachments ?? [];
  if (attachments.length > 0) rows.push([t('print.attachments'), attachments.map((a) => a.filename).join(', ')]);
  const title = escapeText(message.subject || t('messageList.noSubject'));
  const table = rows.map(([label, value]) => `<tr><th>${escapeText(label)}</th><td>${escapeText(value)}</td></tr>`).join('');
  return (
    `<!DOCTYPE html><html><head><meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="${PRINT_POLICY}">` +
    `<title>${title}</title><style>${PRINT_STYLE}</style></head>` +
    `<body><h1>${title}</h1><table class="headers">${table}</table><hr><div class="body">${body}</div></body></html>`
  );
}

// The shell prints the document in a view of its own, with the desktop's
// print dialog over this window.
export async function printMessage(message: Message, allowRemote = false): Promise<void> {
  const html = await buildPrintDocument(message, allowRemote);
  await invoke('print_document', { html });
}
