// Completion for the recipient fields: contact groups by name, then the
// contacts the address book finds, each nickname and address one
// suggestion. The contacts store asks the back end and hands the answer
// here.
import { formatAddress } from '../addresses';

export interface RecipientSuggestion {
  name: string;
  email: string;
  // The text put into the field.
  formatted: string;
  memberCount?: number;
  nickname?: string;
}

export interface ContactRecord {
  displayName?: string | null;
  emails?: { address: string }[] | null;
  nicknames?: string[] | null;
}

export interface GroupRecord {
  name: string;
  members?: string[] | null;
}

export const SUGGESTION_LIMIT = 8;

export function suggestionsFrom(
  text: string,
  groups: readonly GroupRecord[],
  contacts: readonly ContactRecord[],
  limit = SUGGESTION_LIMIT,
): RecipientSuggestion[] {
  const wanted = text.trim().toLowerCase();
  const out: RecipientSuggestion[] = [];
  if (!wanted) return out;
  // True once the list is full: nothing further is looked at.
  const add = (s: RecipientSuggestion) => {
    out.push(s);
    return out.length >= limit;
  };
  if (limit <= 0) return out;
  for (const group of groups) {
    if (group.name.toLowerCase().includes(wanted)) {
      if (add({ name: group.name, email: group.name, formatted: group.name, memberCount: group.members?.length ?? 0 }))
        return out;
    }
  }
  for (const contact of contacts) {
    const name = contact.displayName ?? '';
    const nickname = (contact.nicknames ?? []).find((n) => n.toLowerCase().includes(wanted));
    if (nickname && add({ name: name || nickname, email: nickname, formatted: nickname, nickname })) return out;
    for (const { address } of contact.emails ?? [])
      if (add({ name, email: address, formatted: formatAddress({ name, email: address }) })) return out;
  }
  return out;
}
