// The composer's side of the hand-over (composeOpener.svelte.ts is the
// opener's): taking the entry its address names, and, in a window made
// ahead of time, waiting to be taken while it reads ahead what it will
// need: the templates, the signatures, the newest entry and the reply the
// main window expects. It lives apart from the opener so that it loads
// with the composer, not with the main window.
import { tick } from 'svelte';
import { errorText, listen } from '../lib/bridge';
import {
  PENDING_COMPOSE_KEY,
  pendingComposeEntries,
  takePendingCompose,
  type DraftInput,
  type HandOver,
} from '../lib/compose/drafts';
import { defaultSignatureOf, openingBody, openingSignature, type Signature } from '../lib/compose/signatures';
import { followStoredLocale } from '../lib/i18n.svelte';
import { router } from '../lib/router.svelte';
import { accounts } from '../stores/accounts.svelte';
import { displayPrefs } from '../stores/displayPrefs.svelte';
import { SIGNATURES_CHANGED, signatures } from '../stores/signatures.svelte';
import { STATIONERY_CHANGED, stationery } from '../stores/stationery.svelte';
import { ui } from '../stores/ui.svelte';
import { COMPOSE_TAKEN, HANDOVER_QUERY, REPLY_AHEAD_KEY, SPARE_QUERY, storage, type ReplyAhead } from './composeOpener.svelte';

// What the hand-over asks of the composer it serves; the editor and its
// cleaning stay the composer's.
export interface HandOverComposer {
  // Whether the editor already shows exactly this HTML.
  editorShows(html: string): boolean;
  // Cleans an HTML body for the editor ahead of showing it.
  prepareEditor(html: string): void;
  // Makes the cleaner of a long quote ready (see warmUpEditorCleaning).
  warmUpEditor(): void;
  // The reply read ahead as the body, in HTML, while the window is hidden.
  standInWith(html: string): void;
  // Fills the editor from the body once it is on the page.
  fillEditor(): void;
  // Shows the draft handed over.
  open(): Promise<void>;
}

export class ComposerHandOver {
  // The reply the main window expects (see useReplyReadAhead), made ready
  // while this window waits: its quote cleaned, put in the editor and laid
  // out, with the default signature placed as a reply gets it. The fields
  // stay empty and the window hidden; the composer that takes this window
  // keeps the editor as it is when its draft has that very body, and fills
  // it anew otherwise.
  standIn = $state(false);
  readAheadState: 'none' | 'busy' | 'ready' = $state('none');

  #composer: HandOverComposer;
  #taken = false;
  #gone = false;
  #standInRequest = 0;
  #standInText: string | null = null;
  #standInAccount: string | null = null;
  // What a composer reads before it can show its draft: the templates and
  // its account's signatures. A window made ahead of time reads them while
  // it waits and again whenever another window saves them (the back end
  // tells every window), so that the composer taking it has them at hand
  // instead of asking once it is on the screen. Any other composer asks
  // when it opens.
  #templatesRead: Promise<void> | null = null;
  #signaturesHeld = new Map<string, Promise<Signature[]>>();
  #stopTaken: (() => void) | null = null;
  #stopReadingAhead: (() => void) | null = null;
  #stopListsChanged: (() => void)[] = [];

  constructor(composer: HandOverComposer) {
    this.#composer = composer;
  }

  // A window made ahead of time waits, empty, until a composer is opened:
  // the back end then hands it the opener's key (null for a new message).
  // Any other composer opens its draft at once.
  start(): void {
    if (router.query[SPARE_QUERY] === 'true') void this.#waitToBeTaken();
    else void this.#composer.open();
  }

  stop(): void {
    this.#gone = true;
    this.#stopTaken?.();
    this.#stopReadingAhead?.();
    for (const stop of this.#stopListsChanged) stop();
  }

  templates(): Promise<void> {
    return this.#templatesRead ?? stationery.initialize();
  }

  signaturesFor(accountId: string | undefined): Promise<Signature[]> {
    if (!accountId) return Promise.resolve([]);
    let read = this.#signaturesHeld.get(accountId);
    if (!read) {
      read = signatures.loadForAccount(accountId);
      this.#signaturesHeld.set(accountId, read);
    }
    return read;
  }

  // The entry the composer's address names, taken out of the list; the
  // reply read ahead gives way to it.
  takeEntry(): HandOver | null {
    const store = storage();
    const entry = store ? takePendingCompose(store, router.query[HANDOVER_QUERY]) : null;
    performance.mark?.('composer-entry');
    this.standIn = false;
    this.#standInRequest++;
    return entry;
  }

  // A long quote is cleaned for the editor as it will be shown, with the
  // default signature in place, so that it is not cleaned a second time
  // once the signature goes in.
  prepareOpeningBody(d: DraftInput, queued: boolean, signaturesRead: Promise<Signature[]>): void {
    if (d.bodyType !== 'html' || !d.body) return;
    const body = d.body;
    void signaturesRead.then((list) => {
      if (this.#gone) return;
      const shown = openingBody(body, openingSignature(d, queued, list), list, displayPrefs.signatureAboveQuote);
      if (this.#composer.editorShows(shown)) return;
      performance.mark?.('composer-clean-start');
      this.#composer.prepareEditor(shown);
      performance.mark?.('composer-clean-end');
    });
  }

  // The opener's entry reaches this page's local storage a moment after
  // the window was taken, when this page was loaded before it was written.
  #handedOver(key: string | null, limit = 3000): Promise<void> {
    const present = () => {
      try {
        return (JSON.parse(window.localStorage.getItem(PENDING_COMPOSE_KEY) ?? '[]') as { key?: string }[]).some(
          (e) => e?.key === key,
        );
      } catch {
        return true;
      }
    };
    if (!key || present()) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        window.removeEventListener('storage', check);
        clearInterval(poll);
        clearTimeout(timer);
        resolve();
      };
      const check = () => {
        if (present()) done();
      };
      window.addEventListener('storage', check);
      const poll = setInterval(check, 25);
      const timer = setTimeout(done, limit);
    });
  }

  async #holdListsWhileWaiting() {
    this.#templatesRead = stationery.initialize();
    const follow = <T>(event: string, changed: (payload: T) => void) =>
      listen<T>(event, (e) => {
        if (!this.#taken && !this.#gone) changed(e.payload);
      })
        .then((unlisten) => (this.#gone ? unlisten() : this.#stopListsChanged.push(unlisten)))
        .catch((err) => console.warn(`The waiting composer does not follow ${event}:`, errorText(err)));
    await Promise.all([
      follow<null>(STATIONERY_CHANGED, () => (this.#templatesRead = stationery.load())),
      follow<string>(SIGNATURES_CHANGED, (accountId) => {
        if (typeof accountId !== 'string') return;
        this.#signaturesHeld.set(accountId, signatures.loadForAccount(accountId));
        // The reply read ahead carries the default signature as it was.
        if (this.standIn && this.readAheadState === 'ready' && this.#standInAccount === accountId)
          void this.#standInFor(this.#standInText);
      }),
    ]);
  }

  // The draft of a hand-over entry, made ready as soon as it appears: the
  // opener writes it before the back end shows this window. Only a read:
  // the entry stays for the composer its key names.
  #readAhead(entry: HandOver) {
    performance.mark?.('composer-readahead');
    const accountId = entry.draft?.accountId;
    if (!entry.draft) return;
    // A draft that is no HTML reply has no use for the reply read ahead:
    // its editor goes now, while the window is being shown.
    if (this.standIn && entry.draft.bodyType !== 'html') {
      this.standIn = false;
      this.#standInRequest++;
    }
    this.prepareOpeningBody(entry.draft, !!entry.queuedMessageId, this.signaturesFor(accountId));
  }

  // The entries that appear while this window waits, read ahead: only the
  // newest, and only once (taking an entry rewrites the list).
  #readAheadOfHandOvers(): () => void {
    let store: Storage;
    try {
      store = window.localStorage;
    } catch {
      return () => {};
    }
    const seen = new Set(pendingComposeEntries(store).map((e) => e.key));
    const onStorage = (event: StorageEvent) => {
      if (this.#gone) return;
      if (event.key === REPLY_AHEAD_KEY) {
        void this.#standInFor(event.newValue);
        return;
      }
      if (event.key !== PENDING_COMPOSE_KEY) return;
      const newest = pendingComposeEntries(store).at(-1);
      if (!newest || seen.has(newest.key)) return;
      seen.add(newest.key);
      this.#readAhead(newest);
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }

  async #standInFor(text: string | null) {
    const mine = ++this.#standInRequest;
    this.#standInText = text;
    let ahead: ReplyAhead | null = null;
    try {
      ahead = text ? (JSON.parse(text) as ReplyAhead) : null;
    } catch {
      ahead = null;
    }
    if (!ahead || typeof ahead.body !== 'string' || typeof ahead.accountId !== 'string') {
      this.readAheadState = 'none';
      return;
    }
    this.readAheadState = 'busy';
    this.#standInAccount = ahead.accountId;
    const list = await this.signaturesFor(ahead.accountId);
    if (mine !== this.#standInRequest || this.#taken || this.#gone) return;
    const shown = openingBody(ahead.body, defaultSignatureOf(list), list, displayPrefs.signatureAboveQuote);
    this.#composer.prepareEditor(shown);
    this.#composer.standInWith(shown);
    this.standIn = true;
    await tick();
    if (mine !== this.#standInRequest || this.#taken || this.#gone) return;
    this.#composer.fillEditor();
    // Laid out now, while nobody waits for it.
    void document.body.offsetHeight;
    this.readAheadState = 'ready';
    performance.mark?.('composer-stood-in');
  }

  async #waitToBeTaken() {
    this.#stopReadingAhead = this.#readAheadOfHandOvers();
    let stored: string | null = null;
    try {
      stored = window.localStorage.getItem(REPLY_AHEAD_KEY);
    } catch {
      stored = null;
    }
    if (stored) this.readAheadState = 'busy';
    try {
      const unlisten = await listen(COMPOSE_TAKEN, (event) => {
        if (this.#taken || this.#gone) return;
        this.#taken = true;
        performance.mark?.('composer-taken');
        this.#stopReadingAhead?.();
        this.#stopTaken?.();
        const key = typeof event.payload === 'string' ? event.payload : null;
        // A reload shows this draft's composer, never a waiting one.
        router.replace('/compose', { standalone: 'true', ...(key ? { [HANDOVER_QUERY]: key } : {}) });
        void this.#handedOver(key).then(() => this.#composer.open());
      });
      if (this.#gone || this.#taken) unlisten();
      else this.#stopTaken = unlisten;
    } catch (err) {
      console.error('The composer could not wait for its draft:', errorText(err));
      return;
    }
    // Meanwhile the cleaner of a long quote is made ready.
    setTimeout(() => {
      if (this.#taken || this.#gone) return;
      this.#composer.warmUpEditor();
      void this.#standInFor(stored);
    }, 0);
    // From here on the other windows' changes reach this page as they are
    // made; what changed while it was starting is read once more.
    void ui.reload();
    void this.#holdListsWhileWaiting();
    void accounts.loadAccounts().then(() => {
      if (this.#taken || this.#gone) return;
      for (const account of accounts.accounts) void this.signaturesFor(account.id);
    });
    void followStoredLocale();
  }
}
