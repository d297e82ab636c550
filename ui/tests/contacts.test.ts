// The address book: the contacts store's rules against a fake shell, the
// contact form and group editor as data, the view's messages, and the
// recipient field asking the store.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import RecipientInput from '../src/components/compose/RecipientInput.svelte';
import {
  buildContact,
  formFromContact,
  freshForm,
  groupDrafts,
  groupsToSave,
  mergeEdit,
  newGroupDraft,
  withEmailAdded,
  withEmailRemoved,
  withPrimary,
} from '../src/lib/contactForm';
import { ContactsStore, normaliseContact, sortContacts, type Contact, type ContactGroup } from '../src/stores/contacts.svelte';
import ContactsView from '../src/views/ContactsView.svelte';
import { installFakeShell, removeFakeShell, type FakeShell } from './fakeShell';

// Every component reaches the store through the module's `contacts`; each
// test gets a fresh one.
let current: ContactsStore;
vi.mock('../src/stores/contacts.svelte', async (importOriginal) => {
  const real = await importOriginal<typeof import('../src/stores/contacts.svelte')>();
  return {
    ...real,
    get contacts() {
      return current;
    },
  };
});

type Handlers = Record<string, (args: Record<string, unknown> | undefined) => unknown>;

function contact(fields: Partial<Contact>): Contact {
  return {
    id: 'c1',
    displayName: 'Ann Archer',
    emails: [{ address: 'ann@example.test', label: 'home', primary: true }],
    organization: null,
    notes: null,
    nicknames: [],
    fields: [],
    favorite: false,
    createdAt: '2026-01-01T00:00:00Z',
    updatedAt: '2026-01-01T00:00:00Z',
    ...fields,
  };
}

function group(fields: Partial<ContactGroup>): ContactGroup {
  return { id: 'g1', name: 'Team', members: ['a@x.test', 'b@x.test'], notes: null, createdAt: '', updatedAt: '', ...fields };
}

const APP = { source: 'app', displayName: 'App Address Book', available: true, read: true, write: true };
const SYSTEM = { source: 'system', displayName: 'System (Evolution Data Server)', available: true, read: true, write: false };

function shell(extra: Handlers = {}): FakeShell {
  return installFakeShell({
    get_contacts: () => [],
    get_contact_groups: () => [],
    get_contact_sources: () => [APP, { ...SYSTEM, available: false, read: false }],
    ...extra,
  });
}

const calls = (fake: FakeShell, command: string) => fake.calls.filter((c) => c.command === command);

let logged: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  localStorage.clear();
  current = new ContactsStore();
  logged = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
});

// The answer of import_contacts_vcard.
const imported = (added: number, skippedCards = 0, leftOut: { property: string; count: number }[] = []) => ({
  added,
  skippedCards,
  leftOut,
});

describe('contacts store', () => {
  it.each([
    [null, 'app'],
    ['system', 'system'],
    ['app', 'app'],
    ['System', 'app'],
    ['rubbish', 'app'],
  ])('contactsSource %j chooses %s', (stored, source) => {
    if (stored !== null) localStorage.setItem('contactsSource', stored);
    expect(new ContactsStore().activeSource).toBe(source);
  });

  it('initialises once: the three loads, each command asked once', async () => {
    const fake = shell({ get_contacts: () => [contact({})], get_contact_groups: () => [group({})] });
    await Promise.all([current.initialize(), current.initialize()]);
    await current.initialize();
    expect(current.initialized).toBe(true);
    expect(fake.calls.map((c) => c.command).sort()).toEqual(['get_contact_groups', 'get_contact_sources', 'get_contacts']);
    expect([current.contacts.length, current.groups.length, current.sources.length]).toEqual([1, 1, 2]);
  });

  it.each([
    ['get_contacts', 'Failed to load contacts:', () => current.loadContacts(), () => current.contacts],
    ['get_contact_groups', 'Failed to load contact groups:', () => current.loadGroups(), () => current.groups],
    ['get_contact_sources', 'Failed to load contact sources:', () => current.loadSources(), () => current.sources],
  ])('a failed %s is logged and leaves an empty list', async (command, lead, load, read) => {
    shell({ [command]: () => Promise.reject('disk on fire') });
    current.contacts = [contact({})];
    current.groups = [group({})];
    current.sources = [APP as never];
    await load();
    expect(read()).toEqual([]);
    expect(logged).toHaveBeenCalledWith(lead, 'disk on fire');
  });

  it('reads the desktop books for "system"; their failure is the source error until a load succeeds', async () => {
    let fail = true;
    const fake = shell({
      get_system_contacts: () => (fail ? Promise.reject('Evolution Data Server did not answer') : [contact({ id: 's1' })]),
      get_contacts: () => [contact({ id: 'a1' })],
    });
    localStorage.setItem('contactsSource', 'system');
    const desktop = new ContactsStore();
    await desktop.loadContacts();
    expect([desktop.contacts, desktop.sourceError]).toEqual([[], 'Evolution Data Server did not answer']);
    fail = false;
    await desktop.loadContacts();
    expect([desktop.contacts.map((c) => c.id), desktop.sourceError]).toEqual([['s1'], null]);
    fail = true;
    await desktop.loadContacts();
    await desktop.setActiveSource('app');
    expect([desktop.contacts.map((c) => c.id), desktop.sourceError]).toEqual([['a1'], null]);
    expect(localStorage.getItem('contactsSource')).toBe('app');
    const before = fake.calls.length;
    await desktop.setActiveSource('app');
    expect(fake.calls.length).toBe(before);
  });

  it.each([
    [
      'blank addresses, nicknames and half details dropped; empty texts left out',
      {
        displayName: 'Ann',
        organization: '',
        notes: '',
        emails: [
          { address: ' ann@x.test ', label: 'home', primary: true },
          { address: '   ', label: 'work', primary: false },
        ],
        nicknames: [' annie ', ' ', ''],
        fields: [
          { name: ' Phone ', value: ' +44 1 ' },
          { name: 'Fax', value: ' ' },
          { name: ' ', value: '123' },
        ],
      },
      {
        id: '',
        displayName: 'Ann',
        emails: [{ address: ' ann@x.test ', label: 'home', primary: true }],
        nicknames: ['annie'],
        fields: [{ name: 'Phone', value: '+44 1' }],
        favorite: false,
        createdAt: '',
        updatedAt: '',
      },
    ],
    [
      'an empty record gets its defaults',
      {},
      { id: '', displayName: '', emails: [], nicknames: [], fields: [], favorite: false, createdAt: '', updatedAt: '' },
    ],
    [
      'organization, notes, id and dates kept',
      { id: 'c9', organization: 'Acme', notes: 'n', favorite: true, createdAt: 'T1', updatedAt: 'T2' },
      {
        id: 'c9',
        displayName: '',
        emails: [],
        nicknames: [],
        fields: [],
        favorite: true,
        createdAt: 'T1',
        updatedAt: 'T2',
        organization: 'Acme',
        notes: 'n',
      },
    ],
  ] as [string, Partial<Contact>, Contact][])('normalising: %s', (_what, given, expected) => {
    expect(normaliseContact(given)).toEqual(expected);
  });

  it('sorts favourites first, then by name in the language', () => {
    const list = [
      contact({ id: 'z', displayName: 'Zoë' }),
      contact({ id: 'e', displayName: 'Émile' }),
      contact({ id: 'a', displayName: 'adam' }),
      contact({ id: 'f', displayName: 'Yann', favorite: true }),
      contact({ id: 'n', displayName: '' }),
    ];
    expect(sortContacts(list, 'fr').map((c) => c.id)).toEqual(['f', 'n', 'a', 'e', 'z']);
    expect(list.map((c) => c.id)).toEqual(['z', 'e', 'a', 'f', 'n']);
  });

  it('adds, updates and deletes in the list as the back end answers', async () => {
    const fake = shell({
      add_contact: (args) => ({ ...(args!.contact as Contact), id: 'new', createdAt: 'T', updatedAt: 'T' }),
      update_contact: (args) => ({ ...(args!.contact as Contact), updatedAt: 'T2' }),
      delete_contact: () => null,
    });
    current.contacts = [contact({ id: 'c1' })];
    const added = await current.addContact({ displayName: 'Bo', emails: [{ address: ' ', label: 'home', primary: true }] });
    expect(calls(fake, 'add_contact')[0].args!.contact).toMatchObject({ id: '', displayName: 'Bo', emails: [] });
    expect(added?.id).toBe('new');
    await current.updateContact({ ...contact({ id: 'c1' }), displayName: 'Ann B' });
    expect(current.contacts.map((c) => [c.id, c.displayName])).toEqual([
      ['c1', 'Ann B'],
      ['new', 'Bo'],
    ]);
    expect(await current.deleteContact('c1')).toBe(true);
    expect(current.contacts.map((c) => c.id)).toEqual(['new']);
  });

  it.each([
    ['add_contact', 'Failed to add contact:', (s: ContactsStore) => s.addContact({ displayName: 'X' }), null],
    ['update_contact', 'Failed to update contact:', (s: ContactsStore) => s.updateContact(contact({})), null],
    ['delete_contact', 'Failed to delete contact:', (s: ContactsStore) => s.deleteContact('c1'), false],
  ] as const)('a failed %s leaves the list, is logged and kept as the edit error', async (command, lead, run, answer) => {
    shell({ [command]: () => Promise.reject('Contact not found: c1') });
    current.contacts = [contact({})];
    expect(await run(current)).toBe(answer);
    expect(current.contacts).toEqual([contact({})]);
    expect(current.editError).toBe('Contact not found: c1');
    expect(logged).toHaveBeenCalledWith(lead, 'Contact not found: c1');
  });

  it.each([
    // answer of import_system_contacts, source, result, contacts reloaded
    [3, 'app', 3, true],
    [0, 'app', 0, false],
    [3, 'system', 3, false],
  ] as const)('copying the desktop books answering %s with %s shown gives %s', async (answer, source, result, reloaded) => {
    const fake = shell({ import_system_contacts: () => answer, get_system_contacts: () => [] });
    current.activeSource = source;
    expect(await current.importSystemContacts()).toBe(result);
    expect(calls(fake, 'get_contacts').length > 0).toBe(reloaded);
  });

  it('a failed copy of the desktop books is the source error', async () => {
    shell({ import_system_contacts: () => Promise.reject('Evolution Data Server did not answer') });
    expect(await current.importSystemContacts()).toBeNull();
    expect(current.sourceError).toBe('Evolution Data Server did not answer');
  });

  it.each([
    // what the back end does, its answer, result, contacts reloaded
    ['cancelled', () => null, null, false],
    ['two read', () => imported(2, 1, [{ property: 'PHOTO', count: 2 }]), imported(2, 1, [{ property: 'PHOTO', count: 2 }]), true],
    ['nothing read', () => imported(0), imported(0), false],
    ['failed', () => Promise.reject('Failed to read vCard file: bad'), { error: 'Failed to read vCard file: bad' }, false],
  ])('a vCard import %s gives %s', async (_what, answer, result, reloaded) => {
    const fake = shell({ import_contacts_vcard: answer });
    expect(await current.importVcard()).toEqual(result);
    expect(calls(fake, 'get_contacts').length > 0).toBe(reloaded);
  });

  it.each([
    ['written', () => true, true],
    ['cancelled', () => false, null],
    ['failed', () => Promise.reject('Failed to write vCard file: disk full'), { error: 'Failed to write vCard file: disk full' }],
  ])('a vCard export %s gives %s', async (_what, answer, result) => {
    shell({ export_contacts_vcard: answer });
    expect(await current.exportVcard()).toEqual(result);
  });

  it('saving groups takes the returned list; a failure keeps the list and says so', async () => {
    let fail = false;
    shell({
      save_contact_groups: (args) =>
        fail ? Promise.reject('read-only') : (args!.groups as ContactGroup[]).map((g, i) => ({ ...g, id: g.id || `new${i}` })),
    });
    expect(await current.saveGroups([group({ id: '' })])).toBe(true);
    expect(current.groups.map((g) => g.id)).toEqual(['new0']);
    fail = true;
    expect(await current.saveGroups([])).toBe(false);
    expect(current.groups.map((g) => g.id)).toEqual(['new0']);
    expect(logged).toHaveBeenCalledWith('Failed to save contact groups:', 'read-only');
  });

  it('expanding recipients hands back the list unchanged when the back end fails', async () => {
    shell({ expand_recipients: () => Promise.reject('no book') });
    expect(await current.expandRecipients(['Team', 'a@x.test'])).toEqual(['Team', 'a@x.test']);
    expect(logged).toHaveBeenCalledWith('Failed to expand recipients:', 'no book');
  });
});

describe('recipient suggestions', () => {
  const three = contact({
    id: 't',
    displayName: 'Tess Three',
    emails: ['t1', 't2', 't3'].map((a, i) => ({ address: `${a}@x.test`, label: 'home' as const, primary: i === 0 })),
  });

  it.each([
    ['three addresses of one contact', 'tess', [], [three], 8, ['Tess Three <t1@x.test>', 'Tess Three <t2@x.test>', 'Tess Three <t3@x.test>']],
    [
      'a group and seven addresses fill the list of eight',
      'x.test',
      [group({ name: 'x.test people' })],
      [three, contact({ id: 'm', displayName: 'Many', emails: ['a', 'b', 'c', 'd', 'e'].map((a) => ({ address: `${a}@x.test`, label: 'home' as const, primary: false })) }), contact({ id: 'late', displayName: 'Late', emails: [{ address: 'late@x.test', label: 'home', primary: true }] })],
      8,
      ['x.test people', 'Tess Three <t1@x.test>', 'Tess Three <t2@x.test>', 'Tess Three <t3@x.test>', 'Many <a@x.test>', 'Many <b@x.test>', 'Many <c@x.test>', 'Many <d@x.test>'],
    ],
    [
      'a nickname comes before the addresses and is inserted bare',
      'bobb',
      [],
      [contact({ displayName: 'Robert Smith, Jr.', nicknames: ['bob', 'bobby'], emails: [{ address: 'rob@x.test', label: 'work', primary: true }] })],
      8,
      ['bobby', '"Robert Smith, Jr." <rob@x.test>'],
    ],
    ['a group name in any case, with its member count', 'tEAm', [group({ name: 'Team', members: ['a', 'b', 'c'] })], [], 8, ['Team']],
    ['a limit of two', 'tess', [], [three], 2, ['Tess Three <t1@x.test>', 'Tess Three <t2@x.test>']],
  ] as [string, string, ContactGroup[], Contact[], number, string[]][])('%s', async (_what, text, groups, found, limit, expected) => {
    const fake = shell({ search_contacts: () => found, get_contact_groups: () => groups });
    const answer = await current.searchRecipients(`  ${text} `, limit);
    expect(answer.map((s) => s.formatted)).toEqual(expected);
    // The back end answers no more contacts than there are places to show.
    expect(calls(fake, 'search_contacts')[0].args).toEqual({ query: text, limit });
    if (groups.length) expect(answer[0].memberCount).toBe(groups[0].members.length);
  });

  it('names a nickname match by the contact, or by the nickname without a name', async () => {
    shell({
      search_contacts: () => [
        contact({ id: 'n1', displayName: 'Robert', nicknames: ['bob'], emails: [] }),
        contact({ id: 'n2', displayName: '', nicknames: ['bobcat'], emails: [] }),
      ],
    });
    expect(await current.searchRecipients('bob')).toEqual([
      { name: 'Robert', email: 'bob', formatted: 'bob', nickname: 'bob' },
      { name: 'bobcat', email: 'bobcat', formatted: 'bobcat', nickname: 'bobcat' },
    ]);
  });

  it('a blank text asks nothing; groups are read only while none are known', async () => {
    const fake = shell({ search_contacts: () => [], get_contact_groups: () => [group({})] });
    expect(await current.searchRecipients('   ')).toEqual([]);
    expect(fake.calls).toEqual([]);
    await current.searchRecipients('te');
    await current.searchRecipients('tea');
    expect(calls(fake, 'get_contact_groups')).toHaveLength(1);
  });

  it('a failed search gives no suggestions and is logged', async () => {
    shell({ search_contacts: () => Promise.reject('poisoned lock') });
    expect(await current.searchRecipients('ann')).toEqual([]);
    expect(logged).toHaveBeenCalledWith('Contact search failed:', 'poisoned lock');
  });

  it('the recipient field asks the contacts store and inserts the chosen address', async () => {
    const fake = shell({ search_contacts: () => [contact({})] });
    render(RecipientInput, { value: 'bo@x.test, ' });
    const input = screen.getByRole('combobox') as HTMLInputElement;
    await fireEvent.input(input, { target: { value: 'bo@x.test, an' } });
    const option = await screen.findByRole('option');
    expect(calls(fake, 'search_contacts')[0].args).toEqual({ query: 'an', limit: 8 });
    await fireEvent.mouseDown(option);
    expect(input.value).toBe('bo@x.test, Ann Archer <ann@example.test>, ');
  });
});

describe('contact form and group editor', () => {
  const rows = [
    { label: 'home' as const, address: 'a@x', primary: true },
    { label: 'work' as const, address: 'b@x', primary: false },
    { label: 'other' as const, address: 'c@x', primary: false },
  ];

  it.each([
    ['adding a row', withEmailAdded(rows.slice(0, 1)), [['a@x', true], ['', false]]],
    ['starring the third row', withPrimary(rows, 2), [['a@x', false], ['b@x', false], ['c@x', true]]],
    ['removing the primary row', withEmailRemoved(rows, 0), [['b@x', true], ['c@x', false]]],
    ['removing another row', withEmailRemoved(rows, 1), [['a@x', true], ['c@x', false]]],
    ['removing the only row', withEmailRemoved(rows.slice(0, 1), 0), [['a@x', true]]],
  ] as const)('%s', (_what, result, expected) => {
    expect(result.map((r) => [r.address, r.primary])).toEqual(expected);
  });

  it('a fresh form has one primary home row; a contact without addresses gets it too', () => {
    expect(freshForm().emails).toEqual([{ label: 'home', address: '', primary: true }]);
    const form = formFromContact(contact({ emails: [], nicknames: ['annie', 'aa'], organization: 'Acme' }));
    expect([form.emails, form.nicknames, form.organization]).toEqual([freshForm().emails, 'annie, aa', 'Acme']);
  });

  it('builds from the form: trimmed texts, split nicknames, complete details', () => {
    const form = {
      ...freshForm(),
      displayName: '  Ann  ',
      organization: '   ',
      notes: ' hi ',
      nicknames: ' annie, , aa ,',
      fields: [
        { name: ' Phone ', value: ' 1 ' },
        { name: 'Fax', value: '' },
      ],
    };
    expect(buildContact(form)).toEqual({
      displayName: 'Ann',
      organization: undefined,
      notes: 'hi',
      favorite: false,
      emails: [],
      nicknames: ['annie', 'aa'],
      fields: [{ name: 'Phone', value: '1' }],
    });
  });

  it('an edit keeps the stored id and dates, and clears an emptied organization', () => {
    const stored = contact({ organization: 'Acme', notes: 'old' });
    const merged = normaliseContact(mergeEdit(stored, buildContact({ ...formFromContact(stored), organization: ' ' })));
    expect(merged).toMatchObject({ id: 'c1', createdAt: stored.createdAt, updatedAt: stored.updatedAt, notes: 'old' });
    expect('organization' in merged).toBe(false);
  });

  it('saves groups without blank names or member lines, other groups named as typed', () => {
    const drafts = [
      ...groupDrafts([group({ id: 'g1', name: ' Team ', members: ['a@x'] })]),
      { ...newGroupDraft('New Group'), name: '   ', memberText: 'x@y' },
      { ...newGroupDraft('New Group'), name: 'All', memberText: 'Team\n\n  Bo <bo@x>  \n' },
    ];
    expect(groupsToSave(drafts)).toEqual([
      { id: 'g1', name: 'Team', members: ['a@x'], notes: null, createdAt: '', updatedAt: '' },
      { id: '', name: 'All', members: ['Team', 'Bo <bo@x>'], createdAt: '', updatedAt: '' },
    ]);
  });
});

describe('address book view', () => {
  const dialog = () => screen.getByRole('dialog');
  const typeIn = (element: HTMLElement, value: string) => fireEvent.input(element, { target: { value } });

  it('shows an unreadable desktop book as the source error; the program\'s book clears it', async () => {
    localStorage.setItem('contactsSource', 'system');
    current = new ContactsStore();
    shell({
      get_contact_sources: () => [APP, SYSTEM],
      get_system_contacts: () => Promise.reject('Evolution Data Server did not answer'),
      get_contacts: () => [contact({})],
    });
    render(ContactsView);
    expect((await screen.findByRole('alert')).textContent).toBe('Evolution Data Server did not answer');
    await fireEvent.click(screen.getByRole('button', { name: 'App Address Book' }));
    await screen.findByText('Ann Archer');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a missing desktop book is dimmed and named; without it the page says what brings contacts in', async () => {
    shell();
    render(ContactsView);
    const system = (await screen.findByText(/System \(Evolution Data Server\)/)).closest('button') as HTMLButtonElement;
    expect([system.disabled, system.title, system.textContent!.includes('(not found)')]).toEqual([
      true,
      'Not found on this system — use Import vCard to bring in these contacts',
      true,
    ]);
    await screen.findByText(/No system address book found/);
    await screen.findByText('No contacts yet.');
  });

  it('while the desktop books are shown: no edit or delete, but groups are saved', async () => {
    localStorage.setItem('contactsSource', 'system');
    current = new ContactsStore();
    const fake = shell({
      get_contact_sources: () => [APP, SYSTEM],
      get_system_contacts: () => [contact({ id: 's1', displayName: 'Desk Top' })],
      get_contact_groups: () => [group({})],
      save_contact_groups: (args) => args!.groups,
    });
    render(ContactsView);
    await screen.findByText('Desk Top');
    expect(screen.queryByRole('button', { name: 'Edit' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    await screen.findByText(/These are your system contacts/);
    await screen.findByDisplayValue('Team');
    await fireEvent.click(screen.getByRole('button', { name: 'Save Groups' }));
    await screen.findByText('Groups saved.');
    expect(calls(fake, 'save_contact_groups')[0].args).toEqual({ groups: [group({})] });
  });

  it('refuses a form with neither name nor address, and adds one with a name only', async () => {
    const fake = shell({ add_contact: (args) => ({ ...(args!.contact as Contact), id: 'n1' }) });
    render(ContactsView);
    await fireEvent.click(await screen.findByRole('button', { name: '+ Add Contact' }));
    await fireEvent.click(within(dialog()).getByRole('button', { name: 'Add' }));
    expect(within(dialog()).getByRole('alert').textContent).toBe('A name or at least one email is required.');
    expect(calls(fake, 'add_contact')).toEqual([]);
    await typeIn(within(dialog()).getByLabelText('Name'), 'Only Name');
    await fireEvent.click(within(dialog()).getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls(fake, 'add_contact')[0].args!.contact).toMatchObject({ displayName: 'Only Name', emails: [] });
    await screen.findByText('Only Name');
  });

  it('builds the addresses from the rows as edited: added, starred, removed', async () => {
    const fake = shell({ add_contact: (args) => ({ ...(args!.contact as Contact), id: 'n2' }) });
    render(ContactsView);
    await fireEvent.click(await screen.findByRole('button', { name: '+ Add Contact' }));
    const addresses = () => within(dialog()).getAllByPlaceholderText('Email addresses') as HTMLInputElement[];
    expect(within(dialog()).queryByRole('button', { name: 'Remove' })).toBeNull();
    await typeIn(addresses()[0], 'home@x.test');
    await fireEvent.click(within(dialog()).getByRole('button', { name: '+ Add email' }));
    await typeIn(addresses()[1], 'work@x.test');
    await fireEvent.change(within(dialog()).getAllByRole('combobox')[1], { target: { value: 'work' } });
    await fireEvent.click(within(dialog()).getByRole('button', { name: '+ Add email' }));
    await typeIn(addresses()[2], 'spare@x.test');
    // the second row becomes primary, then the first goes
    await fireEvent.click(within(dialog()).getAllByRole('button', { name: 'Make this the primary address' })[0]);
    await fireEvent.click(within(dialog()).getAllByRole('button', { name: 'Remove' })[0]);
    await fireEvent.click(within(dialog()).getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(calls(fake, 'add_contact')).toHaveLength(1));
    expect((calls(fake, 'add_contact')[0].args!.contact as Contact).emails).toEqual([
      { label: 'work', address: 'work@x.test', primary: true },
      { label: 'other', address: 'spare@x.test', primary: false },
    ]);
  });

  it('spell-checks no address, however many rows it has', async () => {
    shell();
    render(ContactsView);
    await fireEvent.click(await screen.findByRole('button', { name: '+ Add Contact' }));
    for (let i = 0; i < 6; i++) await fireEvent.click(within(dialog()).getByRole('button', { name: '+ Add email' }));
    const addresses = within(dialog()).getAllByPlaceholderText('Email addresses') as HTMLInputElement[];
    expect(addresses).toHaveLength(7);
    expect(addresses.map((field) => field.getAttribute('spellcheck'))).toEqual(Array(7).fill('false'));
  });

  it('an edit the back end refuses stays in the dialog with its reason, as typed', async () => {
    let refuse = true;
    shell({
      get_contacts: () => [contact({})],
      update_contact: (args) => (refuse ? Promise.reject('Contact not found: c1') : args!.contact),
    });
    render(ContactsView);
    await fireEvent.click(await screen.findByRole('button', { name: 'Edit' }));
    expect(within(dialog()).getByRole('heading').textContent).toBe('Edit Contact');
    await typeIn(within(dialog()).getByLabelText('Name'), 'Ann Changed');
    await fireEvent.click(within(dialog()).getByRole('button', { name: 'Save' }));
    const alert = await within(dialog()).findByRole('alert');
    expect(alert.textContent).toBe('Could not save the contact: Contact not found: c1');
    expect((within(dialog()).getByLabelText('Name') as HTMLInputElement).value).toBe('Ann Changed');
    expect(screen.getByText('Ann Archer')).toBeTruthy();
    refuse = false;
    await fireEvent.click(within(dialog()).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await screen.findByText('Ann Changed');
  });

  it('asks before deleting, by name or else address, and says when the delete failed', async () => {
    shell({
      get_contacts: () => [contact({ displayName: '', emails: [{ address: 'x@y.test', label: 'home', primary: true }] })],
      delete_contact: () => Promise.reject('read-only file system'),
    });
    render(ContactsView);
    await screen.findByText('(No name)');
    await fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    const ask = screen.getByRole('alertdialog');
    expect(within(ask).getByRole('heading').textContent).toBe('Delete contact "x@y.test"?');
    await fireEvent.click(within(ask).getByRole('button', { name: 'Delete' }));
    await screen.findByText('Could not delete the contact: read-only file system');
    expect(screen.getByText('(No name)')).toBeTruthy();
  });

  it.each([
    ['Import vCard', 'Imported 1 contact.', { import_contacts_vcard: () => imported(1) }],
    ['Import vCard', 'Imported 3 contacts.', { import_contacts_vcard: () => imported(3) }],
    [
      'Import vCard',
      'Imported 3 contacts. 1 card could not be used (no name or email address, or incomplete). Not imported, as ' +
        'the address book has no place for them: photos (2), postal addresses (5), GEO (1).',
      {
        import_contacts_vcard: () =>
          imported(3, 1, [
            { property: 'PHOTO', count: 2 },
            { property: 'ADR', count: 5 },
            { property: 'GEO', count: 1 },
          ]),
      },
    ],
    [
      'Import vCard',
      'Imported 0 contacts. 2 cards could not be used (no name or email address, or incomplete).',
      { import_contacts_vcard: () => imported(0, 2) },
    ],
    [
      'Import vCard',
      'Failed to read vCard file: stream did not contain valid UTF-8',
      { import_contacts_vcard: () => Promise.reject('Failed to read vCard file: stream did not contain valid UTF-8') },
    ],
    ['Export vCard', 'Contacts exported.', { export_contacts_vcard: () => true }],
    [
      'Export vCard',
      'Failed to write vCard file: No such file or directory',
      { export_contacts_vcard: () => Promise.reject('Failed to write vCard file: No such file or directory') },
    ],
    ['Copy to Larkwhistle', 'Could not read the system address book.', { import_system_contacts: () => Promise.reject('no bus') }],
    ['Copy to Larkwhistle', 'Nothing new — every system contact is already in Larkwhistle.', { import_system_contacts: () => 0 }],
    ['Copy to Larkwhistle', 'Copied 1 contact into Larkwhistle.', { import_system_contacts: () => 1 }],
    ['Copy to Larkwhistle', 'Copied 4 contacts into Larkwhistle.', { import_system_contacts: () => 4 }],
  ] as [string, string, Handlers][])('%s says "%s"', async (button, text, handlers) => {
    localStorage.setItem('contactsSource', button === 'Copy to Larkwhistle' ? 'system' : 'app');
    current = new ContactsStore();
    shell({ get_contact_sources: () => [APP, SYSTEM], get_system_contacts: () => [], ...handlers });
    render(ContactsView);
    await fireEvent.click(await screen.findByRole('button', { name: button }));
    expect((await screen.findByRole('status')).textContent).toBe(text);
  });

  it.each([
    ['import_contacts_vcard', 'Import vCard', null],
    ['export_contacts_vcard', 'Export vCard', false],
  ])('a cancelled %s says nothing', async (command, button, answer) => {
    const fake = shell({ [command]: () => answer });
    render(ContactsView);
    await fireEvent.click(await screen.findByRole('button', { name: button }));
    await waitFor(() => expect(calls(fake, command)).toHaveLength(1));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('edits groups: counts members as typed, adds and removes cards, saves only on the button', async () => {
    const fake = shell({
      get_contact_groups: () => [group({})],
      save_contact_groups: (args) => (args!.groups as ContactGroup[]).map((g) => ({ ...g, id: g.id || 'fresh' })),
    });
    render(ContactsView);
    await screen.findByText('2 members');
    const members = screen.getAllByRole('textbox').find((e) => e.tagName === 'TEXTAREA')!;
    await typeIn(members, 'a@x.test\n\n');
    await screen.findByText('1 member');
    await fireEvent.click(screen.getByRole('button', { name: '+ Add Group' }));
    expect(screen.getByDisplayValue('New Group')).toBeTruthy();
    await fireEvent.click(screen.getAllByRole('button', { name: 'Remove group' })[0]);
    expect(screen.queryByDisplayValue('Team')).toBeNull();
    expect(calls(fake, 'save_contact_groups')).toEqual([]);
    await fireEvent.click(screen.getByRole('button', { name: 'Save Groups' }));
    await screen.findByText('Groups saved.');
    expect(calls(fake, 'save_contact_groups')[0].args).toEqual({
      groups: [{ id: '', name: 'New Group', members: [], createdAt: '', updatedAt: '' }],
    });
  });

  it('a failed group save says so and keeps the editor', async () => {
    shell({ get_contact_groups: () => [group({})], save_contact_groups: () => Promise.reject('read-only') });
    render(ContactsView);
    await screen.findByDisplayValue('Team');
    await fireEvent.click(screen.getByRole('button', { name: 'Save Groups' }));
    await screen.findByText('Failed to save groups.');
    expect(screen.getByDisplayValue('Team')).toBeTruthy();
  });

  it('lists favourites first with their star, each with its primary address and organization', async () => {
    shell({
      get_contacts: () => [
        contact({ id: 'b', displayName: 'Bea', organization: 'Acme' }),
        contact({
          id: 'z',
          displayName: 'Zed',
          favorite: true,
          emails: [
            { address: 'first@x.test', label: 'home', primary: false },
            { address: 'main@x.test', label: 'work', primary: true },
          ],
        }),
      ],
    });
    render(ContactsView);
    await screen.findByText('Bea');
    const rows = [...document.querySelectorAll('.contact')].map((row) => row.textContent!.replace(/\s+/g, ' ').trim());
    expect(rows).toEqual(['⭐ Zed main@x.test Edit Delete', 'Bea ann@example.test Acme Edit Delete']);
    expect(screen.getByTitle('Favorite').textContent).toBe('⭐');
  });
});

