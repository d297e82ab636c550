// The address book as this window sees it: the contacts of one source (the
// program's own book, or the desktop's books read only), the contact
// groups, the list of sources, and the suggestions of the recipient fields.
// The back end keeps and searches everything; every window holds its own
// copy.
import type {
  Contact,
  ContactEmail,
  ContactField,
  ContactGroup,
  ContactGroupInput,
  ContactInput,
  ContactSource,
  ProviderCapabilities,
  VcardImport,
} from '../generated/ipc';
import { errorText, invoke } from '../lib/bridge';
import { suggestionsFrom, SUGGESTION_LIMIT, type RecipientSuggestion } from '../lib/compose/recipientSearch';
import { locale } from '../lib/i18n.svelte';
import { readStored, writeStored } from '../lib/storage';

export type { RecipientSuggestion };

export type {
  Contact,
  ContactEmail,
  ContactField,
  ContactGroup,
  ContactGroupInput,
  ContactInput,
  ContactSource,
  ProviderCapabilities,
  VcardImport,
};

// The labels the contact form offers for an address.
export type EmailLabel = 'home' | 'work' | 'other';

export const CONTACTS_SOURCE_KEY = 'contactsSource';

export function storedSource(): ContactSource {
  return readStored(CONTACTS_SOURCE_KEY) === 'system' ? 'system' : 'app';
}

// The contact as add_contact and update_contact take it: blank addresses,
// nicknames and half-filled details dropped, empty optional texts left out.
export function normaliseContact(contact: Partial<Contact>): ContactInput {
  const out: ContactInput = {
    id: contact.id ?? '',
    displayName: contact.displayName ?? '',
    emails: (contact.emails ?? []).filter((e) => e.address.trim() !== ''),
    nicknames: (contact.nicknames ?? []).map((n) => n.trim()).filter((n) => n !== ''),
    fields: (contact.fields ?? [])
      .map((f) => ({ name: f.name.trim(), value: f.value.trim() }))
      .filter((f) => f.name !== '' && f.value !== ''),
    favorite: contact.favorite ?? false,
    createdAt: contact.createdAt ?? '',
    updatedAt: contact.updatedAt ?? '',
  };
  if (contact.organization) out.organization = contact.organization;
  if (contact.notes) out.notes = contact.notes;
  return out;
}

// Favourites first, then by name in the window's language.
export function sortContacts(list: readonly Contact[], language: string): Contact[] {
  let collator: Intl.Collator;
  try {
    collator = new Intl.Collator(language);
  } catch {
    collator = new Intl.Collator();
  }
  return [...list].sort(
    (a, b) => Number(b.favorite) - Number(a.favorite) || collator.compare(a.displayName ?? '', b.displayName ?? ''),
  );
}

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export class ContactsStore {
  contacts: Contact[] = $state.raw([]);
  groups: ContactGroup[] = $state.raw([]);
  sources: ProviderCapabilities[] = $state.raw([]);
  activeSource: ContactSource = $state(storedSource());
  sourceError: string | null = $state(null);
  loading = $state(false);
  initialized = $state(false);
  // The back end's text for the last add, update or delete that failed;
  // cleared by the next one that succeeds. The address book shows it where
  // the change was made, so that a change that did not keep is never lost
  // from sight.
  editError: string | null = $state(null);

  sortedContacts = $derived(sortContacts(this.contacts, locale()));

  #initializing: Promise<void> | null = null;

  initialize(): Promise<void> {
    this.#initializing ??= Promise.all([this.loadContacts(), this.loadGroups(), this.loadSources()]).then(() => {
      this.initialized = true;
    });
    return this.#initializing;
  }

  async loadContacts(): Promise<void> {
    this.loading = true;
    try {
      const command = this.activeSource === 'system' ? 'get_system_contacts' : 'get_contacts';
      this.contacts = list<Contact>(await invoke(command));
      this.sourceError = null;
    } catch (err) {
      const text = errorText(err);
      console.error('Failed to load contacts:', text);
      this.contacts = [];
      this.sourceError = text;
    } finally {
      this.loading = false;
    }
  }

  async loadGroups(): Promise<void> {
    try {
      this.groups = list<ContactGroup>(await invoke('get_contact_groups'));
    } catch (err) {
      console.error('Failed to load contact groups:', errorText(err));
      this.groups = [];
    }
  }

  async loadSources(): Promise<void> {
    try {
      this.sources = list<ProviderCapabilities>(await invoke('get_contact_sources'));
    } catch (err) {
      console.error('Failed to load contact sources:', errorText(err));
      this.sources = [];
    }
  }

  async saveGroups(groups: ContactGroupInput[]): Promise<boolean> {
    try {
      this.groups = list<ContactGroup>(await invoke('save_contact_groups', { groups }));
      return true;
    } catch (err) {
      console.error('Failed to save contact groups:', errorText(err));
      return false;
    }
  }

  async expandRecipients(recipients: string[]): Promise<string[]> {
    try {
      return list<string>(await invoke('expand_recipients', { recipients }));
    } catch (err) {
      console.error('Failed to expand recipients:', errorText(err));
      return recipients;
    }
  }

  #failed(lead: string, err: unknown): null {
    const text = errorText(err);
    console.error(lead, text);
    this.editError = text;
    return null;
  }

  async addContact(contact: Partial<Contact>): Promise<Contact | null> {
    try {
      const added = await invoke('add_contact', { contact: normaliseContact(contact) });
      this.contacts = [...this.contacts, added];
      this.editError = null;
      return added;
    } catch (err) {
      return this.#failed('Failed to add contact:', err);
    }
  }

  async updateContact(contact: Partial<Contact>): Promise<Contact | null> {
    try {
      const updated = await invoke('update_contact', { contact: normaliseContact(contact) });
      this.contacts = this.contacts.map((c) => (c.id === updated.id ? updated : c));
      this.editError = null;
      return updated;
    } catch (err) {
      return this.#failed('Failed to update contact:', err);
    }
  }

  async deleteContact(id: string): Promise<boolean> {
    try {
      await invoke('delete_contact', { id });
      this.contacts = this.contacts.filter((c) => c.id !== id);
      this.editError = null;
      return true;
    } catch (err) {
      this.#failed('Failed to delete contact:', err);
      return false;
    }
  }

  async importSystemContacts(): Promise<number | null> {
    try {
      const count = Number(await invoke('import_system_contacts')) || 0;
      if (count > 0 && this.activeSource === 'app') await this.loadContacts();
      return count;
    } catch (err) {
      const text = errorText(err);
      console.error('Failed to import the system address book:', text);
      this.sourceError = text;
      return null;
    }
  }

  // null when no file was chosen; the back end's text when the import failed.
  async importVcard(): Promise<VcardImport | { error: string } | null> {
    try {
      const answer: Partial<VcardImport> | null = await invoke('import_contacts_vcard');
      if (answer === null || answer === undefined) return null;
      const added = Number(answer.added) || 0;
      if (added > 0) await this.loadContacts();
      return {
        added,
        skippedCards: Number(answer.skippedCards) || 0,
        leftOut: Array.isArray(answer.leftOut) ? answer.leftOut : [],
      };
    } catch (err) {
      const error = errorText(err);
      console.error('Failed to import vCard:', error);
      return { error };
    }
  }

  // true when written, null when no file was chosen; the back end's text
  // when the write failed.
  async exportVcard(): Promise<true | { error: string } | null> {
    try {
      return (await invoke('export_contacts_vcard')) === true ? true : null;
    } catch (err) {
      const error = errorText(err);
      console.error('Failed to export vCard:', error);
      return { error };
    }
  }

  async setActiveSource(source: ContactSource): Promise<void> {
    if (source === this.activeSource) return;
    this.activeSource = source;
    writeStored(CONTACTS_SOURCE_KEY, source);
    this.sourceError = null;
    await this.loadContacts();
  }

  // Suggestions for a recipient field: groups by name, then each matching
  // contact's nickname and addresses. The caller orders overlapping answers.
  async searchRecipients(text: string, limit = SUGGESTION_LIMIT): Promise<RecipientSuggestion[]> {
    const trimmed = text.trim();
    if (!trimmed) return [];
    let found: Contact[];
    try {
      // No more contacts than the list has places: each gives one or more.
      found = list<Contact>(await invoke('search_contacts', { query: trimmed, limit }));
    } catch (err) {
      console.error('Contact search failed:', errorText(err));
      return [];
    }
    if (this.groups.length === 0) await this.loadGroups();
    return suggestionsFrom(trimmed, this.groups, found, limit);
  }
}

export const contacts = new ContactsStore();
