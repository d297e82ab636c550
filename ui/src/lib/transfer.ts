// The transfer picker's list: the whole mailbox tree, depth first, each
// entry labelled with its account and its parents.
import { mailboxLabel, type MailboxNode } from './mailboxes';

export interface TransferEntry {
  id: string;
  name: string;
  type: string;
  label: string;
}

export function transferEntries(
  tree: readonly MailboxNode[],
  accounts: readonly { id: string; name?: string; email?: string }[],
): TransferEntry[] {
  const out: TransferEntry[] = [];
  const walk = (nodes: readonly MailboxNode[], parentLabel: string | null) => {
    for (const node of nodes) {
      let label: string;
      if (parentLabel !== null) label = `${parentLabel} / ${mailboxLabel(node)}`;
      else {
        const account = accounts.find((a) => a.id === node.accountId);
        const who = account?.name || account?.email || '';
        label = who ? `${who} — ${mailboxLabel(node)}` : mailboxLabel(node);
      }
      out.push({ id: node.id, name: node.name, type: node.type, label });
      walk(node.children, label);
    }
  };
  walk(tree, null);
  return out;
}

export function filterTransferEntries(entries: TransferEntry[], query: string): TransferEntry[] {
  const wanted = query.trim().toLowerCase();
  if (!wanted) return entries;
  return entries.filter((e) => e.name.toLowerCase().includes(wanted) || e.label.toLowerCase().includes(wanted));
}
