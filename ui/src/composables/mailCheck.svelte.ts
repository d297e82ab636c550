// The one way a check for new mail starts ("Get Messages", the menu), and
// the main window's periodic and start-up checks.
import { errorText, isMainWindow } from '../lib/bridge';
import { accounts, type AccountsStore } from '../stores/accounts.svelte';
import { mailCheck, type MailCheckStore } from '../stores/mailCheck.svelte';

// Sends everything queued before a check; the outbox sets it.
export const sendQueuedHook: { sendAll: (() => Promise<unknown>) | null } = { sendAll: null };

export async function checkMail(
  store: AccountsStore = accounts,
  settings: MailCheckStore = mailCheck,
): Promise<void> {
  if (settings.sendQueuedOnCheck && sendQueuedHook.sendAll) {
    try {
      await sendQueuedHook.sendAll();
    } catch (err) {
      console.error('Failed to send queued messages during check:', errorText(err));
    }
  }
  await store.syncAllAccounts();
}

export function useMailCheck() {
  return { checkMail: () => checkMail() };
}

// The automatic check: only the window labelled "main" runs it.
export function automaticCheck(store: AccountsStore = accounts, settings: MailCheckStore = mailCheck) {
  async function checkNow(): Promise<void> {
    if (store.accounts.length === 0 || store.syncing.length > 0) return;
    try {
      await checkMail(store, settings);
    } catch (err) {
      console.error('Automatic mail check failed:', errorText(err));
    }
  }
  return { checkNow };
}

export function useAutomaticMailCheck(store: AccountsStore = accounts, settings: MailCheckStore = mailCheck) {
  const { checkNow } = automaticCheck(store, settings);
  const main = isMainWindow();

  $effect(() => {
    const minutes = settings.intervalMinutes;
    if (!main || minutes <= 0) return;
    const timer = setInterval(() => void checkNow(), minutes * 60_000);
    return () => clearInterval(timer);
  });

  // Decided once, when the window starts: a setting changed later waits
  // for the next start.
  let startupDone = !(main && settings.checkOnStartup);
  $effect(() => {
    if (startupDone || store.accounts.length === 0) return;
    startupDone = true;
    void checkNow();
  });

  return { checkNow };
}
