// What the receiving server's delivery checks say about a message: the SPF,
// DKIM and DMARC verdicts of its Authentication-Results, and whether the
// envelope sender belongs to another organisation than the From address.
// Organisations are told apart by registrable domain, as the Public Suffix
// List draws them (tldts carries the list; private suffixes such as
// github.io count, so two of their sites are two owners).
import { locale, t } from '../i18n.svelte';
import { getDomain } from 'tldts';

export type Verdict = 'pass' | 'fail' | 'none' | 'neutral' | 'absent';

export interface DeliverySummary {
  spf: Verdict;
  dkim: Verdict;
  dmarc: Verdict;
  senderMismatch: boolean;
  fromDomain: string | null;
  envelopeDomain: string | null;
}

export function verdictOf(authResults: string | null | undefined, mechanism: 'spf' | 'dkim' | 'dmarc'): Verdict {
  if (!authResults) return 'absent';
  const cut = /authentication-results\s*:/i.exec(authResults);
  const block = cut ? authResults.slice(0, cut.index) : authResults;
  const match = new RegExp(`(?:^|[;\\s])${mechanism}\\s*=\\s*([a-z]+)`, 'i').exec(block);
  if (!match) return 'absent';
  const word = match[1].toLowerCase();
  if (word === 'pass') return 'pass';
  if (word === 'fail' || word === 'softfail' || word === 'permerror') return 'fail';
  if (word === 'none') return 'none';
  return 'neutral';
}

export function domainOf(address: string | null | undefined): string | null {
  if (!address) return null;
  const angle = /<([^>]*)>/.exec(address);
  const text = angle ? angle[1] : address;
  const at = text.lastIndexOf('@');
  if (at < 0) return null;
  const domain = text
    .slice(at + 1)
    .replace(/[>\s,;]+$/, '')
    .trim()
    .toLowerCase();
  return domain === '' ? null : domain;
}

// The registrable domain ("example.co.uk" of "mail.example.co.uk"); a name
// the list cannot place (an address literal, a bare host) stands for itself.
export function organisationOf(domain: string): string {
  return getDomain(domain, { allowPrivateDomains: true }) ?? domain;
}

export function senderMismatch(
  fromAddress: string | null | undefined,
  returnPath: string | null | undefined,
  listId: string | null | undefined,
): { mismatch: boolean; fromDomain: string | null; envelopeDomain: string | null } {
  const fromDomain = domainOf(fromAddress);
  const envelopeDomain = domainOf(returnPath);
  const mismatch =
    fromDomain !== null &&
    envelopeDomain !== null &&
    !(listId && listId.trim() !== '') &&
    (returnPath ?? '').trim() !== '<>' &&
    organisationOf(fromDomain) !== organisationOf(envelopeDomain);
  return { mismatch, fromDomain, envelopeDomain };
}

export function deliverySummary(
  authResults: string | null | undefined,
  fromAddress: string | null | undefined,
  returnPath: string | null | undefined,
  listId: string | null | undefined,
): DeliverySummary | null {
  if (!authResults && !fromAddress && !returnPath && !listId) return null;
  const sender = senderMismatch(fromAddress, returnPath, listId);
  return {
    spf: verdictOf(authResults, 'spf'),
    dkim: verdictOf(authResults, 'dkim'),
    dmarc: verdictOf(authResults, 'dmarc'),
    senderMismatch: sender.mismatch,
    fromDomain: sender.fromDomain,
    envelopeDomain: sender.envelopeDomain,
  };
}

export interface DeliveryWarning {
  label: string;
  title: string;
}

export function deliveryWarning(summary: DeliverySummary | null): DeliveryWarning | null {
  if (!summary) return null;
  if (summary.senderMismatch)
    return {
      label: t('security.senderMismatch'),
      title: t('security.senderMismatchHint', { from: summary.fromDomain, to: summary.envelopeDomain }),
    };
  const failed = (['dmarc', 'spf', 'dkim'] as const).filter((m) => summary[m] === 'fail').map((m) => m.toUpperCase());
  if (failed.length === 0) return null;
  const what = new Intl.ListFormat(locale(), { type: 'conjunction' }).format(failed);
  return {
    label: t('security.deliveryFailed', { what }),
    title: t('security.deliveryFailedHint', { what }),
  };
}

// The signer's address matches the sender when either is empty or both agree.
export function signerMatchesSender(signerEmail: string | null | undefined, fromAddress: string | null | undefined): boolean {
  const raw = signerEmail ?? '';
  const angle = /<([^>]*)>/.exec(raw);
  const signer = (angle ? angle[1] : raw).trim().toLowerCase();
  const from = (fromAddress ?? '').trim().toLowerCase();
  return signer === '' || from === '' || signer === from;
}
