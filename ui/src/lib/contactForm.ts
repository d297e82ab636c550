// The address book's contact form and group editor as plain data: filling
// them from stored records, the rules of their rows, and turning them back
// into what the store saves.
import type {
  Contact,
  ContactEmail,
  ContactField,
  ContactGroup,
  ContactGroupInput,
  EmailLabel,
} from '../stores/contacts.svelte';

export const EMAIL_LABELS: readonly EmailLabel[] = ['home', 'work', 'other'];

export interface ContactForm {
  displayName: string;
  organization: string;
  notes: string;
  favorite: boolean;
  emails: ContactEmail[];
  // The nicknames as one comma-separated text.
  nicknames: string;
  fields: ContactField[];
}

export function freshForm(): ContactForm {
  return {
    displayName: '',
    organization: '',
    notes: '',
    favorite: false,
    emails: [{ label: 'home', address: '', primary: true }],
    nicknames: '',
    fields: [],
  };
}

export function formFromContact(contact: Contact): ContactForm {
  const emails = (contact.emails ?? []).map((e) => ({ ...e }));
  return {
    displayName: contact.displayName ?? '',
    organization: contact.organization ?? '',
    notes: contact.notes ?? '',
    favorite: contact.favorite ?? false,
    emails: emails.length > 0 ? emails : freshForm().emails,
    nicknames: (contact.nicknames ?? []).join(', '),
    fields: (contact.fields ?? []).map((f) => ({ ...f })),
  };
}

// The fields the form owns, as the store takes them. Organization and notes
// are present even when cleared (as undefined), so that merging them over a
// stored contact clears the stored ones too.
export type BuiltContact = Pick<Contact, 'displayName' | 'favorite' | 'emails' | 'nicknames' | 'fields'> & {
  organization: string | undefined;
  notes: string | undefined;
};

export function buildContact(form: ContactForm): BuiltContact {
  const organization = form.organization.trim();
  const notes = form.notes.trim();
  return {
    displayName: form.displayName.trim(),
    organization: organization || undefined,
    notes: notes || undefined,
    favorite: form.favorite,
    emails: form.emails.filter((e) => e.address.trim() !== '').map((e) => ({ ...e })),
    nicknames: form.nicknames
      .split(',')
      .map((n) => n.trim())
      .filter((n) => n !== ''),
    fields: form.fields
      .map((f) => ({ name: f.name.trim(), value: f.value.trim() }))
      .filter((f) => f.name !== '' && f.value !== ''),
  };
}

// A contact needs a name or an address to be worth keeping.
export function isKeepable(built: BuiltContact): boolean {
  return built.displayName !== '' || built.emails.length > 0;
}

// Editing keeps the stored contact's id, dates and anything the form does
// not show.
export function mergeEdit(stored: Contact, built: BuiltContact): Partial<Contact> {
  return { ...stored, ...built };
}

export function withEmailAdded(rows: readonly ContactEmail[]): ContactEmail[] {
  return [...rows, { label: 'other', address: '', primary: false }];
}

export function withPrimary(rows: readonly ContactEmail[], index: number): ContactEmail[] {
  return rows.map((row, i) => ({ ...row, primary: i === index }));
}

// The last row is never removed; when the primary one goes, the first
// remaining row takes its place.
export function withEmailRemoved(rows: readonly ContactEmail[], index: number): ContactEmail[] {
  if (rows.length < 2) return [...rows];
  const left = rows.filter((_, i) => i !== index).map((row) => ({ ...row }));
  if (!left.some((row) => row.primary)) left[0].primary = true;
  return left;
}

// The address to show for a contact: the primary one, or else the first.
export function shownAddress(contact: Pick<Contact, 'emails'>): string {
  const emails = contact.emails ?? [];
  return (emails.find((e) => e.primary) ?? emails[0])?.address ?? '';
}

// The name a question about the contact uses.
export function contactLabel(contact: Pick<Contact, 'displayName' | 'emails'>): string {
  return contact.displayName || (contact.emails?.[0]?.address ?? '');
}

export interface GroupDraft {
  id: string;
  name: string;
  notes?: string | null;
  createdAt: string;
  updatedAt: string;
  // The members, one a line.
  memberText: string;
}

export function groupDrafts(groups: readonly ContactGroup[]): GroupDraft[] {
  return groups.map(({ members, ...rest }) => ({ ...rest, memberText: (members ?? []).join('\n') }));
}

export function newGroupDraft(name: string): GroupDraft {
  return { id: '', name, createdAt: '', updatedAt: '', memberText: '' };
}

export function memberLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

// Groups without a name are dropped; member lines are kept as typed, a line
// naming another group included.
export function groupsToSave(drafts: readonly GroupDraft[]): ContactGroupInput[] {
  return drafts
    .map(({ memberText, ...rest }) => ({ ...rest, name: rest.name.trim(), members: memberLines(memberText) }))
    .filter((group) => group.name !== '');
}
