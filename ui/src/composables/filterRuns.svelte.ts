// Filters run by hand over the selected messages, the make-filter trigger,
// and the watcher that carries out the effects a check hands over (in the
// main window only: every window hears of the same new mail).
import { untrack } from 'svelte';
import { errorText, isMainWindow } from '../lib/bridge';
import { printLoader, runFilterEffects, timerWait, type Wait } from '../lib/filterEffects';
import { t } from '../lib/i18n.svelte';
import type { Message } from '../lib/messageRecord';
import { accounts } from '../stores/accounts.svelte';
import { filters, type FilterRunReport } from '../stores/filters.svelte';
import { messages } from '../stores/messages.svelte';

printLoader.load = (id) => messages.loadMessage(id) as unknown as Promise<Message>;

export const SHOW_MAKE_FILTER = 'show-make-filter';

function messagesText(n: number): string {
  return n === 1 ? t('filters.oneMessage') : t('filters.manyMessages', { count: n });
}

// The alert after a run, its parts separated by empty lines.
export function filterReportText(report: FilterRunReport, count: number): string {
  const parts: string[] = [];
  if (report.affected === 0) parts.push(t('filters.noneMatched', { what: messagesText(count) }));
  // "messages" goes by the number gone over: one of one is a message.
  else if (report.relocated > 0)
    parts.push(
      t(report.examined === 1 ? 'filters.filteredMovedOne' : 'filters.filteredMoved', {
        count: report.affected,
        total: report.examined,
        moved: report.relocated,
      }),
    );
  else parts.push(t(report.examined === 1 ? 'filters.filteredOne' : 'filters.filtered', { count: report.affected, total: report.examined }));
  if (report.truncated) parts.push(t('filters.truncated'));
  if (report.relayCapped) parts.push(t('filters.relayCapped'));
  const errors = Array.isArray(report.errors) ? report.errors : [];
  if (errors.length > 0) parts.push(errors.join('\n'));
  return parts.join('\n\n');
}

const effectsFailed = (err: unknown) => console.warn('Could not carry out filter effects:', errorText(err));

// Over the given messages, by default the selection.
export async function runManualFilters(ids: string[] = messages.selectionForAction(), wait: Wait = timerWait): Promise<void> {
  if (ids.length === 0) {
    window.alert(t('filters.runNoSelection'));
    return;
  }
  // Rules saved in another window since this one first read them count too.
  if (filters.initialized) await filters.loadFilters();
  else await filters.initialize();
  if (!filters.hasManualFilters()) {
    window.alert(t('filters.runNoManual'));
    return;
  }
  if (!window.confirm(t('filters.runConfirm', { what: messagesText(ids.length) }))) return;
  let report: FilterRunReport;
  try {
    report = await filters.filterMessages(ids);
  } catch (err) {
    console.error('Failed to run filters:', errorText(err));
    window.alert(t('filters.runFailed', { error: errorText(err) }));
    return;
  }
  accounts.bumpSyncCounter();
  await filters.refreshFilterMarks();
  // They run in whichever window asked for the run.
  if (Array.isArray(report.effects) && report.effects.length > 0) runFilterEffects(report.effects, wait).catch(effectsFailed);
  window.alert(filterReportText(report, ids.length));
}

export function showMakeFilter(): void {
  const id = messages.selectionForAction()[0];
  if (!id) {
    window.alert(t('filters.makeFilterNoSelection'));
    return;
  }
  window.dispatchEvent(new CustomEvent(SHOW_MAKE_FILTER, { detail: { messageId: id } }));
}

// Installed once by the root component of every window; only the main
// window acts.
export function useFilterEffects(wait: Wait = timerWait): void {
  $effect(() => {
    const pending = accounts.pendingEffects;
    if (!pending || !Array.isArray(pending.effects) || pending.effects.length === 0) return;
    if (!isMainWindow()) return;
    const list = [...pending.effects];
    untrack(() => runFilterEffects(list, wait).catch(effectsFailed));
  });
}
