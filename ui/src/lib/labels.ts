// The fixed set of message labels: the fifteen defaults the back end starts
// from, and the editing list that always shows every one of them.

import type { Label } from '../generated/ipc';

export type { Label } from '../generated/ipc';

const DEFAULTS: [string, string][] = [
  ['Red', '#dc2626'],
  ['Orange', '#ea580c'],
  ['Amber', '#b45309'],
  ['Green', '#16a34a'],
  ['Teal', '#0d9488'],
  ['Blue', '#2563eb'],
  ['Indigo', '#4f46e5'],
  ['Purple', '#7c3aed'],
  ['Magenta', '#c026d3'],
  ['Pink', '#db2777'],
  ['Brown', '#92400e'],
  ['Olive', '#4d7c0f'],
  ['Cyan', '#0891b2'],
  ['Slate', '#475569'],
  ['Crimson', '#9f1239'],
];

export const DEFAULT_LABELS: readonly Label[] = DEFAULTS.map(([name, color], i) => ({ id: `label-${i + 1}`, name, color }));

// The list as given, each row copied, followed by every default whose id it
// lacks: a short or empty list still offers all fifteen labels, and a label
// the user renamed keeps its place and its name.
export function completeLabels(labels: readonly Label[]): Label[] {
  const rows = labels.map((l) => ({ id: l.id, name: l.name, color: l.color }));
  const present = new Set(rows.map((l) => l.id));
  for (const fallback of DEFAULT_LABELS) if (!present.has(fallback.id)) rows.push({ ...fallback });
  return rows;
}
