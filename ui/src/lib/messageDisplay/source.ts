// The raw source of a message as the source window shows it.

// Headers are what stands before the first blank line, the body what follows.
export function splitSource(text: string): { headers: string; body: string } {
  const match = /\r?\n\r?\n/.exec(text);
  if (!match) return { headers: text, body: '' };
  return { headers: text.slice(0, match.index), body: text.slice(match.index + match[0].length) };
}

export function sourceSizeLabel(text: string): string {
  const n = new TextEncoder().encode(text).length;
  if (n < 1024) return `${n} bytes`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// The first line of the first Subject header, or nothing.
export function sourceSubject(headers: string): string | null {
  for (const line of headers.split(/\r?\n/)) {
    if (line.toLowerCase().startsWith('subject:')) {
      const subject = line.slice('subject:'.length).replace(/^ +/, '').trim();
      return subject === '' ? null : subject;
    }
  }
  return null;
}
