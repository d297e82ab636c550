import type { Account } from '../src/stores/accounts.svelte';

// An account as get_accounts sends it: every key present, null where the
// account has no value. A test names what it is about.
export function accountRecord(fields: Pick<Account, 'id' | 'name' | 'email'> & Partial<Account>): Account {
  const server = { host: 'mail.example.test', port: 993, security: 'ssl', auth: 'password', username: null };
  return {
    displayName: null,
    protocol: 'imap',
    incoming: server,
    outgoing: { ...server, port: 465 },
    enabled: true,
    lastSync: null,
    syncError: null,
    identities: [],
    pop: { leaveOnServer: true, deleteAfterDays: 0, skipOverKb: 0 },
    stationeryId: null,
    downloadFullMessages: false,
    watchForNewMail: true,
    messagesPerConnection: null,
    storagePath: null,
    ...fields,
  };
}
