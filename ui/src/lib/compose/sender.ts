// Whom a draft goes out from: the choices the From field offers (every
// account and each of its identities; a redirect only names the account it
// goes by way of), the choice a draft holds, and the address it sends as.
import { addressOfLabel } from '../addresses';
import type { Identity } from './drafts';

export interface FromChoice {
  value: string;
  label: string;
}

export interface SendingAccount {
  id: string;
  name: string;
  email: string;
  identities?: unknown;
}

export function identitiesOf(account: SendingAccount | undefined): Identity[] {
  const list = account?.identities;
  return Array.isArray(list) ? (list as Identity[]) : [];
}

// `byWayOf` names an account a redirect goes through; without it every
// account and identity is offered under its own name.
export function fromChoices(accounts: readonly SendingAccount[], byWayOf: ((name: string) => string) | null): FromChoice[] {
  const out: FromChoice[] = [];
  if (byWayOf) {
    for (const a of accounts) out.push({ value: a.id, label: byWayOf(`${a.name} <${a.email}>`) });
    return out;
  }
  for (const a of accounts) {
    out.push({ value: a.id, label: `${a.name} <${a.email}>` });
    for (const i of identitiesOf(a)) out.push({ value: `${a.id}::${i.id}`, label: `${i.name} <${i.email}>` });
  }
  return out;
}

export function fromValueOf(draft: { accountId: string; identityId?: string } | null): string {
  if (!draft) return '';
  return draft.identityId ? `${draft.accountId}::${draft.identityId}` : draft.accountId;
}

export function parseFromValue(value: string): { accountId: string; identityId?: string } {
  const [accountId, identityId] = value.split('::');
  return identityId ? { accountId, identityId } : { accountId };
}

// The address of the chosen sender; a redirect goes out as the account.
export function senderAddressOf(
  choices: readonly FromChoice[],
  value: string,
  accounts: readonly SendingAccount[],
  redirect: boolean,
): string {
  const choice = choices.find((c) => c.value === value);
  if (!choice) return '';
  if (redirect) return accounts.find((a) => a.id === choice.value)?.email ?? '';
  return addressOfLabel(choice.label);
}
