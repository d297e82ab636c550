import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import AttachmentBar from '../src/components/message/AttachmentBar.svelte';
import MessagePreview from '../src/components/message/MessagePreview.svelte';
import { loadMessageDisplay } from '../src/components/message/messageDisplayModule';
import SecurityBadges from '../src/components/message/SecurityBadges.svelte';
import { attachmentCount, shortAttachmentName } from '../src/lib/messageDisplay/attachments';
import {
  deliverySummary,
  deliveryWarning,
  domainOf,
  senderMismatch,
  signerMatchesSender,
  verdictOf,
} from '../src/lib/messageDisplay/delivery';
import {
  contrastRatio,
  fitScale,
  frameColours,
  frameDocument,
  frameDocumentTag,
  framePolicy,
  parseColour,
  readableColour,
} from '../src/lib/messageDisplay/frame';
import {
  decorateBody,
  extractMessageLinks,
  highlightFindMatches,
  linkifyText,
  nextFindIndex,
  openlinkUrl,
  readableLinkTitle,
  rewriteMessageLinks,
} from '../src/lib/messageDisplay/links';
import { base64UrlDecode, toImgproxyUrl } from '../src/lib/messageDisplay/sanitize';
import { sourceSizeLabel, sourceSubject, splitSource } from '../src/lib/messageDisplay/source';
import type { Message } from '../src/lib/messageRecord';
import { messageRecord } from './fixtures/messageRecord';
import { RemoteContentStore, TRUSTED_SENDERS_KEY } from '../src/stores/remoteContent.svelte';
import { installFakeShell, removeFakeShell } from './fakeShell';

afterEach(() => {
  cleanup();
  removeFakeShell();
  vi.restoreAllMocks();
  localStorage.clear();
});

const body = (html: string) => new DOMParser().parseFromString(html, 'text/html').body;

describe('links', () => {
  it.each([
    ['see www.example.com/a).', 'see <a href="https://www.example.com/a">www.example.com/a</a>).'],
    ['go to https://x.test/p?q=1, then', 'go to <a href="https://x.test/p?q=1">https://x.test/p?q=1</a>, then'],
    ['write MAILTO:me@x.test!', 'write <a href="MAILTO:me@x.test">MAILTO:me@x.test</a>!'],
    ['"http://a.test/x"', '"<a href="http://a.test/x">http://a.test/x</a>"'],
    ['no links here', 'no links here'],
    ['<a href="https://a.test">https://a.test</a>', '<a href="https://a.test">https://a.test</a>'],
    ['<style>p{background:url(https://a.test)}</style>', '<style>p{background:url(https://a.test)}</style>'],
  ])('linkify %s', (html, expected) => {
    // a style element must not come first, or the document puts it in the head
    if (html.startsWith('<style>')) expect(linkifyText('x' + html)).toBe('x' + expected);
    else expect(linkifyText(html)).toBe(expected);
  });

  it.each([
    ['https://user:secret@example.com/path', 'https://example.com/path'],
    ['mailto:a%40b.test?subject=hi', 'a@b.test'],
    ['mailto:%E0%A4%A', '%E0%A4%A'],
    ['not a url', 'not a url'],
  ])('title of %s', (address, title) => {
    expect(readableLinkTitle(address)).toBe(title);
  });

  it('shortens a 200-character address to 120 characters: 107, an ellipsis and the last 12', () => {
    const address = 'https://example.com/' + 'a'.repeat(168) + '123456789012';
    expect(address.length).toBe(200);
    const title = readableLinkTitle(address);
    expect(title.length).toBe(120);
    expect(title).toBe(address.slice(0, 107) + '…' + '123456789012');
  });

  it('sends web and mail links through openlink with their real address as title', () => {
    const html = '<a href=" https://a.test/x " target="_blank">x</a><a href="#top">top</a><a href="ftp://f">f</a>';
    const links = body(rewriteMessageLinks(html, { messageId: 'acc:INBOX:7', subject: 'Hi' })).querySelectorAll('a');
    const href = links[0].getAttribute('href')!;
    expect(href.startsWith('openlink://localhost/')).toBe(true);
    expect(JSON.parse(base64UrlDecode(href.slice('openlink://localhost/'.length))!)).toEqual({
      u: 'https://a.test/x',
      m: 'acc:INBOX:7',
      s: 'Hi',
      d: 'x',
    });
    expect(Object.keys(JSON.parse(base64UrlDecode(href.slice(21))!))).toEqual(['u', 'm', 's', 'd']);
    expect(links[0].getAttribute('title')).toBe('https://a.test/x');
    expect(links[0].hasAttribute('target')).toBe(false);
    expect(links[1].hasAttribute('href')).toBe(false);
    expect(links[2].getAttribute('href')).toBe('ftp://f');
    expect(openlinkUrl('https://a', null, null)).toBe('openlink://localhost/' + btoa('{"u":"https://a","m":null,"s":null}').replace(/=+$/, ''));
    // the text a link shows goes with it, for the back end's link check; a link without text has none
    const shown = (html: string) =>
      JSON.parse(base64UrlDecode(body(rewriteMessageLinks(html, { messageId: null, subject: null })).querySelector('a')!.getAttribute('href')!.slice(21))!).d;
    expect(shown('<a href="https://evil.test/">  https://bank.test/ </a>')).toBe('https://bank.test/');
    expect(shown('<a href="https://evil.test/"><img alt=""></a>')).toBeUndefined();
  });

  it('gives a link repeated in the body the same title, and each its own shown text', () => {
    const html =
      '<a href="https://shop.test/a?x=1">Buy</a><a href="https://u:p@shop.test/a?x=1">Buy</a>' +
      '<a href="https://shop.test/a?x=1"> Buy </a><a href="https://shop.test/a?x=1">Kaufen für 5 €</a>' +
      '<a href="https://shop.test/a?x=1"><img alt=""></a>';
    const links = [...body(decorateBody(html, { messageId: 'acc:INBOX:7', subject: 'Grüße' })).querySelectorAll('a')];
    const payload = (a: Element) => JSON.parse(base64UrlDecode(a.getAttribute('href')!.slice(21))!);
    expect(links.map((a) => a.getAttribute('title'))).toEqual(Array(5).fill('https://shop.test/a?x=1'));
    expect(links.map((a) => payload(a))).toEqual([
      { u: 'https://shop.test/a?x=1', m: 'acc:INBOX:7', s: 'Grüße', d: 'Buy' },
      { u: 'https://u:p@shop.test/a?x=1', m: 'acc:INBOX:7', s: 'Grüße', d: 'Buy' },
      { u: 'https://shop.test/a?x=1', m: 'acc:INBOX:7', s: 'Grüße', d: 'Buy' },
      { u: 'https://shop.test/a?x=1', m: 'acc:INBOX:7', s: 'Grüße', d: 'Kaufen für 5 €' },
      { u: 'https://shop.test/a?x=1', m: 'acc:INBOX:7', s: 'Grüße' },
    ]);
    // an all-ASCII payload is the same base64url however it is encoded
    expect(openlinkUrl('https://a', 'm', 'Hi', 'x')).toBe(
      'openlink://localhost/' + btoa('{"u":"https://a","m":"m","s":"Hi","d":"x"}').replace(/=+$/, ''),
    );
  });

  // The parser takes what these hold as text: a link put in would show as
  // its markup in the field, or be dropped from the list.
  it.each([
    ['a text field', '<textarea>see https://a.test/x</textarea>', 'textarea'],
    ['a list entry', '<select><option>https://a.test/x</option></select>', 'option'],
    ['a group of entries', '<select><optgroup label="g"><option>www.a.test</option></optgroup></select>', 'option'],
  ])('leaves an address in %s as its text', (_, html, name) => {
    const decorated = decorateBody(html, { messageId: 'acc:INBOX:7', subject: null });
    const out = body(decorated);
    expect(out.querySelector('a')).toBeNull();
    expect(body(html).querySelector(name)!.textContent).toBe(out.querySelector(name)!.textContent);
    expect(body(decorated).innerHTML).toBe(decorated);
  });

  // The frame's document resolves addresses against the program's own page.
  it.each(['/', 'settings', '../index.html', '#top', '?x=1', '//evil.test/a', ' /accounts '])(
    'leaves a link to %s as text, so it cannot load the program into the frame',
    (address) => {
      const html = `<a href="${address}" target="_top">here</a><area href="${address}">`;
      const out = body(rewriteMessageLinks(html, { messageId: null, subject: null }));
      expect(out.querySelector('a')!.hasAttribute('href')).toBe(false);
      expect(out.querySelector('a')!.hasAttribute('target')).toBe(false);
      expect(out.querySelector('a')!.textContent).toBe('here');
      expect(out.querySelector('area')!.hasAttribute('href')).toBe(false);
    },
  );

  it('lists the web links of the HTML, protocol-relative ones too', () => {
    expect(extractMessageLinks('<a href="//x.test/a"> Click </a><a href="mailto:m">m</a><a href="HTTPS://y">y</a>')).toEqual([
      ['Click', '//x.test/a'],
      ['y', 'HTTPS://y'],
    ]);
    expect(extractMessageLinks('<p>none</p>')).toEqual([]);
  });
});

describe('find in message', () => {
  it('marks every hit outside style elements and numbers them across the document', () => {
    const html = '<p>Word word</p><style>.word{}</style><p>a WORD <b>wo</b>rd</p>';
    const { html: out, count } = highlightFindMatches(html, ' word ', 1);
    expect(count).toBe(3);
    const marks = body(out).querySelectorAll('mark.lkw-find-hit');
    expect([...marks].map((m) => m.textContent)).toEqual(['Word', 'word', 'WORD']);
    expect(marks[1].id).toBe('__lkw_find_current');
    expect(marks[1].classList.contains('lkw-find-current')).toBe(true);
    expect(body(out).querySelector('style')!.textContent).toBe('.word{}');
    expect(highlightFindMatches(html, '  ', 0)).toEqual({ html, count: 0 });
  });

  it.each([
    [-1, 3, true, 0],
    [0, 3, true, 1],
    [2, 3, true, 0],
    [0, 3, false, 2],
    [1, 0, true, -1],
  ])('from %i of %i forward=%s goes to %i', (index, count, forward, next) => {
    expect(nextFindIndex(index, count, forward)).toBe(next);
  });
});

describe('delivery checks', () => {
  it.each([
    ['mx.test; spf=pass smtp.mailfrom=a; dkim=fail; dmarc=pass', 'pass', 'fail', 'pass'],
    ['mx.test; spf=softfail; dkim=permerror; dmarc=none', 'fail', 'fail', 'none'],
    ['mx.test; SPF = Neutral', 'neutral', 'absent', 'absent'],
    ['mx.test; spf=pass Authentication-Results: other; dkim=fail', 'pass', 'absent', 'absent'],
    ['mx.test; nospf=fail', 'absent', 'absent', 'absent'],
  ])('%s', (text, spf, dkim, dmarc) => {
    expect([verdictOf(text, 'spf'), verdictOf(text, 'dkim'), verdictOf(text, 'dmarc')]).toEqual([spf, dkim, dmarc]);
  });

  it.each([
    ['Bob <bob@Mail.Example.COM>', 'mail.example.com'],
    ['bob@example.com>, ', 'example.com'],
    ['no address', null],
    ['a@', null],
  ])('domain of %s', (address, domain) => {
    expect(domainOf(address)).toBe(domain);
  });

  it.each([
    // same organisation under a public suffix of two labels
    ['alice@news.example.co.uk', '<bounce@mail.example.co.uk>', null, false],
    // the last two labels agree, the organisations do not
    ['alice@shop.co.uk', '<bounce@evil.co.uk>', null, true],
    ['alice@a.github.io', '<x@b.github.io>', null, true],
    ['alice@example.com', '<x@mailer.example.com>', null, false],
    ['alice@example.com', '<x@sender.test>', null, true],
    ['alice@example.com', '<x@sender.test>', '<list.example.com>', false],
    ['alice@example.com', '<>', null, false],
    ['alice@example.com', null, null, false],
    ['alice@[192.0.2.1]', '<x@[192.0.2.1]>', null, false],
  ])('from %s via %s (list %s) mismatch %s', (from, returnPath, listId, mismatch) => {
    expect(senderMismatch(from, returnPath, listId).mismatch).toBe(mismatch);
  });

  it('warns of a mismatch first, then of failed checks in the order DMARC, SPF, DKIM', () => {
    const mismatch = deliveryWarning(deliverySummary(null, 'a@example.com', '<b@other.test>', null))!;
    expect(mismatch.label).toBe('Sender does not match');
    expect(mismatch.title).toContain('from example.com, but it was actually sent by other.test');
    const failed = deliveryWarning(deliverySummary('mx; dkim=fail; spf=softfail', 'a@example.com', null, null))!;
    expect(failed.label).toBe('Failed SPF and DKIM');
    expect(failed.title.startsWith('SPF and DKIM checks failed at delivery')).toBe(true);
    expect(deliveryWarning(deliverySummary('mx; dmarc=pass', 'a@example.com', null, null))).toBeNull();
    expect(deliveryWarning(deliverySummary(null, null, null, null))).toBeNull();
  });

  it.each([
    ['Alice <ALICE@example.com>', 'alice@example.com', true],
    ['', 'alice@example.com', true],
    ['bob@example.com', 'alice@example.com', false],
  ])('signer %s and sender %s match: %s', (signer, from, match) => {
    expect(signerMatchesSender(signer, from)).toBe(match);
  });
});

describe('frame', () => {
  it('has a policy of its own: scripts, frames and objects nowhere, images from data: and, when shown, imgproxy:', () => {
    expect(framePolicy(false)).toContain('img-src data:;');
    expect(framePolicy(true)).toContain('img-src data: imgproxy:;');
    for (const policy of [framePolicy(false), framePolicy(true)]) {
      expect(policy).toContain("default-src 'none'");
      expect(policy).toContain("script-src 'none'");
      expect(policy).toContain("object-src 'none'");
      expect(policy).toContain("media-src 'none'");
      expect(policy).toContain('font-src data:');
      expect(policy).not.toContain('openlink');
    }
    const doc = new DOMParser().parseFromString(
      frameDocument('<p>x</p>', frameColours(false, false, null), 14, false),
      'text/html',
    );
    expect(doc.head.querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute('content')).toBe(
      framePolicy(false),
    );
    expect(doc.body.innerHTML).toBe('<p>x</p>');
  });

  it.each([
    [true, true, { backgroundColor: '#000' }, { background: '#ffffff', text: '#111827', link: '#2563eb' }],
    [false, true, null, { background: '#2d2d2d', text: '#e8e8e8', link: '#7cb0ff' }],
    // the desktop's accent, moved until a link in it reads
    [false, true, { accentColor: '#3584e4' }, { background: '#2d2d2d', text: '#e8e8e8', link: '#4998f8' }],
    [false, false, { accentColor: '#3584e4' }, { background: '#ffffff', text: '#111827', link: '#2675d5' }],
    [false, true, { backgroundColor: '#101010', textColor: '#eee', accentColor: '#f0f' }, { background: '#101010', text: '#eee', link: '#f0f' }],
    [false, false, { accentColor: '#f0f' }, { background: '#ffffff', text: '#111827', link: '#f0f' }],
  ])('colours with light canvas %s, dark %s', (light, dark, system, colours) => {
    expect(frameColours(light, dark, system)).toEqual(colours);
  });

  it.each([
    [475, 914, 0.519],
    [475, 475, 1],
    [475, 476, 1],
    [475, 2000, 0.5],
    [0, 900, 1],
    [600, 300, 1],
  ])('a frame %i px wide shows a message %i px wide at %s of its size', (room, needed, scale) => {
    expect(fitScale(room, needed)).toBe(scale);
  });

  it.each([
    ['rgb(1, 2, 3)', [1, 2, 3, 1]],
    ['rgba(1, 2, 3, 0.5)', [1, 2, 3, 0.5]],
    ['rgb(1 2 3 / 50%)', [1, 2, 3, 0.5]],
    ['transparent', [0, 0, 0, 0]],
    ['red', null],
  ])('colour %s', (text, rgba) => {
    expect(parseColour(text)).toEqual(rgba);
  });

  it('recolours grey on grey until it reads at 4.5:1, and leaves readable text alone', () => {
    const grey: [number, number, number, number] = [140, 140, 140, 1];
    const background: [number, number, number, number] = [128, 128, 128, 1];
    const fixed = readableColour(grey, background)!;
    expect(contrastRatio(fixed, background)).toBeGreaterThanOrEqual(4.5);
    expect(fixed[0]).toBeLessThan(140); // towards black: the background is light
    expect(readableColour([0, 0, 0, 1], [255, 255, 255, 1])).toBeNull();
  });
});

describe('source view helpers', () => {
  it.each([
    ['Subject: a\r\nX: y\r\n\r\nbody\r\n\r\nmore', 'Subject: a\r\nX: y', 'body\r\n\r\nmore'],
    ['Subject: a\nX: y\n\nbody', 'Subject: a\nX: y', 'body'],
    ['Subject: only headers', 'Subject: only headers', ''],
  ])('splits %j', (text, headers, rest) => {
    expect(splitSource(text)).toEqual({ headers, body: rest });
  });

  it.each([
    [1023, '1023 bytes'],
    [1536, '1.5 KB'],
    [1048576 * 2, '2.0 MB'],
  ])('%i bytes are %s', (n, label) => {
    expect(sourceSizeLabel('x'.repeat(n))).toBe(label);
  });

  it('takes the first line of the subject', () => {
    expect(sourceSubject('From: a\nSUBJECT:   Hello there \n folded')).toBe('Hello there');
    expect(sourceSubject('From: a')).toBeNull();
  });
});

describe('attachment names', () => {
  it('shortens names over 44 characters to 29 + … + 14', () => {
    const name = 'a'.repeat(46) + '-report.pdf';
    expect(shortAttachmentName(name)).toBe(name.slice(0, 29) + '…' + name.slice(-14));
    expect(shortAttachmentName('short.pdf')).toBe('short.pdf');
    expect(attachmentCount(1)).toBe('1 attachment');
    expect(attachmentCount(3)).toBe('3 attachments');
  });
});

describe('remoteContent store', () => {
  it('keeps trusted senders trimmed and in lower case, and follows other windows', () => {
    localStorage.setItem(TRUSTED_SENDERS_KEY, JSON.stringify(['x@y.test', 3]));
    const store = new RemoteContentStore();
    expect([...store.trustedSenders]).toEqual(['x@y.test']);
    store.trustSender('  Alice@Example.COM ');
    expect(store.isTrusted('alice@example.com')).toBe(true);
    expect(JSON.parse(localStorage.getItem(TRUSTED_SENDERS_KEY)!)).toEqual(['x@y.test', 'alice@example.com']);
    store.trustSender('   ');
    expect(store.trustedSenders.size).toBe(2);
    expect(store.isTrusted('')).toBe(false);

    localStorage.setItem(TRUSTED_SENDERS_KEY, JSON.stringify(['bob@b.test']));
    window.dispatchEvent(new StorageEvent('storage', { key: TRUSTED_SENDERS_KEY }));
    expect([...store.trustedSenders]).toEqual(['bob@b.test']);

    localStorage.setItem(TRUSTED_SENDERS_KEY, '{broken');
    window.dispatchEvent(new StorageEvent('storage', { key: TRUSTED_SENDERS_KEY }));
    expect(store.trustedSenders.size).toBe(0);

    store.markLoadedThisSession('m1');
    store.markLoadedThisSession('');
    expect(store.wasLoadedThisSession('m1')).toBe(true);
    expect(store.wasLoadedThisSession('m2')).toBe(false);
  });
});

function message(overrides: Partial<Message> = {}): Message {
  return messageRecord({ htmlBody: '<p>Hello</p><img src="https://shop.test/banner.png" alt="banner"><img src="https://t.test/o.gif" width="1" height="1">', ...overrides });
}

function frameDoc(container: HTMLElement): Document {
  const frame = container.querySelector('iframe.message-body-frame') as HTMLIFrameElement;
  expect(frame.getAttribute('sandbox')).toBe('allow-same-origin');
  return new DOMParser().parseFromString(frame.getAttribute('srcdoc')!, 'text/html');
}

describe('reading pane', () => {
  // The display is a module of its own; its first import can take seconds
  // on a loaded machine, which is not what these cases look at.
  beforeAll(async () => {
    await loadMessageDisplay();
  });

  it('blocks remote images until "Load images", then shows them through the proxy only', async () => {
    const fake = installFakeShell({ scan_links: () => [], allow_proxied_images: () => null });
    const { container } = render(MessagePreview, { message: message() });
    await screen.findByText(/Remote content blocked to protect your privacy \(1\s+item\)/);
    screen.getByText(/1 tracking\s+pixel blocked/);
    let doc = frameDoc(container);
    expect(doc.body.querySelector('img[alt="banner"]')!.getAttribute('data-blocked-src')).toBe('https://shop.test/banner.png');
    expect(doc.head.querySelector('meta[http-equiv]')!.getAttribute('content')).toContain('img-src data:;');

    expect(fake.calls.some((c) => c.command === 'allow_proxied_images')).toBe(false);
    await fireEvent.click(screen.getByText('Load images'));
    await waitFor(() => expect(screen.queryByText(/Remote content blocked/)).toBeNull());
    // The back end is told what this message may load, under its own token.
    const issued = fake.calls.find((c) => c.command === 'allow_proxied_images')!.args as { token: string; urls: string[] };
    expect(issued.urls).toEqual(['https://shop.test/banner.png']);
    await waitFor(() =>
      expect(frameDoc(container).body.querySelector('img[alt="banner"]')!.getAttribute('src')).toBe(
        toImgproxyUrl('https://shop.test/banner.png', issued.token),
      ),
    );
    doc = frameDoc(container);
    expect(doc.head.querySelector('meta[http-equiv]')!.getAttribute('content')).toContain('img-src data: imgproxy:;');
    expect(frameDoc(container).body.innerHTML).not.toContain('https://shop.test');
  });

  it('loads a trusted sender at once; after Stop trusting the open message keeps its images until another is shown', async () => {
    const fake = installFakeShell({ scan_links: () => [], allow_proxied_images: () => null });
    const { remoteContent } = await import('../src/stores/remoteContent.svelte');
    remoteContent.trustedSenders = new Set(['news@shop.test']);
    const { container, rerender } = render(MessagePreview, { message: message() });
    await screen.findByText(/Images auto-loaded — news@shop.test is a trusted sender./);
    await waitFor(() => expect(fake.calls.some((c) => c.command === 'allow_proxied_images')).toBe(true));
    const { token } = fake.calls.find((c) => c.command === 'allow_proxied_images')!.args as { token: string };
    const proxied = toImgproxyUrl('https://shop.test/banner.png', token);
    await waitFor(() => expect(frameDoc(container).body.querySelector('img[alt="banner"]')!.getAttribute('src')).toBe(proxied));
    await fireEvent.click(screen.getByText('Stop trusting'));
    expect(remoteContent.isTrusted('news@shop.test')).toBe(false);
    expect(frameDoc(container).body.querySelector('img[alt="banner"]')!.getAttribute('src')).toBe(proxied);
    await rerender({ message: message({ id: 'acc:INBOX:2' }) });
    await screen.findByText(/Remote content blocked/);
    expect(frameDoc(container).body.querySelector('img[alt="banner"]')!.hasAttribute('src')).toBe(false);
  });

  it('checks the links of the HTML and warns of deceptive ones', async () => {
    const fake = installFakeShell({
      scan_links: () => [{ displayed: 'bank.test', actual: 'https://evil.test', reason: 'goes to evil.test' }],
    });
    render(MessagePreview, { message: message({ htmlBody: '<a href="https://evil.test">bank.test</a>' }) });
    await screen.findByText(/1\s+link in this message may not go where it\s+claims\./);
    expect(fake.calls.find((c) => c.command === 'scan_links')!.args).toEqual({ links: [['bank.test', 'https://evil.test']] });
  });

  it('checks the links once the message is painted, and only those of the message still shown', async () => {
    const fake = installFakeShell({ scan_links: () => [] });
    const { rerender } = render(MessagePreview, {
      message: message({ htmlBody: '<a href="https://first.test">first</a>' }),
    });
    expect(fake.calls.some((c) => c.command === 'scan_links')).toBe(false);
    await rerender({ message: message({ id: 'acc:INBOX:2', htmlBody: '<a href="https://second.test">second</a>' }) });
    await waitFor(() => expect(fake.calls.some((c) => c.command === 'scan_links')).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(fake.calls.filter((c) => c.command === 'scan_links').map((c) => c.args)).toEqual([
      { links: [['second', 'https://second.test']] },
    ]);
  });

  // What the engine does once the pane's frame has loaded its document.
  function frameLoads(container: HTMLElement) {
    const frame = container.querySelector('iframe.message-body-frame') as HTMLIFrameElement;
    const parsed = new DOMParser().parseFromString(frame.getAttribute('srcdoc')!, 'text/html');
    frame.contentDocument!.documentElement.innerHTML = parsed.documentElement.innerHTML;
    frame.dispatchEvent(new Event('load'));
  }

  // Its HTML parsed again and the back end asked while the frame loads, the
  // check held the body up: it waits until the frame has shown the body.
  it("checks the links once the body's frame has shown them", async () => {
    const fake = installFakeShell({ scan_links: () => [] });
    const { container } = render(MessagePreview, { message: message({ htmlBody: '<a href="https://first.test">first</a>' }) });
    await new Promise((resolve) => setTimeout(resolve, 0));
    await new Promise((resolve) => setTimeout(resolve, 150));
    expect(fake.calls.some((c) => c.command === 'scan_links')).toBe(false);
    frameLoads(container);
    await waitFor(() => expect(fake.calls.filter((c) => c.command === 'scan_links').map((c) => c.args)).toEqual([
      { links: [['first', 'https://first.test']] },
    ]));
  });

  // Taken down to "Loading…" for the few milliseconds the next record takes,
  // the pane was built again, its frame too, which then started from nothing.
  it('keeps the message it shows, inert and in the same frame, while the next one loads; "Loading…" when that is long', async () => {
    installFakeShell({ scan_links: () => [] });
    const first = message({ id: 'acc:INBOX:1', subject: 'First message' });
    const { container, rerender } = render(MessagePreview, { message: first });
    const frame = container.querySelector('iframe.message-body-frame');
    const pane = () => container.querySelector<HTMLElement & { inert: boolean }>('.message-preview');
    await rerender({ message: null, loading: true });
    expect(screen.getByText('First message')).toBeTruthy();
    expect(screen.queryByText('Loading…')).toBeNull();
    expect(pane()!.inert).toBe(true);
    expect(pane()!.getAttribute('aria-busy')).toBe('true');
    await rerender({ message: message({ id: 'acc:INBOX:2', subject: 'Second message' }), loading: false });
    expect(screen.getByText('Second message')).toBeTruthy();
    expect(pane()!.inert).toBe(false);
    expect(container.querySelector('iframe.message-body-frame')).toBe(frame);
    await rerender({ message: null, loading: true });
    expect(screen.getByText('Second message')).toBeTruthy();
    await screen.findByText('Loading…', {}, { timeout: 1000 });
    expect(pane()).toBeNull();
    await rerender({ message: null, loading: false });
    expect(screen.getByText(/Select a message to read it/)).toBeTruthy();
  });

  it('makes no link check for a text message and shows its text as text', async () => {
    const fake = installFakeShell({});
    const { container } = render(MessagePreview, {
      message: message({ htmlBody: null, textBody: 'Hi <b>there</b>\nsee www.example.test).' }),
    });
    const doc = frameDoc(container);
    expect(doc.body.querySelector('b')).toBeNull();
    expect(doc.body.querySelector('pre')!.textContent).toBe('Hi <b>there</b>see www.example.test).');
    expect(doc.body.querySelector('a')!.getAttribute('title')).toBe('https://www.example.test/');
    expect(fake.calls).toEqual([]);
  });

  it('hides the unsubscribe offer in the spam mailbox', async () => {
    installFakeShell({});
    const { accounts } = await import('../src/stores/accounts.svelte');
    accounts.mailboxes = [
      { id: 'acc:Junk', accountId: 'acc', name: 'Junk', path: 'Junk', localPath: '', delimiter: '/', type: 'spam', totalMessages: 1, unreadMessages: 0 },
    ];
    const offer = { kind: 'one-click', target: 'list.test', unsubscribedAt: null };
    const { unmount } = render(MessagePreview, { message: message({ htmlBody: null, textBody: 'x', unsubscribe: offer }) });
    expect(screen.getByText('Unsubscribe')).toBeTruthy();
    unmount();
    render(MessagePreview, {
      message: message({ htmlBody: null, textBody: 'x', mailboxId: 'acc:Junk', unsubscribe: offer }),
    });
    expect(screen.queryByText('Unsubscribe')).toBeNull();
    accounts.mailboxes = [];
  });
});

describe('attachment bar', () => {
  const pdf = { id: '1', filename: 'report.pdf', mimeType: 'application/pdf', size: 2048, contentId: null, inline: false, inlineData: null };
  const logo = { id: '2', filename: 'logo.png', mimeType: 'image/png', size: 10, contentId: '<logo@x>', inline: true, inlineData: 'AA' };

  it('leaves out images shown inside the body; with nothing left it shows nothing', () => {
    const { container } = render(AttachmentBar, { messageId: 'm', attachments: [logo], usedInline: new Set(['logo@x']) });
    expect(container.querySelector('.attachment-bar')).toBeNull();
  });

  it('saves the single attachment, shows where, and keeps the line on cancel', async () => {
    let answer: string | null = '/home/me/Downloads/report.pdf';
    const fake = installFakeShell({ save_attachment_as: () => answer });
    render(AttachmentBar, { messageId: 'm', attachments: [pdf, logo], usedInline: new Set(['logo@x']) });
    screen.getByText(/1 attachment: report.pdf/);
    await fireEvent.click(screen.getByTitle('Save report.pdf…'));
    await screen.findByText(/Saved to \/home\/me\/Downloads\/report.pdf/);
    answer = null;
    await fireEvent.click(screen.getByTitle('Save report.pdf…'));
    await waitFor(() => expect(fake.calls.length).toBe(2));
    screen.getByText(/Saved to \/home\/me\/Downloads\/report.pdf/);
    expect(fake.calls[0]).toEqual({ command: 'save_attachment_as', args: { messageId: 'm', attachmentId: '1' } });
  });

  it('drops the tooltip of its "more ways" button while that menu is open', async () => {
    installFakeShell({});
    render(AttachmentBar, { messageId: 'm', attachments: [pdf, { ...pdf, id: '3', filename: 'b.pdf' }] });
    const more = screen.getByRole('button', { name: 'More ways to save' });
    expect(more.getAttribute('title')).toBe('More ways to save');
    await fireEvent.click(more);
    expect([more.getAttribute('title'), more.getAttribute('aria-expanded')]).toEqual([null, 'true']);
  });

  it('says what failed', async () => {
    installFakeShell({ save_all_attachments: () => Promise.reject('disk full') });
    render(AttachmentBar, { messageId: 'm', attachments: [pdf, { ...pdf, id: '3', filename: 'b.pdf' }] });
    screen.getByText(/2 attachments/);
    await fireEvent.click(screen.getByTitle('Save the attachments…'));
    await screen.findByText('Could not save the attachments: disk full');
  });
});

describe('security badges', () => {
  it.each([
    [{ valid: true, signerEmail: 'Alice <ALICE@x.test>', signedAt: null, error: null, unknownKey: false }, '✓ Signed by Alice <ALICE@x.test>'],
    [{ valid: true, signerEmail: '', signedAt: null, error: null, unknownKey: false }, '✓ Signed by an unnamed key'],
    [{ valid: true, signerEmail: 'mallory@x.test', signedAt: null, error: null, unknownKey: false }, '⚠ Signed by mallory@x.test — not the sender'],
    [{ valid: false, signerEmail: 'a@x.test', signedAt: null, error: null, unknownKey: true }, '✎ Signed by an unknown key'],
    [{ valid: false, signerEmail: 'a@x.test', signedAt: null, error: null, unknownKey: false }, '⚠ Signature does not match'],
    // Good signatures that do not count for the message as it is shown.
    [{ valid: false, signerEmail: 'Alice <alice@x.test>', signedAt: null, error: 'part', unknownKey: false, partial: true }, '⚠ Only part of this message is signed'],
    [{ valid: false, signerEmail: 'Alice <alice@x.test>', signedAt: null, error: 'eve', unknownKey: false, partial: true, notSender: true }, '⚠ Only part of this message is signed'],
    [{ valid: false, signerEmail: 'Alice <alice@x.test>', signedAt: null, error: 'eve', unknownKey: false, notSender: true }, '⚠ Signed by Alice <alice@x.test> — not the sender'],
  ])('signature %j', (signature, text) => {
    render(SecurityBadges, { messageId: 'm', signature, fromAddress: 'alice@x.test' });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it.each([
    [0, null],
    [1, '⚠ One part of this message was not encrypted: anyone may have added it on the way. It is listed among the attachments; treat it with suspicion.'],
    [3, '⚠ 3 parts of this message were not encrypted: anyone may have added them on the way. They are listed among the attachments; treat them with suspicion.'],
  ])('says so of %i part(s) beside the ciphertext, decrypted or not', (parts, text) => {
    for (const decrypted of [true, false]) {
      const { container, unmount } = render(SecurityBadges, {
        messageId: 'm',
        encryption: { encrypted: true, decrypted, error: decrypted ? null : 'no key', lockedKeys: [], unencryptedParts: parts },
      });
      const line = container.querySelector('.unencrypted');
      expect(line?.textContent?.trim() ?? null).toBe(text);
      unmount();
    }
  });

  it('shows nothing without a signature, encryption or warning', () => {
    const { container } = render(SecurityBadges, { messageId: 'm', authResults: 'mx; spf=pass', fromAddress: 'a@x.test' });
    expect(container.querySelector('.badges')).toBeNull();
  });

  it('asks for the passphrase of a locked key and reloads the message after saving it', async () => {
    const fake = installFakeShell({ remember_pgp_passphrase: () => null });
    const onreload = vi.fn();
    render(SecurityBadges, {
      messageId: 'm',
      encryption: {
        encrypted: true,
        decrypted: false,
        error: null,
        lockedKeys: [{ label: 'Alice key', fingerprint: 'ABCD' }],
        unencryptedParts: 0,
      },
      onreload,
    });
    screen.getByText(/Encrypted — can't open/);
    await fireEvent.click(screen.getByText('Enter passphrase'));
    const input = document.querySelector('input[type=password]') as HTMLInputElement;
    await fireEvent.input(input, { target: { value: 'secret' } });
    await fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(onreload).toHaveBeenCalledWith('m'));
    expect(fake.calls[0]).toEqual({ command: 'remember_pgp_passphrase', args: { fingerprint: 'ABCD', passphrase: 'secret' } });
    expect(document.querySelector('input[type=password]')).toBeNull();
  });
});

describe('message pane menu actions', () => {
  it('finds through window events and opens the source of the first selected message', async () => {
    const fake = installFakeShell({ open_source_window: () => 'source-x' });
    const { runMessageViewAction } = await import('../src/composables/messageViewActions');
    const { messages } = await import('../src/stores/messages.svelte');
    const seen: string[] = [];
    const note = (e: Event) => seen.push(e.type);
    window.addEventListener('find-in-message', note);
    window.addEventListener('find-in-message-next', note);
    expect(runMessageViewAction('find')).toBe(true);
    expect(runMessageViewAction('find-next')).toBe(true);
    expect(seen).toEqual(['find-in-message', 'find-in-message-next']);
    window.removeEventListener('find-in-message', note);
    window.removeEventListener('find-in-message-next', note);

    const alerted = vi.spyOn(window, 'alert').mockImplementation(() => {});
    messages.selectedMessageIds = new Set();
    messages.selectedMessageId = null;
    expect(runMessageViewAction('view-source')).toBe(true);
    expect(fake.calls).toEqual([]);
    expect(alerted).toHaveBeenCalledWith('Select a message to view the source of first.');
    messages.selectedMessageIds = new Set(['acc:INBOX:3', 'acc:INBOX:4']);
    runMessageViewAction('view-source');
    expect(fake.calls).toEqual([{ command: 'open_source_window', args: { messageId: 'acc:INBOX:3' } }]);
    expect(runMessageViewAction('reply')).toBe(false);
    messages.selectedMessageIds = new Set();
  });
});

describe('message body frame', () => {
  it('is made anew from its document after a followed link, so the message shows again', async () => {
    const fake = installFakeShell({});
    const MessageBody = (await import('../src/components/message/MessageBody.svelte')).default;
    const { container } = render(MessageBody, { html: '<p>Hello</p>' });
    const first = container.querySelector('iframe')!;
    expect(first.getAttribute('title')).toBe('Email content');
    await waitFor(() => expect(fake.listeners.get('message-link-opened')?.length).toBe(1));
    fake.fire('message-link-opened', { url: 'https://a.test' });
    await waitFor(() => expect(container.querySelector('iframe')).not.toBe(first));
    const again = container.querySelector('iframe')!;
    expect(new DOMParser().parseFromString(again.getAttribute('srcdoc')!, 'text/html').body.innerHTML).toBe('<p>Hello</p>');
  });

  // The page cannot see which document a load brought; every document says
  // so itself, in its head, where the message cannot write.
  it('tags each document in its head, the same read from its text as once loaded', () => {
    const light = frameColours(false, false, null);
    const tagOf = (html: string, colours = light, fontPx = 14, proxied = false) => {
      const text = frameDocument(html, colours, fontPx, proxied);
      const loaded = frameDocumentTag(new DOMParser().parseFromString(text, 'text/html'));
      expect(frameDocumentTag(text)).toBe(loaded);
      return loaded;
    };
    const plain = tagOf('<p>a needle</p>');
    expect(plain).toMatch(/^[0-9a-f]{8}$/);
    expect(tagOf('<p>a needle</p>')).toBe(plain);
    const others = [
      tagOf('<p>a <mark class="lkw-find-hit">needle</mark></p>'),
      tagOf('<p>a needle</p>', frameColours(false, true, null)),
      tagOf('<p>a needle</p>', light, 16),
      tagOf('<p>a needle</p>', light, 14, true),
      tagOf('<meta name="larkwhistle-document" content="00000000"><p>a needle</p>'),
    ];
    expect(new Set([plain, ...others]).size).toBe(others.length + 1);
    expect(others).not.toContain('00000000');
    expect(frameDocumentTag('<!DOCTYPE html><html><body><p>a needle</p></body></html>')).toBeNull();
    expect(frameDocumentTag(new DOMParser().parseFromString('<p>a needle</p>', 'text/html'))).toBeNull();
  });

  const NO_HIT = '<p>needle</p><p>needle</p>';
  const HIT_AT_TOP = '<p><mark id="__lkw_find_current" class="lkw-find-hit lkw-find-current">needle</mark></p><p>needle</p>';
  const HIT_AT_BOTTOM = '<p><mark class="lkw-find-hit">needle</mark></p><p><mark id="__lkw_find_current" class="lkw-find-hit lkw-find-current">needle</mark></p>';

  // What the engine does when the frame loads a document: shows it and
  // fires load. The scrolls of its current hit are counted.
  function frameShows(frame: HTMLIFrameElement, html: string): ReturnType<typeof vi.fn> {
    const doc = frame.contentDocument!;
    const parsed = new DOMParser().parseFromString(frameDocument(html, frameColours(false, false, null), 14, false), 'text/html');
    doc.documentElement.innerHTML = parsed.documentElement.innerHTML;
    const scrolled = vi.fn();
    const hit = doc.getElementById('__lkw_find_current');
    if (hit) hit.scrollIntoView = scrolled;
    frame.dispatchEvent(new Event('load'));
    return scrolled;
  }

  // The frame showing a message without hits, as find in message finds it.
  async function mountBody() {
    const fake = installFakeShell({});
    const MessageBody = (await import('../src/components/message/MessageBody.svelte')).default;
    const mounted = render(MessageBody, { html: NO_HIT });
    // The test environment loads an empty document into a new frame first.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const frame = mounted.container.querySelector('iframe')!;
    frameShows(frame, NO_HIT);
    // A find step gives the frame its next document, then asks for its hit.
    const step = async (html: string) => {
      await mounted.rerender({ html });
      mounted.component.scrollToCurrentMatch();
    };
    return { ...mounted, frame, fake, step };
  }

  it('scrolls to no hit of an older document: one the engine finished in place of the current one is asked for again once, and the current one scrolls to its hit', async () => {
    const { frame, step } = await mountBody();
    await step(HIT_AT_TOP);
    expect(frameShows(frame, HIT_AT_TOP)).toHaveBeenCalledTimes(1);
    const asked: string[] = [];
    new MutationObserver((records) => asked.push(...records.map((r) => frame.getAttribute(r.attributeName!)!))).observe(frame, {
      attributeFilter: ['srcdoc'],
    });
    // The next hit's document, given while the frame still loads the one
    // before, may be dropped by the engine when that one comes in.
    await step(HIT_AT_BOTTOM);
    const wanted = frame.getAttribute('srcdoc')!;
    asked.length = 0;
    expect(frameShows(frame, HIT_AT_TOP)).not.toHaveBeenCalled();
    await Promise.resolve();
    expect(asked).toEqual([wanted]);
    expect(frameShows(frame, HIT_AT_TOP)).not.toHaveBeenCalled();
    await Promise.resolve();
    expect(asked).toEqual([wanted]);
    expect(frameShows(frame, HIT_AT_BOTTOM)).toHaveBeenCalledWith({ block: 'center' });
  });

  it('brings the hit into view again in a frame made anew after a followed link', async () => {
    const { container, frame, fake, step } = await mountBody();
    await step(HIT_AT_BOTTOM);
    expect(frameShows(frame, HIT_AT_BOTTOM)).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(fake.listeners.get('message-link-opened')?.length).toBe(1));
    fake.fire('message-link-opened', {});
    await waitFor(() => expect(container.querySelector('iframe')).not.toBe(frame));
    const again = container.querySelector('iframe')!;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(frameShows(again, HIT_AT_BOTTOM)).toHaveBeenCalledWith({ block: 'center' });
  });
});

describe('images that could not be fetched', () => {
  it('keep the size their markup gave them and are counted', async () => {
    const { resolveProxiedImages } = await import('../src/lib/messageDisplay/frame');
    const { toImgproxyUrl } = await import('../src/lib/messageDisplay/sanitize');
    const doc = new DOMParser().parseFromString(
      `<img id="a" src="${toImgproxyUrl('https://x.test/a.png', 'dW5sb2FkZWQtaW1hZ2VzLXRv')}" width="320" height="90">` +
        `<img id="b" src="${toImgproxyUrl('https://x.test/b.png', 'dW5sb2FkZWQtaW1hZ2VzLXRv')}">` +
        `<img id="c" src="${toImgproxyUrl('https://x.test/c.png', 'dW5sb2FkZWQtaW1hZ2VzLXRv')}" width="10" height="10">`,
      'text/html',
    );
    const failed = await resolveProxiedImages(
      doc,
      async (address) => (address.endsWith('c.png') ? 'data:image/png;base64,AAAA' : null),
      () => true,
    );
    expect(failed).toBe(2);
    const a = doc.getElementById('a') as HTMLImageElement;
    expect([a.style.width, a.style.height, a.hasAttribute('data-load-failed')]).toEqual(['320px', '90px', true]);
    expect(doc.getElementById('b')!.getAttribute('style')).toBeNull();
    expect(doc.getElementById('c')!.getAttribute('src')).toBe('data:image/png;base64,AAAA');
  });
});
