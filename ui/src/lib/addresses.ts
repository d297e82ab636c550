// Address lists as the composer's recipient fields hold them (one text,
// entries separated by commas) and as the draft record holds them (a list
// of {name, email}). The same helpers read the address texts of mailto
// requests.

export type { AddressInput as Address } from '../generated/ipc';
import type { AddressInput as Address } from '../generated/ipc';

// A display name holding one of these is written in double quotes.
const NEEDS_QUOTES = /[()<>[\]:;\\,.@"]/;

export function formatAddress(address: Address): string {
  const name = (address.name ?? '').trim();
  if (!name) return address.email;
  const shown = NEEDS_QUOTES.test(name) ? `"${name.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"` : name;
  return `${shown} <${address.email}>`;
}

export function formatAddressList(list: readonly Address[]): string {
  return list.map(formatAddress).join(', ');
}

// The text cut at every comma outside double quotes and angle brackets;
// inside quotes a backslash escapes the next character (both stay). The
// pieces are not trimmed; there is always one at least.
export function splitAddressList(text: string): string[] {
  const pieces: string[] = [];
  let current = '';
  let quoted = false;
  let angled = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted && c === '\\' && i + 1 < text.length) {
      current += c + text[i + 1];
      i += 1;
      continue;
    }
    if (c === '"' && !angled) quoted = !quoted;
    else if (c === '<' && !quoted) angled = true;
    else if (c === '>' && !quoted) angled = false;
    else if (c === ',' && !quoted && !angled) {
      pieces.push(current);
      current = '';
      continue;
    }
    current += c;
  }
  pieces.push(current);
  return pieces;
}

function unquote(name: string): string {
  if (name.length < 2 || !name.startsWith('"') || !name.endsWith('"')) return name;
  return name.slice(1, -1).replace(/\\(.)/g, '$1');
}

export function parseAddress(text: string): Address {
  const trimmed = text.trim();
  const angle = /<([^<>]*)>$/.exec(trimmed);
  if (!angle) return { email: trimmed };
  const email = angle[1].trim();
  const name = unquote(trimmed.slice(0, angle.index).trim());
  return name ? { name, email } : { email };
}

// "Name <address>" with a name free of <, >, quotes and at signs: the
// second half of an unquoted name that held a comma.
const NAMED_ADDRESS = /^[^<>"@]+<[^<>]*>$/;

// `standsAlone` names the pieces that are whole by themselves (a group or
// a nickname, or what completion put in): they are never joined with the
// piece after them, nor is such a piece joined to the one before it.
export function parseAddressList(text: string, standsAlone: (piece: string) => boolean = () => false): Address[] {
  const pieces = splitAddressList(text)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  const joined: string[] = [];
  for (let i = 0; i < pieces.length; i++) {
    let piece = pieces[i];
    while (
      !piece.includes('@') &&
      i + 1 < pieces.length &&
      NAMED_ADDRESS.test(pieces[i + 1]) &&
      !standsAlone(piece) &&
      !standsAlone(pieces[i + 1])
    ) {
      piece = `${piece}, ${pieces[i + 1]}`;
      i += 1;
    }
    joined.push(piece);
  }
  return joined.map(parseAddress);
}

// The address of a From choice's label: the text between the first "<" and
// the following ">", or the whole label.
export function addressOfLabel(label: string): string {
  const open = label.indexOf('<');
  if (open < 0) return label.trim();
  const close = label.indexOf('>', open + 1);
  return close < 0 ? label.trim() : label.slice(open + 1, close).trim();
}
