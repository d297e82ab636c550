// The pipeline does every pass in one walk over DOMPurify's tree. These
// tables hold it to the passes applied one after another over that tree,
// for small documents aimed at each pass, the test
// messages, a newsletter and the script-injection corpus; and check that
// what comes out runs no script and fetches nothing but through the proxy.
import fs from 'node:fs';
import path from 'node:path';
import DOMPurify from 'dompurify';
import { describe, expect, it } from 'vitest';
import { newsletter } from '../e2e/fixtures/newsletter.mjs';
import {
  blockRemoteContentIn,
  dropForeignProxyUrlsIn,
  elementsOf,
  inlineCidImages,
  isRemoteAddress,
  neutralizeTrackersIn,
  plainCssNames,
  remoteVariantIn,
  sanitizeMessageHtml,
  sanitizeWithRemoteImages,
  stripDangerousCssIn,
  toImgproxyUrl,
  unescapeCss,
  type InlineAttachment,
  type SanitizedHtml,
} from '../src/lib/messageDisplay/sanitize';

const here = path.dirname(new URL(import.meta.url).pathname);

// The passes one after another, each sweeping the whole of DOMPurify's tree
// before the next one starts; the foreign-address pass always runs here.
function passByPass(html: string, allowRemote: boolean, attachments?: readonly InlineAttachment[], remote = false): SanitizedHtml {
  const stable = (out: string) => new DOMParser().parseFromString(`<body>${out}`, 'text/html').body.innerHTML === out;
  const passes = (text: string, proxy: boolean) => {
    const root = DOMPurify.sanitize(text, { RETURN_DOM: true }) as HTMLElement | null;
    if (!root) return null;
    dropForeignProxyUrlsIn(root);
    stripDangerousCssIn(root);
    const trackers = neutralizeTrackersIn(root);
    const blocked = allowRemote ? 0 : blockRemoteContentIn(root);
    const proxied = proxy ? remoteVariantIn(root, TOKEN) : [];
    return { root, trackers, blocked, proxied };
  };
  const result: SanitizedHtml = { html: '', blockedRemote: 0, usedInline: new Set<string>(), neutralizedTrackers: 0 };
  let proxied: string[] = [];
  const first = passes(html, remote);
  if (first) {
    const inline = inlineCidImages(first.root.innerHTML, attachments);
    Object.assign(result, { html: inline.html, blockedRemote: first.blocked, usedInline: inline.used, neutralizedTrackers: first.trackers });
    proxied = first.proxied;
    // Output the parser would read as another tree goes round again, as the pipeline does it.
    if (!stable(inline.html)) {
      result.html = '';
      let text = html;
      for (let round = 0; round < 3; round++) {
        const again = passes(text, false);
        if (!again) break;
        const plain = again.root.innerHTML;
        if (stable(plain)) {
          proxied = remote ? remoteVariantIn(again.root, TOKEN) : [];
          const inline = inlineCidImages(again.root.innerHTML, attachments);
          result.usedInline = inline.used;
          result.html = stable(inline.html) ? inline.html : '';
          break;
        }
        text = `<body>${plain}`;
      }
    }
  }
  if (remote) Object.assign(result, { proxyToken: TOKEN, proxied });
  return result;
}

const TOKEN = 'dGhpcy1tZXNzYWdlcy10bw';

const FOREIGN = toImgproxyUrl('https://leak.test/foreign.png');
const logo = { contentId: '<Logo@Shop>', mimeType: 'IMAGE/PNG', inlineData: 'iVBORw0KGgo=' };
const binary = { contentId: '<blob@shop>', mimeType: 'application/octet-stream', inlineData: 'AAAA' };

const many = (n: number) =>
  Array.from({ length: n }, (_, i) => `<img src="https://cdn.test/${i}.png" width="40" height="40">`).join('');

const emlBody = (file: string) => {
  const text = fs.readFileSync(path.join(here, '../../tests/fixtures', file), 'utf8');
  const start = text.indexOf('<html');
  return text.slice(start, text.indexOf('</html>', start) + '</html>'.length);
};

const fixtures: [string, string, InlineAttachment[]?][] = [
  ['trackers, by attributes, style and a message-written blocked address',
    '<img src="https://t.test/a.gif" width="1" height="1" srcset="https://t.test/a2.gif 2x">' +
      '<img data-blocked-src="//t.test/b.gif" data-blocked-srcset="x" style="display:none">' +
      '<img src="https://t.test/c.gif" style="width:100%;height:1px"><img src="https://t.test/d.gif" style="opacity:.5">' +
      '<img src="https://t.test/e.gif" style="width:expression(1);width:1px;height:1px">'],
  ['srcset lists', '<img srcset="a.png 1x, //cdn.test/b.png 2x"><img srcset="a.png 1x, b.png 2x"><img srcset=" , https://x.test/c.png">'],
  ['SVG links and an element with remote attributes and CSS',
    '<svg><image href="https://x.test/i.png" xlink:href="//x.test/j.png"></image><use href="https://x.test/u.svg#a"></use>' +
      '<filter><feImage href="https://x.test/f.png"></feImage></filter></svg>' +
      '<table background="https://x.test/t.png" style="background:url(https://x.test/s.png)"><tr><td>x</td></tr></table>' +
      '<video poster="https://x.test/p.png"></video>'],
  ['CSS addresses with escapes, relative and embedded',
    '<p style="background:url(\\64 ata:image/gif;base64,AA)">a</p><p style="background:url(\'bg.png\')">b</p>' +
      '<p style="background:url(&quot;cid:logo@shop&quot;)">c</p><p style="background-image:url( HTTPS://x.test/a.png )">d</p>'],
  ['style elements: imports, addresses and dangerous CSS',
    '<p>A style element first in the text would go to the head.</p><style>@import "https://x.test/a.css"; @import url(//x.test/b.css); @import local.css; ' +
      'p{background:url(https://x.test/bg.png)} q{width:expression(1)} b{background:url(data:image/gif;base64,AA)}</style>' +
      '<p style="-moz-binding:url(x.xml); color: red">x</p><style>s{background:url(rel.png)}</style>'],
  ['remote style sheet links, one inside foreign content with a style element',
    '<p>lead</p><link rel="stylesheet" href="https://x.test/a.css"><link rel="stylesheet" href="local.css">' +
      '<svg><link href="https://x.test/b.css"><style>t{fill:url(https://x.test/g.svg#x)}</style></link></svg>'],
  ['inline images by Content-ID',
    '<img src="cid:LOGO@shop"><img src=\'cid:<logo@shop>\'><img src="cid:blob@shop"><img src="cid:missing@shop">' +
      '<p style="background:url(\'cid:logo@shop\')">x</p>',
    [logo, binary]],
  ['imgproxy addresses the message wrote itself',
    `<img src="${FOREIGN}"><img srcset="a.png 1x, ${FOREIGN} 2x"><p style="background:url(im\\67proxy://localhost/aHR0cHM6Ly9h)">a</p>` +
      `<div style="background:url(${FOREIGN});height:20px">b</div><img alt="about imgproxy: links" src="https://x.test/a.png">` +
      `<style>u{background:url(${FOREIGN})}</style>`],
  ['the proxy budget goes to elements first, then to style elements',
    '<p>lead</p><style>v{background:url(https://x.test/sheet.png)}</style>' + many(299) + '<p style="background:url(https://x.test/last.png)">x</p>' + many(2)],
  ['a document with head, body attributes and text', '<html><head><title>T</title><style>p{}</style></head><body bgcolor="red" background="https://x.test/b.png"><p>Hi &amp; bye</p></body></html>'],
  ['the weekly news message', emlBody('save/news.eml')],
  ['the related message with its logo', emlBody('mail/related_cid.eml'), [{ contentId: '<logo1>', mimeType: 'image/png', inlineData: 'iVBORw0KGgo=' }]],
  ['a newsletter', newsletter(24 * 1024)],
];

const vectors = fs
  .readFileSync(path.join(here, '../e2e/fixtures/script-injection-vectors.txt'), 'utf8')
  .split('\n')
  .filter((line) => !line.startsWith('#'))
  .join('\n')
  .split('\n----\n')
  .map((v) => v.trim())
  .filter(Boolean)
  .map((v) =>
    v
      .replaceAll('RUN()', 'top.ran=1')
      .replaceAll('LEAKHOST', 'leak.test')
      .replaceAll('LEAK', 'https://leak.test')
      .replaceAll('PROXYPATH', FOREIGN.slice('imgproxy:'.length))
      .replaceAll('PROXIED', FOREIGN),
  );
const corpus = vectors.map((v, i) => `<div class="vector" data-n="${i}">${v}</div>`).join('\n');

const cases: [string, string, InlineAttachment[]?][] = [
  ...fixtures,
  ...vectors.map((v, i): [string, string] => [`vector ${i + 1}: ${v.slice(0, 60)}`, v]),
  ['the whole corpus in one message', corpus],
];

const plain = (r: SanitizedHtml) => ({ ...r, usedInline: [...r.usedInline].sort() });

describe('one walk equals the passes one after another', () => {
  it.each(cases)('%s', (_name, html, attachments) => {
    expect(plain(sanitizeMessageHtml(html, { allowRemote: false, attachments }))).toEqual(plain(passByPass(html, false, attachments)));
    expect(plain(sanitizeMessageHtml(html, { allowRemote: true, attachments }))).toEqual(plain(passByPass(html, true, attachments)));
    expect(plain(sanitizeWithRemoteImages(html, attachments, TOKEN))).toEqual(plain(passByPass(html, true, attachments, true)));
  });

  it('the fixtures reach every pass', () => {
    const all = fixtures.map(([, html, attachments]) => ({
      blocked: sanitizeMessageHtml(html, { allowRemote: false, attachments }),
      remote: sanitizeWithRemoteImages(html, attachments, TOKEN).html,
    }));
    expect(all.some((r) => r.blocked.neutralizedTrackers > 1)).toBe(true);
    expect(all.some((r) => r.blocked.blockedRemote > 3)).toBe(true);
    expect(all.some((r) => r.blocked.usedInline.size > 0)).toBe(true);
    expect(all.some((r) => r.remote.includes(toImgproxyUrl('https://x.test/last.png', TOKEN)))).toBe(true);
    expect(all.some((r) => r.remote.includes(toImgproxyUrl('https://x.test/sheet.png', TOKEN)))).toBe(false);
    expect(all.some((r) => /<style>[^<]*p\{background:url\(\)\}/.test(r.blocked.html))).toBe(true);
    expect(all.some((r) => r.blocked.html.includes('<style>') && !r.blocked.html.includes('@import "https'))).toBe(true);
  });
});

// Every place in the output from which the frame could fetch something.
// Style sheets are left out with `images` set: the frame's own policy takes
// none from anywhere, and the remote variant proxies images only.
function fetchable(html: string, images = false): string[] {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const found: string[] = [];
  const css = (raw: string) => {
    const text = plainCssNames(raw);
    if (images) found.push(...cssStrings(text).filter((a) => !/^imgproxy:/i.test(a)));
    else found.push(...cssStrings(text));
    for (const m of text.matchAll(/url\(\s*(?:"((?:[^"\\]|\\[\s\S])*)"|'((?:[^'\\]|\\[\s\S])*)'|((?:[^)\\]|\\[\s\S])*?))\s*\)/gi))
      found.push(unescapeCss(m[1] ?? m[2] ?? m[3] ?? '').trim());
    if (!images) for (const m of text.matchAll(/@import\s+(?:url\(\s*["']?([^"')]*)|["']([^"']*)|([^\s;"']+))/gi)) found.push(m[1] ?? m[2] ?? m[3]);
  };
  for (const element of elementsOf(doc.body)) {
    for (const name of ['src', 'background', 'poster', 'data', 'action', 'formaction']) {
      const value = element.getAttribute(name);
      if (value !== null) found.push(value.trim());
    }
    for (const candidate of (element.getAttribute('srcset') ?? '').split(',')) found.push(candidate.trim().split(/\s+/)[0]);
    if (element.localName !== 'a') for (const name of ['href', 'xlink:href']) {
      const value = element.getAttribute(name);
      if (value !== null) found.push(value.trim());
    }
    css(element.getAttribute('style') ?? '');
    if (element.localName === 'style') css(element.textContent ?? '');
  }
  return found.filter((a) => a !== '');
}

// CSS as the frame reads it: escaped names plain, and every string too (an
// image-set() takes strings for addresses).
function cssStrings(text: string): string[] {
  return [...plainCssNames(text).matchAll(/"((?:[^"\\\n]|\\[\s\S])*)"|'((?:[^'\\\n]|\\[\s\S])*)'/g)].map((m) =>
    unescapeCss(m[1] ?? m[2] ?? '').trim(),
  );
}

describe('what the pipeline lets through', () => {
  const outputs = [
    ['blocked', (html: string) => sanitizeMessageHtml(html, { allowRemote: false }).html],
    ['with images through the proxy', (html: string) => sanitizeWithRemoteImages(html).html],
  ] as const;

  it.each(outputs)('%s: runs no script', (_variant, run) => {
    const doc = new DOMParser().parseFromString(run(corpus), 'text/html');
    expect(doc.body.querySelectorAll('.vector').length).toBe(vectors.length);
    expect(doc.querySelectorAll('script, iframe, object, embed, frame, base, meta').length).toBe(0);
    for (const element of doc.querySelectorAll('*')) {
      for (const attribute of element.attributes) {
        expect(attribute.name).not.toMatch(/^on/i);
        expect(attribute.value.replace(/[\s\u0000-\u001f]+/g, '')).not.toMatch(/^(?:javascript|vbscript):/i);
      }
    }
  });

  it.each(outputs)('%s: fetches nothing from the network but through the proxy', (variant, run) => {
    for (const html of [corpus, newsletter(24 * 1024)]) {
      const out = run(html);
      expect(out).not.toContain(FOREIGN);
      for (const address of fetchable(out, variant !== 'blocked')) {
        expect(isRemoteAddress(address), address).toBe(false);
        if (variant === 'blocked') expect(address.toLowerCase(), address).not.toMatch(/^imgproxy:/);
      }
    }
  });

  it.each(outputs)('%s: parses again into the same tree, with nothing remote in it', (_variant, run) => {
    for (const [name, html] of cases) {
      const out = run(html);
      // The serialisation is the tree: parsed again, it must come out the same.
      const again = new DOMParser().parseFromString(`<body>${out}`, 'text/html').body;
      expect(again.innerHTML, name).toBe(out);
      for (const address of fetchable(out)) expect(isRemoteAddress(address), `${name}: ${address}`).toBe(false);
    }
  });

  it('output that goes round again keeps the addresses proxied under its own token', () => {
    const out = sanitizeWithRemoteImages(corpus, [], TOKEN);
    expect(out.proxied!.length).toBeGreaterThan(10);
    const doc = new DOMParser().parseFromString(`<body>${out.html}`, 'text/html');
    const shown = elementsOf(doc.body).flatMap((e) => [e.getAttribute('src') ?? '', e.getAttribute('style') ?? '']);
    expect(shown.filter((v) => v.includes(`imgproxy://localhost/${TOKEN}/`)).length).toBeGreaterThan(5);
  });

  it('a style written by the message with our proxy scheme stays empty in both variants', () => {
    const html = `<div style="background:url(${toImgproxyUrl('https://leak.test/bg.png')})">x</div>`;
    for (const [, run] of outputs) expect(run(html)).toBe('<div style="background:url()">x</div>');
  });
});
