// Completion for the recipient fields: contact groups by name, then the
// contacts the address book finds, each nickname and address one
// suggestion.
import { errorText, invoke } from '../bridge';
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
  const add = (s: RecipientSuggestion) => {
    if (out.length < limit) out.push(s);
  };
  for (const group of groups) {
    if (group.name.toLowerCase().includes(wanted))
      add({ name: group.name, email: group.name, formatted: group.name, memberCount: group.members?.length ?? 0 });
  }
  for (const contact of contacts) {
    const name = contact.displayName ?? '';
    const nickname = (contact.nicknames ?? []).find((n) => n.toLowerCase().includes(wanted));
    if (nickname) add({ name: name || nickname, email: nickname, formatted: nickname, nickname });
    for (const { address } of contact.emails ?? []) add({ name, email: address, formatted: formatAddress({ name, email: address }) });
  }
  return out;
}

let groupsCache: GroupRecord[] | null = null;

export async function searchRecipients(text: string, limit = SUGGESTION_LIMIT): Promise<RecipientSuggestion[]> {
  const trimmed = text.trim();
  if (!trimmed) return [];
  try {
    const contacts = await invoke<ContactRecord[]>('search_contacts', { query: trimmed });
    if (!groupsCache || groupsCache.length === 0) {
      try {
        groupsCache = await invoke<GroupRecord[]>('get_contact_groups');
      } catch (err) {
        console.error('Failed to load contact groups:', errorText(err));
        groupsCache = [];
      }
    }
    return suggestionsFrom(trimmed, groupsCache, Array.isArray(contacts) ? contacts : [], limit);
  } catch (err) {
    console.error('Contact search failed:', errorText(err));
    return [];
  }
}
