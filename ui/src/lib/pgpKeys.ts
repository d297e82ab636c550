// The OpenPGP key records the back end lists, and how the keys panel writes
// them: fingerprints in groups of four, export file names, dates.
import type { PgpKey } from '../generated/ipc';
import { t } from './i18n.svelte';

export type { PgpKey };

export function groupFingerprint(fingerprint: string): string {
  return (fingerprint.match(/.{1,4}/g) ?? []).join(' ');
}

// The grouped fingerprint as two halves, so that a narrow row breaks it in
// the middle (five groups over five for a 40-digit one) and nowhere else.
export function fingerprintHalves(fingerprint: string): string[] {
  const groups = fingerprint.match(/.{1,4}/g) ?? [];
  const half = Math.ceil(groups.length / 2);
  return [groups.slice(0, half).join(' '), groups.slice(half).join(' ')].filter((part) => part !== '');
}

// The first address (else the fingerprint) with every character outside
// letters, digits and "_.@-" made "_", then "-secret" for a secret part.
export function exportFileName(key: Pick<PgpKey, 'emails' | 'fingerprint'>, secret: boolean): string {
  const base = (key.emails[0] || key.fingerprint).replace(/[^\p{L}\p{N}_.@-]/gu, '_');
  return `${base}${secret ? '-secret' : ''}.asc`;
}

export function createdDate(created: string, locale?: string): string {
  const time = Date.parse(created);
  return Number.isNaN(time) ? '' : new Date(time).toLocaleDateString(locale);
}

export function importedText(fingerprints: readonly string[]): string {
  return fingerprints.length === 1 ? t('pgp.keyImported') : t('pgp.keysImported', { count: fingerprints.length });
}
