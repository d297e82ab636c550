// What a message pane shows of one message: its body made safe (blocked or,
// when asked for, with remote images through the proxy), bare addresses made
// links, every link sent through the openlink scheme, and find-in-message.
// Sanitising is memoised per message and variant, so re-rendering a pane
// (find marks, colours, banners) never runs the pipeline again.
import { onMount, tick } from 'svelte';
import { invoke } from '../lib/bridge';
import { sanitizedFor } from '../lib/messageDisplay/memo';
import { locale, t } from '../lib/i18n.svelte';
import { decorateBody, escapeHtml, highlightFindMatches, nextFindIndex } from '../lib/messageDisplay/links';
import type { Message, MessageAddress } from '../lib/messageRecord';
import { remoteContent } from '../stores/remoteContent.svelte';

export const noContentHtml = (): string => `<p style="color: #6b7280">${escapeHtml(t('messageView.noContent'))}</p>`;

export interface MessageDisplayOptions {
  message: () => Message | null;
  preStyle?: string;
  overrideText?: () => string | null;
  noContentHtml?: string;
  bindFindEvents?: boolean;
}

export interface FrameHandle {
  scrollToCurrentMatch(): void;
}

export function formatAddresses(list: readonly MessageAddress[] | null | undefined): string {
  return (list ?? []).map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

export function formatMessageDate(date: string | null | undefined): string {
  if (!date) return '';
  const parsed = new Date(date);
  return Number.isNaN(parsed.getTime()) ? date : parsed.toLocaleString(locale());
}

function preBlock(style: string, text: string, breaks: boolean): string {
  const escaped = escapeHtml(text);
  return `<pre style="${escapeHtml(style).replace(/"/g, '&quot;')}">${breaks ? escaped.replace(/\r?\n/g, '<br>') : escaped}</pre>`;
}

export function useMessageDisplay(options: MessageDisplayOptions) {
  const preStyle = options.preStyle ?? 'white-space: pre-wrap; word-wrap: break-word; font-family: inherit; margin: 0;';
  const noContent = options.noContentHtml ?? noContentHtml();
  const overrideText = options.overrideText ?? (() => null);

  let showRemoteContent = $state(false);
  let loadImagesMenuOpen = $state(false);
  let findOpen = $state(false);
  let findTerm = $state('');
  let findNotFound = $state(false);
  let findCurrentIndex = $state(-1);
  let findInput: HTMLInputElement | null = $state(null);
  let bodyFrame: FrameHandle | null = $state(null);
  let shownId: string | null = null;

  const message = $derived(options.message());
  const senderEmail = $derived(message?.from?.[0]?.email ?? '');
  const senderTrusted = $derived(remoteContent.isTrusted(senderEmail));

  // A new message: remote content as its sender's trust says, find closed.
  $effect.pre(() => {
    const id = message?.id ?? null;
    if (id === shownId) return;
    shownId = id;
    showRemoteContent = remoteContent.isTrusted(message?.from?.[0]?.email ?? '');
    loadImagesMenuOpen = false;
  });

  // What the body is made from, each compared by value: a change of the
  // record's other fields (marked read a moment after it opens, flagged)
  // leaves the body as it is instead of cleaning and decorating it again.
  const messageId = $derived(message?.id ?? null);
  const htmlBody = $derived(message?.htmlBody ?? null);
  const textBody = $derived(message?.textBody ?? null);
  const subject = $derived(message?.subject ?? null);
  const inlineParts = $derived(message?.attachments);

  // The HTML comes out of the sanitiser with its links already the reader's.
  const links = $derived({ messageId, subject });

  const processedBody = $derived.by(() => {
    if (messageId === null || !htmlBody) return { html: '', blocked: 0, trackers: 0, usedInline: new Set<string>() };
    const result = sanitizedFor(messageId, 'blocked', htmlBody, inlineParts, links);
    return {
      html: result.html,
      blocked: result.blockedRemote,
      trackers: result.neutralizedTrackers,
      usedInline: result.usedInline,
    };
  });

  const remoteResult = $derived.by(() => {
    if (!showRemoteContent || overrideText() !== null || messageId === null || !htmlBody) return null;
    return sanitizedFor(messageId, 'remote', htmlBody, inlineParts, links);
  });

  // The back end fetches only what was issued under the variant's token:
  // the remote variant is shown once its addresses are issued.
  let issuedToken: string | null = $state(null);
  $effect(() => {
    const result = remoteResult;
    const token = result?.proxyToken;
    if (!result || !token || issuedToken === token) return;
    invoke('allow_proxied_images', { token, urls: result.proxied ?? [] })
      .then(() => {
        if (remoteResult?.proxyToken === token) issuedToken = token;
      })
      .catch(() => {});
  });

  const remoteVariant = $derived(
    remoteResult !== null && remoteResult.proxyToken === issuedToken ? remoteResult.html : null,
  );
  const showingRemote = $derived(remoteVariant !== null && showRemoteContent);
  const displayHtml = $derived(showingRemote ? (remoteVariant as string) : processedBody.html);
  const hasRemoteContent = $derived(!!htmlBody && processedBody.blocked > 0);

  const renderedBody = $derived.by(() => {
    if (messageId === null) return '';
    const substitute = overrideText();
    if (substitute === null && htmlBody) return displayHtml;
    let html: string;
    if (substitute !== null) html = preBlock(preStyle, substitute, false);
    else if (textBody) html = preBlock(preStyle, textBody, true);
    else html = noContent;
    return decorateBody(html, links);
  });

  const found = $derived.by(() => {
    if (!findOpen || findTerm.trim() === '') return { html: renderedBody, count: 0 };
    return highlightFindMatches(renderedBody, findTerm, findCurrentIndex);
  });
  const bodyHtml = $derived(messageId !== null ? found.html : '');

  function findInMessage(forward = true) {
    if (findTerm.trim() === '') {
      findNotFound = false;
      findCurrentIndex = -1;
      return;
    }
    const count = highlightFindMatches(renderedBody, findTerm, -1).count;
    if (count === 0) {
      findNotFound = true;
      findCurrentIndex = -1;
      return;
    }
    findNotFound = false;
    findCurrentIndex = nextFindIndex(findCurrentIndex, count, forward);
    void tick().then(() => bodyFrame?.scrollToCurrentMatch());
  }

  function openFind() {
    if (!message) return;
    findOpen = true;
    void tick().then(() => {
      findInput?.focus();
      findInput?.select();
    });
  }

  function closeFind() {
    findOpen = false;
    findNotFound = false;
    findCurrentIndex = -1;
  }

  if (options.bindFindEvents !== false) {
    onMount(() => {
      const open = () => openFind();
      const next = () => (findOpen ? findInMessage(true) : openFind());
      window.addEventListener('find-in-message', open);
      window.addEventListener('find-in-message-next', next);
      return () => {
        window.removeEventListener('find-in-message', open);
        window.removeEventListener('find-in-message-next', next);
      };
    });
  }

  return {
    get senderEmail() {
      return senderEmail;
    },
    get senderTrusted() {
      return senderTrusted;
    },
    get showRemoteContent() {
      return showRemoteContent;
    },
    get showingRemote() {
      return showingRemote;
    },
    get loadImagesMenuOpen() {
      return loadImagesMenuOpen;
    },
    set loadImagesMenuOpen(value: boolean) {
      loadImagesMenuOpen = value;
    },
    get processedBody() {
      return processedBody;
    },
    get blockedRemoteCount() {
      return processedBody.blocked;
    },
    get trackersBlocked() {
      return processedBody.trackers;
    },
    get hasRemoteContent() {
      return hasRemoteContent;
    },
    get displayHtml() {
      return displayHtml;
    },
    get renderedBody() {
      return renderedBody;
    },
    get bodyHtml() {
      return bodyHtml;
    },
    get bodyFrame() {
      return bodyFrame;
    },
    set bodyFrame(value: FrameHandle | null) {
      bodyFrame = value;
    },
    get findOpen() {
      return findOpen;
    },
    get findTerm() {
      return findTerm;
    },
    set findTerm(value: string) {
      findTerm = value;
      findCurrentIndex = -1;
      findNotFound = false;
    },
    get findInput() {
      return findInput;
    },
    set findInput(value: HTMLInputElement | null) {
      findInput = value;
    },
    get findNotFound() {
      return findNotFound;
    },
    get findCurrentIndex() {
      return findCurrentIndex;
    },
    get findMatchCount() {
      return found.count;
    },
    get dateText() {
      return formatMessageDate(message?.date);
    },
    loadImagesOnce() {
      showRemoteContent = true;
      remoteContent.markLoadedThisSession(message?.id);
      loadImagesMenuOpen = false;
    },
    alwaysLoadFromSender() {
      if (senderEmail) remoteContent.trustSender(senderEmail);
      showRemoteContent = true;
      loadImagesMenuOpen = false;
    },
    findInMessage,
    openFind,
    closeFind,
    formatAddresses,
  };
}

export type MessageDisplay = ReturnType<typeof useMessageDisplay>;
