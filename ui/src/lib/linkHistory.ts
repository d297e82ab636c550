// The entries of the link history as the view shows them.

import type { LinkVisit } from '../generated/ipc';

export type { LinkVisit };

// With a blank filter every entry; else those whose address or subject
// holds the filter, ignoring case.
export function filterVisits(visits: readonly LinkVisit[], filter: string): LinkVisit[] {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return [...visits];
  return visits.filter(
    (v) => v.url.toLowerCase().includes(needle) || (v.subject ?? '').toLowerCase().includes(needle),
  );
}

// The host of an address; the address itself when it is no URL.
export function linkHost(url: string): string {
  try {
    const host = new URL(url).host;
    return host === '' ? url : host;
  } catch {
    return url;
  }
}

export function visitTime(openedAt: string, locale: string): string {
  const time = Date.parse(openedAt);
  return Number.isNaN(time) ? '' : new Date(time).toLocaleString(locale);
}
