import { describe, expect, it } from 'vitest';
import {
  base64UrlDecode,
  blockRemoteContent,
  dropForeignProxyUrls,
  inlineCidImages,
  inlineRemoteImagesForPrint,
  isHiddenOrTiny,
  elementsOf,
  isRemoteAddress,
  plainCssNames,
  neutralizeTrackers,
  proxyRemoteImages,
  remoteVariantHtml,
  sanitizeMessageHtml,
  sanitizeWithRemoteImages,
  stripDangerousCss,
  toImgproxyUrl,
  unescapeCss,
  unproxyImageUrls,
  withoutInlinedAttachments,
} from '../src/lib/messageDisplay/sanitize';
import { clearSanitizeMemo, sanitizedFor } from '../src/lib/messageDisplay/memo';
import { decorateBody, decorateTree } from '../src/lib/messageDisplay/links';
import { newsletter } from '../e2e/fixtures/newsletter.mjs';
import { installFakeShell } from './fakeShell';

const body = (html: string) => {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  return doc.body;
};
const proxyOf = (address: string) => toImgproxyUrl(address);

describe('stripDangerousCss', () => {
  it.each([
    ['<p style="width: expression(alert(1))">x</p>', 'width: alert(1))'],
    ['<p style="width: EXPRESSION  (1)">x</p>', 'width: 1)'],
    ['<p style="-moz-binding : url(x.xml)">x</p>', ' url(x.xml)'],
    ['<p style="background: url(javascript :alert(1))">x</p>', 'background: url(alert(1))'],
    ['<p style="background: url(VBScript:x)">x</p>', 'background: url(x)'],
    ['<p style="position: fixed; top: 0">x</p>', 'position: static; top: 0'],
    ['<p style="color: red;POSITION:Sticky">x</p>', 'color: red;position: static'],
    ['<p style="position:-webkit-sticky">x</p>', 'position: static'],
    ['<p style="position: relative; top: 2px">x</p>', 'position: relative; top: 2px'],
  ])('%s loses the active part', (html, style) => {
    const out = body(stripDangerousCss(html)).querySelector('p')!;
    expect(out.getAttribute('style')).toBe(style);
  });

  it('cleans style elements and leaves harmless CSS untouched', () => {
    const html = '<style>p { x: expression(1); }</style><p style="color: red">expression of joy</p>';
    const template = document.createElement('template');
    template.innerHTML = stripDangerousCss(html);
    expect(template.content.querySelector('style')!.textContent).toBe('p { x: 1); }');
    expect(template.content.querySelector('p')!.getAttribute('style')).toBe('color: red');
    expect(template.content.querySelector('p')!.textContent).toBe('expression of joy');
  });
});

describe('trackers', () => {
  const image = (attributes: string) => body(`<img ${attributes}>`).querySelector('img')!;
  it.each([
    ['width="1" height="1"', true],
    ['width="3" height="3"', true],
    ['width="4" height="1"', false],
    ['width="1"', false],
    ['style="width:1px;height:1px"', true],
    ['style="width: 100%; height: 1px"', false],
    ['style="max-width: 1px; max-height: 1px"', false],
    ['style="opacity: 0.5" width="1" height="1"', true],
    ['style="opacity: 0.5"', false],
    ['style="opacity:0"', true],
    ['style="opacity: 0.0"', true],
    ['style="display: none"', true],
    ['style="DISPLAY:NONE"', true],
    ['style="visibility: hidden"', true],
    ['width="1px" height="1"', false],
  ])('image with %s is a tracker: %s', (attributes, tracker) => {
    expect(isHiddenOrTiny(image(attributes))).toBe(tracker);
  });

  it('takes the address from remote trackers, even blocked ones, and counts them', () => {
    const html =
      '<img src="https://t.example/p.gif" width="1" height="1" srcset="https://t.example/p2.gif 2x">' +
      '<img data-blocked-src="//t.example/q.gif" data-blocked-srcset="x" style="display:none">' +
      '<img src="logo.png" width="1" height="1">' +
      '<img src="https://ok.example/photo.jpg" style="width: 100%; height: 1px">';
    const { html: out, count } = neutralizeTrackers(html);
    expect(count).toBe(2);
    const images = body(out).querySelectorAll('img');
    expect(images[0].hasAttribute('src')).toBe(false);
    expect(images[0].hasAttribute('srcset')).toBe(false);
    expect(images[1].hasAttribute('src')).toBe(false);
    expect(images[1].hasAttribute('data-blocked-src')).toBe(false);
    expect(images[1].hasAttribute('data-blocked-srcset')).toBe(false);
    expect(images[2].getAttribute('src')).toBe('logo.png');
    expect(images[3].getAttribute('src')).toBe('https://ok.example/photo.jpg');
  });

  // The frame loads nothing for a tracker, and its box stays the one the
  // 1 by 1 blank pixel it stood for had: square whatever sizes are written
  // (the frame's images take their height from their shape), as wide as
  // written or 1 pixel, no alt text drawn.
  const SQUARE = 'aspect-ratio: 1 / 1';
  it.each([
    ['sized by its attributes', 'width="1" height="1"', { width: '1', height: '1', style: SQUARE }],
    ['with no size, hidden', 'style="visibility:hidden"', { width: '1', height: null, style: `visibility:hidden;${SQUARE}` }],
    ['with its width alone, hidden', 'width="40" style="opacity:0"', { width: '40', height: null, style: `opacity:0;${SQUARE}` }],
    ['with its height alone, hidden', 'height="3" style="opacity:0"', { width: '1', height: '3', style: `opacity:0;${SQUARE}` }],
    ['sized by its style', 'style="width:1px;height:1px;"', { width: null, height: null, style: `width:1px;height:1px;${SQUARE}` }],
    ['with a height in its style alone, hidden', 'style="height:7px;opacity:0"', { width: null, height: null, style: `height:7px;opacity:0;${SQUARE}` }],
    ['as wide as its line, hidden', 'width="100%" height="9" style="opacity:0"', { width: '100%', height: '9', style: `opacity:0;${SQUARE}; min-width: 1px` }],
    ['as wide as its line by its style, hidden', 'style="width:50%;opacity:0"', { width: null, height: null, style: `width:50%;opacity:0;${SQUARE}; min-width: 1px` }],
  ])('keeps the pixel’s box for a tracker %s', (_what, attributes, box) => {
    const { html: out, count } = neutralizeTrackers(`<img src="https://t.example/p.gif" alt="pixel" ${attributes}>`);
    expect(count).toBe(1);
    const image = body(out).querySelector('img')!;
    expect(image.hasAttribute('src')).toBe(false);
    expect(image.getAttribute('alt')).toBe('');
    expect({
      width: image.getAttribute('width'),
      height: image.getAttribute('height'),
      style: image.getAttribute('style'),
    }).toEqual(box);
  });
});

describe('blockRemoteContent', () => {
  it.each([
    ['<img src="https://a.example/x.png">', 1, 'img', 'data-blocked-src', 'https://a.example/x.png'],
    ['<img src=" HTTP://a.example/x.png">', 1, 'img', 'data-blocked-src', ' HTTP://a.example/x.png'],
    ['<img src="//a.example/x.png">', 1, 'img', 'data-blocked-src', '//a.example/x.png'],
    ['<table background="https://a.example/bg.png"></table>', 1, 'table', 'data-blocked-background', 'https://a.example/bg.png'],
    ['<video poster="https://a.example/p.png"></video>', 1, 'video', 'data-blocked-poster', 'https://a.example/p.png'],
    ['<img srcset="a.png 1x, //b.example/b.png 2x">', 1, 'img', 'data-blocked-srcset', 'a.png 1x, //b.example/b.png 2x'],
    ['<img srcset="a.png 1x, b.png 2x">', 0, 'img', 'srcset', 'a.png 1x, b.png 2x'],
    ['<img src="cid:logo@x">', 0, 'img', 'src', 'cid:logo@x'],
    ['<img src="logo.png">', 0, 'img', 'src', 'logo.png'],
  ])('%s', (html, count, selector, attribute, value) => {
    const out = blockRemoteContent(html);
    expect(out.blockedCount).toBe(count);
    expect(body(out.html).querySelector(selector)!.getAttribute(attribute)).toBe(value);
  });

  it('moves remote SVG links, one count per attribute', () => {
    const html =
      '<svg><image href="https://a.example/i.png" xlink:href="https://a.example/j.png"></image><use href="#local"></use></svg>';
    const out = blockRemoteContent(html);
    expect(out.blockedCount).toBe(2);
    const image = body(out.html).querySelector('image')!;
    expect(image.getAttribute('data-blocked-href')).toBe('https://a.example/i.png');
    expect(image.getAttribute('data-blocked-xlink-href')).toBe('https://a.example/j.png');
    expect(body(out.html).querySelector('use')!.getAttribute('href')).toBe('#local');
  });

  it.each([
    ['background: url(https://a.example/bg.png)', 'background: url()', 1],
    ['background: url("bg.png")', 'background: url()', 1],
    ["background: url('imgproxy://localhost/aHR0cHM6Ly9hLmV4YW1wbGUv')", 'background: url()', 1],
    ['background: url(cid:bg@x)', 'background: url(cid:bg@x)', 0],
    ['background: url(data:image/png;base64,AAAA)', 'background: url(data:image/png;base64,AAAA)', 0],
    // "data:" spelt with a CSS escape for the d.
    ['background: url(\\64 ata:image/png;base64,AAAA)', 'background: url(\\64 ata:image/png;base64,AAAA)', 0],
    ['background: url( "CID:bg" )', 'background: url( "CID:bg" )', 0],
    ['color: red', 'color: red', 0],
  ])('style %s', (style, expected, count) => {
    const p = document.createElement('p');
    p.setAttribute('style', style);
    const out = blockRemoteContent(p.outerHTML);
    expect(body(out.html).querySelector('p')!.getAttribute('style')).toBe(expected);
    expect(out.blockedCount).toBe(count);
  });

  it.each([
    ['@import "https://a.example/s.css"; p { color: red }', ' p { color: red }'],
    ["@import url('//a.example/s.css') screen; p { color: red }", ' p { color: red }'],
    ['@import url(https://a.example/s.css);p{background:url(https://a.example/b.png)}', 'p{background:url()}'],
  ])('style element %s loses the import and counts once', (css, expected) => {
    // A style element before any content would go to the head, which the passes drop.
    const out = blockRemoteContent(`<p>x</p><style>${css}</style>`);
    expect(body(out.html).querySelector('style')!.textContent).toBe(expected);
    expect(out.blockedCount).toBe(1);
  });

  it('removes remote style sheet links', () => {
    const out = blockRemoteContent('<p>x</p><link rel="stylesheet" href="https://a.example/s.css">');
    expect(out.blockedCount).toBe(1);
    expect(body(out.html).querySelector('link')).toBeNull();
  });
});

describe('inlineCidImages', () => {
  const logo = { contentId: '<Logo@Example>', mimeType: ' IMAGE/PNG ', inlineData: 'iVBORw0KGgo=' };
  it('puts a matching image in place, matching the id without brackets and case', () => {
    const out = inlineCidImages(`<img src="CID:<LOGO@example>"><p style="background:url('cid:logo@example')"></p>`, [logo]);
    expect(out.html).toBe(
      `<img src="data:image/png;base64,iVBORw0KGgo="><p style="background:url('data:image/png;base64,iVBORw0KGgo=')"></p>`,
    );
    expect([...out.used]).toEqual(['logo@example']);
    expect(withoutInlinedAttachments([logo, { contentId: null, mimeType: 'application/pdf' }], out.used)).toEqual([
      { contentId: null, mimeType: 'application/pdf' },
    ]);
  });

  it.each([
    ['a non-image type', [{ ...logo, mimeType: 'application/octet-stream' }], '<img src="cid:logo@example">'],
    ['no inline data', [{ ...logo, inlineData: null }], '<img src="cid:logo@example">'],
    ['an unknown id', [logo], '<img src="cid:other@example">'],
    ['an unquoted reference', [logo], '<p style="background:url(cid:logo@example)">'],
    ['no attachments', [], '<img src="cid:logo@example">'],
  ])('leaves the reference with %s', (_what, attachments, html) => {
    const out = inlineCidImages(html, attachments);
    expect(out.html).toBe(html);
    expect(out.used.size).toBe(0);
  });

  it('keeps every attachment when nothing was used', () => {
    expect(withoutInlinedAttachments([logo], new Set())).toEqual([logo]);
  });
});

describe('imgproxy addresses', () => {
  it.each([
    ['https://a.example/x.png', 'https://a.example/x.png'],
    ['  http://a.example/x.png ', 'http://a.example/x.png'],
    ['//a.example/x.png', 'https://a.example/x.png'],
    ['https://a.example/ü?a=1&b=2', 'https://a.example/ü?a=1&b=2'],
  ])('%s stands for %s', (address, decoded) => {
    const url = toImgproxyUrl(address);
    expect(url.startsWith('imgproxy://localhost/')).toBe(true);
    expect(url.slice('imgproxy://localhost/'.length)).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(base64UrlDecode(url.slice('imgproxy://localhost/'.length))).toBe(decoded);
  });

  it('uses the URL-safe alphabet without padding', () => {
    // "??>" encodes to "Pz8+" in the standard alphabet.
    expect(toImgproxyUrl('https://a/??>')).toBe('imgproxy://localhost/' + btoa('https://a/??>').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''));
    expect(toImgproxyUrl('https://a/??>')).not.toMatch(/[+=]/);
  });

  it('rewrites every kind of remote reference and undoes it', () => {
    const html =
      '<img src="https://a.example/1.png" srcset="small.png 1x,  //a.example/2.png 2x, ">' +
      '<table background="http://a.example/3.png"></table>' +
      '<svg><image href="https://a.example/4.png"></image></svg>' +
      '<p style="background: url(\'https://a.example/5.png\')">x</p>' +
      '<style>p { background: url("https://a.example/6.png") }</style>' +
      '<img src="cid:x"><img src="data:image/png;base64,AA==">';
    const out = proxyRemoteImages(html);
    const doc = body(out);
    expect(doc.querySelector('img')!.getAttribute('src')).toBe(proxyOf('https://a.example/1.png'));
    expect(doc.querySelector('img')!.getAttribute('srcset')).toBe(`small.png 1x, ${proxyOf('//a.example/2.png')} 2x`);
    expect(doc.querySelector('table')!.getAttribute('background')).toBe(proxyOf('http://a.example/3.png'));
    expect(doc.querySelector('image')!.getAttribute('href')).toBe(proxyOf('https://a.example/4.png'));
    expect(doc.querySelector('p')!.getAttribute('style')).toBe(`background: url(${proxyOf('https://a.example/5.png')})`);
    expect(doc.querySelector('style')!.textContent).toBe(`p { background: url(${proxyOf('https://a.example/6.png')}) }`);
    expect(doc.querySelectorAll('img')[1].getAttribute('src')).toBe('cid:x');

    const back = body(unproxyImageUrls(out));
    expect(back.querySelector('img')!.getAttribute('src')).toBe('https://a.example/1.png');
    expect(back.querySelector('img')!.getAttribute('srcset')).toBe('small.png 1x, https://a.example/2.png 2x');
    expect(back.querySelector('style')!.textContent).toBe('p { background: url(https://a.example/6.png) }');
  });

  it('leaves an undecodable token alone', () => {
    const html = '<img src="imgproxy://localhost/_w">';
    expect(body(unproxyImageUrls(html)).querySelector('img')!.getAttribute('src')).toBe('imgproxy://localhost/_w');
  });

  it('rewrites at most 300 addresses of one document', () => {
    const html = Array.from({ length: 301 }, (_, i) => `<img src="https://a.example/${i}.png">`).join('');
    const images = [...body(proxyRemoteImages(html)).querySelectorAll('img')];
    expect(images.filter((i) => i.getAttribute('src')?.startsWith('imgproxy:')).length).toBe(300);
    // The rest are blocked, never left for the web view to fetch.
    expect(images[300].getAttribute('src')).toBeNull();
    expect(images[300].getAttribute('data-blocked-src')).toBe('https://a.example/300.png');
  });
});

describe('foreign imgproxy addresses', () => {
  it.each([
    ['<img src="imgproxy://localhost/aHR0cHM6Ly9h">', 'img', 'src', null],
    ['<img srcset="a.png 1x, imgproxy://localhost/aHR0cHM6Ly9h 2x">', 'img', 'srcset', 'a.png 1x'],
    ['<p style="background:url(imgproxy://localhost/aHR0cHM6Ly9h)">x</p>', 'p', 'style', 'background:url()'],
    ['<p style="background:url(im\\67proxy://localhost/aHR0cHM6Ly9h)">x</p>', 'p', 'style', 'background:url()'],
    ['<img alt="about imgproxy: links" src="a.png">', 'img', 'alt', 'about imgproxy: links'],
    ['<a data-x="img proxy://localhost/aHR0cHM6Ly9h">x</a>', 'a', 'data-x', null],
    ['<a data-x="IMG\nPROXY\t://localhost/aHR0cHM6Ly9h">x</a>', 'a', 'data-x', null],
    ['<p title="t" style="color:red" data-x="imgproxy">x</p>', 'p', 'data-x', 'imgproxy'],
  ])('%s', (html, selector, attribute, value) => {
    expect(body(dropForeignProxyUrls(html)).querySelector(selector)!.getAttribute(attribute)).toBe(value);
  });
});


describe('what counts as remote', () => {
  it.each([
    ['https://a.example/x.png', true],
    ['HTTP://a.example/x.png', true],
    ['//a.example/x.png', true],
    ['/\\a.example/x.png', true],
    ['http:a.example/x.png', true],
    ['http:/\\a.example/x.png', true],
    ['ht\ttp://a.example/x.png', true],
    ['h\nttps://a.example/x.png', true],
    [' \u0001https://a.example/x.png ', true],
    ['ftp://a.example/x.png', true],
    ['x.png', false],
    ['/x.png', false],
    ['cid:logo', false],
    ['data:image/png;base64,AA', false],
    ['imgproxy://localhost/aHR0cHM6Ly9h', false],
    ['javascript:alert(1)', false],
    ['', false],
    ['wss://a.example/s', true],
    ['Ws:a.example/s', true],
    ['http:', false],
    ['https', false],
    ['httpx://a.example/x.png', false],
    ['web+http://a.example/x.png', false],
    ['Helvetica Neue', false],
  ])('%j: %s', (address, remote) => {
    expect(isRemoteAddress(address)).toBe(remote);
  });

  it('reads escaped CSS names as the tokenizer does, leaving strings and odd escapes', () => {
    expect(plainCssNames('background: u\\72l(x.png)')).toBe('background: url(x.png)');
    expect(plainCssNames('background: im\\61ge-set("a\\62" 1x)')).toBe('background: image-set("a\\62" 1x)');
    expect(plainCssNames('p\\3a hover{} /* u\\72l */')).toBe('p\\3a hover{} /* u\\72l */');
  });
});

// The addresses of an output the frame would fetch (template contents
// included, CSS escapes resolved).
function reachable(html: string): string[] {
  const found: string[] = [];
  const css = (text: string) => {
    const plain = unescapeCss(plainCssNames(text));
    for (const m of plain.matchAll(/url\(\s*["']?([^"')]*)/gi)) found.push(m[1]);
    for (const m of plain.matchAll(/"([^"]*)"|'([^']*)'/g)) found.push(m[1] ?? m[2]);
  };
  for (const element of elementsOf(body(html))) {
    for (const name of ['src', 'background', 'poster', 'href', 'xlink:href']) {
      const value = element.getAttribute(name);
      if (value !== null && element.localName !== 'a') found.push(value);
    }
    for (const candidate of (element.getAttribute('srcset') ?? '').split(',')) found.push(candidate.trim().split(/\s+/)[0]);
    css(element.getAttribute('style') ?? '');
    if (element.localName === 'style') css(element.textContent ?? '');
  }
  return found.filter((a) => isRemoteAddress(a) || /imgproxy:/i.test(a));
}

describe('the blocked variant', () => {
  const blocked = (html: string) => sanitizeMessageHtml('<p>lead</p>' + html, { allowRemote: false });
  it.each([
    ['an escaped url()', '<p style="background: u\\72l(https://a.example/x.png)">x</p>'],
    ['image-set()', `<p style="background-image: image-set('https://a.example/x.png' 1x)">x</p>`],
    ['-webkit-image-set() in a sheet', '<style>p{background:-webkit-image-set("//a.example/x.png" 1x)}</style><p>x</p>'],
    ['an address without slashes', '<img src="http:a.example/x.png">'],
    ['a backslash for a slash', '<img src="http:/\\a.example/x.png">'],
    ['a tab inside the scheme', '<img src="ht\ttp://a.example/x.png">'],
    ['a character reference inside the scheme', '<img src="ht&#9;tp://a.example/x.png">'],
    ['template content', '<template><img src="https://a.example/x.png"><p style="background:url(//a.example/y.png)">t</p></template>'],
    ['a string beside a quoted font name', `<p style="font-family: 'Helvetica Neue'; background-image: image-set('//a.example/x.png' 1x)">x</p>`],
    ['escaped slashes in a string', `<p style="background-image: image-set('\\2f\\2f a.example/x.png' 1x)">x</p>`],
  ])('blocks %s', (_what, html) => {
    const out = blocked(html);
    expect(reachable(out.html)).toEqual([]);
    expect(out.blockedRemote).toBeGreaterThan(0);
  });

  it.each([
    ['with a character reference', '<img src="imgproxy&#58;//localhost/aHR0cHM6Ly9h">'],
    ['inside image-set()', `<p style="background-image: image-set('imgproxy://localhost/aHR0cHM6Ly9h' 1x)">x</p>`],
    ['with an escaped url()', '<p style="background: u\\72l(imgproxy://localhost/aHR0cHM6Ly9h)">x</p>'],
    ['with the scheme escaped in a string', `<p style="background-image: image-set('im\\67proxy://localhost/aHR0cHM6Ly9h' 1x)">x</p>`],
    ['in a sheet outside url()', '<style>p{background:image("imgproxy://localhost/aHR0cHM6Ly9h")}</style><p>x</p>'],
  ])('drops a proxy address the message wrote %s, in both variants', (_what, html) => {
    for (const out of [blocked(html).html, sanitizeWithRemoteImages('<p>lead</p>' + html).html]) {
      expect(out).not.toMatch(/aHR0cHM6Ly9h/);
      expect(reachable(out)).toEqual([]);
    }
  });

  it.each([
    ['a -moz-binding removal', '<style>p{}<-moz-binding:/style><img src=x onerror=alert(1)></style><p>x</p>'],
    ['a remote @import removal', '<style><@import "https://a.example/s.css";/style><img src=x onerror=alert(1)></style><p>x</p>'],
  ])('never joins style text into live markup after %s', (_what, html) => {
    // The pipeline, and each pass alone (the pipeline would catch a pass's
    // faulty text by cleaning it again; the pass must not write it).
    const led = '<p>lead</p>' + html;
    const outputs = [
      blocked(html).html,
      sanitizeWithRemoteImages(led).html,
      stripDangerousCss(led),
      blockRemoteContent(led).html,
      remoteVariantHtml(led),
    ];
    for (const out of outputs) {
      const again = body(out);
      expect(again.querySelector('img')).toBeNull();
      expect(again.innerHTML).toBe(out);
    }
  });
});

describe('inline images on the tree', () => {
  const logo = { contentId: '<x>', mimeType: 'image/png', inlineData: 'iVBORw0KGgo=' };
  it('changes no markup whatever the Content-ID and leaves template content inert', () => {
    const tricky = { ...logo, contentId: '<a"><template><img src=x onerror=alert(1)>>' };
    const html =
      '<p title="cid:x">"cid:x" in text</p><template><img src="cid:x" onerror="alert(1)"></template>' +
      '<img src="cid:a&quot;&gt;&lt;template&gt;&lt;img src=x onerror=alert(1)&gt;">';
    const out = sanitizeMessageHtml(html, { allowRemote: false, attachments: [logo, tricky] });
    const doc = body(out.html);
    expect(doc.querySelectorAll('img').length).toBe(1);
    expect(doc.querySelector('p')!.textContent).toBe('"cid:x" in text');
    const inTemplate = (doc.querySelector('template') as HTMLTemplateElement).content.querySelector('img')!;
    expect(inTemplate.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(inTemplate.hasAttribute('onerror')).toBe(false);
    expect(doc.innerHTML).toBe(out.html);
  });
});

describe('the remote variant', () => {
  it('proxies under its token and names every address it issued', () => {
    const token = 'b25lLW1lc3NhZ2UtdG9rZW4';
    const html =
      '<p>lead</p><img src="https://a.example/1.png"><p style="background:image-set(\'http:a.example/2.png\' 1x)">x</p>' +
      '<template><img src="//a.example/3.png"></template><img src="https://a.example/1.png">';
    const out = sanitizeWithRemoteImages(html, [], token);
    expect(out.proxyToken).toBe(token);
    expect(out.proxied).toEqual(['https://a.example/1.png', 'http://a.example/2.png', 'https://a.example/3.png']);
    expect(out.html).toContain(toImgproxyUrl('https://a.example/1.png', token));
    expect(body(out.html).querySelectorAll('p')[1].getAttribute('style')).toBe(
      `background:image-set("${toImgproxyUrl('http://a.example/2.png', token)}" 1x)`,
    );
    expect(out.html).not.toMatch(/"https?:|\/\/a\.example/);
    expect(sanitizeMessageHtml(html, { allowRemote: false }).proxyToken).toBeUndefined();
  });
});

describe('sanitizeMessageHtml', () => {
  it('runs the passes in order and reports them', () => {
    const html =
      '<html><head><style>body{color:red}</style></head><body>' +
      '<script>alert(1)</script><p onclick="alert(2)" style="width: expression(1)">Hi</p>' +
      '<a href="javascript:alert(3)">x</a>' +
      '<img src="https://t.example/p.gif" width="1" height="1">' +
      '<img src="https://a.example/photo.jpg">' +
      '<img src="cid:logo"></body></html>';
    const attachments = [{ contentId: 'logo', mimeType: 'image/png', inlineData: 'AAAA' }];
    const blocked = sanitizeMessageHtml(html, { allowRemote: false, attachments });
    expect(blocked.html).not.toMatch(/script|onclick|javascript|expression|body\{color/i);
    expect(blocked.neutralizedTrackers).toBe(1);
    expect(blocked.blockedRemote).toBe(1);
    expect([...blocked.usedInline]).toEqual(['logo']);
    const images = body(blocked.html).querySelectorAll('img');
    expect(images[0].hasAttribute('src')).toBe(false);
    expect(images[1].getAttribute('data-blocked-src')).toBe('https://a.example/photo.jpg');
    expect(images[2].getAttribute('src')).toBe('data:image/png;base64,AAAA');

    const allowed = sanitizeMessageHtml(html, { allowRemote: true, attachments });
    expect(allowed.blockedRemote).toBe(0);
    expect(allowed.neutralizedTrackers).toBe(1);
    expect(body(allowed.html).querySelectorAll('img')[1].getAttribute('src')).toBe('https://a.example/photo.jpg');
  });

  it('makes fixed and sticky boxes of style sheets static', () => {
    const html = '<p class="bar">x</p><style>.bar { position : fixed; } .head{position:sticky}</style>';
    const out = sanitizeMessageHtml(html, { allowRemote: false }).html;
    expect(out).toContain('.bar { position: static; }');
    expect(out).toContain('.head{position: static}');
  });

  // [message, what the cleaned text must read]
  it.each<[string, string]>([
    ['<p>A</p><noscript><p>B</p><p>After</p>', 'ABAfter'],
    ['<p>A</p><noscript>Enable scripts</noscript><p>After</p>', 'AAfter'],
    ['<p>A</p><noscript>x</noscript><noscript>y<p>After</p>', 'AyAfter'],
    ['<p>A</p><details><summary>S</summary><p>Inside</p><p>Next</p>', 'ASInsideNext'],
    ['<details open><summary>S</summary>Inside</details><p>Next</p>', 'SInsideNext'],
  ])('keeps the text around %s', (html, text) => {
    const out = body(sanitizeMessageHtml(html, { allowRemote: false }).html);
    expect(out.textContent).toBe(text);
  });

  it('folds nothing away behind an unclosed details', () => {
    const out = body(sanitizeMessageHtml('<p>A</p><details><summary>S</summary><p>Next</p>').html);
    expect(out.querySelector('details')).toBeNull();
    const closed = body(sanitizeMessageHtml('<details><summary>S</summary>Inside</details><p>Next</p>').html);
    expect(closed.querySelector('details')?.nextElementSibling?.textContent).toBe('Next');
  });

  it('shows nothing of a frameset document, which has no body, and does not fail on it', () => {
    const html = '<frameset onload="alert(1)"><frame src="https://a.example/"></frameset>';
    expect(sanitizeMessageHtml(html, { allowRemote: false })).toEqual({ html: '', blockedRemote: 0, usedInline: new Set(), neutralizedTrackers: 0 });
    expect(sanitizeWithRemoteImages(html).html).toBe('');
  });

  it('keeps a blocked imgproxy background blocked in both variants', () => {
    const html = `<div style="background:url(${toImgproxyUrl('https://a.example/bg.png')})">x</div>`;
    const blocked = sanitizeMessageHtml(html, { allowRemote: false });
    expect(blocked.html).not.toContain('imgproxy');
    const remote = remoteVariantHtml(sanitizeMessageHtml(html, { allowRemote: true }).html);
    expect(remote).not.toContain('imgproxy');
  });

  it('in the remote variant keeps only cid:, data: and our own proxy URLs in CSS', () => {
    const html =
      '<p style="background:url(bg.png)">a</p><p style="background:url(https://a.example/bg.png)">b</p>' +
      '<p style="background:url(data:image/gif;base64,AA)">c</p>';
    const out = body(remoteVariantHtml(sanitizeMessageHtml(html, { allowRemote: true }).html));
    const styles = [...out.querySelectorAll('p')].map((p) => p.getAttribute('style'));
    expect(styles).toEqual([
      'background:url()',
      `background:url(${toImgproxyUrl('https://a.example/bg.png')})`,
      'background:url(data:image/gif;base64,AA)',
    ]);
  });
});

describe('memo', () => {
  it('sanitises once per message and variant', () => {
    clearSanitizeMemo();
    const html = '<p>Hello <img src="https://a.example/x.png"></p>';
    const first = sanitizedFor('acc:INBOX:1', 'blocked', html);
    expect(sanitizedFor('acc:INBOX:1', 'blocked', html)).toBe(first);
    const remote = sanitizedFor('acc:INBOX:1', 'remote', html);
    expect(remote).not.toBe(first);
    expect(remote.html).toContain('imgproxy://localhost/');
    expect(sanitizedFor('acc:INBOX:1', 'remote', html)).toBe(remote);
    // The same id with other HTML (the message was reloaded) is made again.
    expect(sanitizedFor('acc:INBOX:1', 'blocked', html + ' ')).not.toBe(first);
  });
});

describe('memo with the reader\'s links', () => {
  const links = { messageId: 'acc:INBOX:1', subject: 'Offers' };
  const cases: [string, string][] = [
    ['links, bare addresses and a blocked image', '<p>See https://shop.test/a and <a href="https://shop.test/b">this</a> <img src="https://cdn.test/x.png"></p>'],
    ['a mail link and a relative one', '<p><a href="mailto:me@x.test">me</a> <a href="/top">top</a> www.x.test</p>'],
    ['a tree the parser would build otherwise', '<form><p>https://a.test<form><input></form></p></form>'],
    ['a style sheet and a table', '<style>p{background:url(https://a.test/i.png)}</style><table><tr><td>https://a.test/t</td></tr></table>'],
    ['the newsletter', newsletter(20 * 1024)],
  ];
  // The sanitised text decorated as the frame reads it: inside its body.
  const decoratedText = (html: string) => {
    const doc = new DOMParser().parseFromString(`<body>${html}`, 'text/html');
    decorateTree(doc.body, links);
    return doc.body.innerHTML;
  };
  it.each(cases)('%s: the same HTML as sanitising and then decorating the text', (_, html) => {
    clearSanitizeMemo();
    expect(sanitizedFor('acc:INBOX:1', 'blocked', html, undefined, links).html).toBe(decoratedText(sanitizeMessageHtml(html).html));
    const token = 'a'.repeat(22);
    const remote = sanitizeWithRemoteImages(html, undefined, token, (root) => decorateTree(root, links));
    expect(remote.html).toBe(decoratedText(sanitizeWithRemoteImages(html, undefined, token).html));
  });

  it('is made again for another subject, and kept apart from the HTML without them', () => {
    clearSanitizeMemo();
    const html = '<p>See https://shop.test/a</p>';
    const plain = sanitizedFor('acc:INBOX:1', 'blocked', html);
    const first = sanitizedFor('acc:INBOX:1', 'blocked', html, undefined, links);
    expect(plain.html).not.toContain('openlink:');
    expect(first.html).toContain('openlink:');
    expect(sanitizedFor('acc:INBOX:1', 'blocked', html, undefined, { ...links })).toBe(first);
    expect(sanitizedFor('acc:INBOX:1', 'blocked', html)).toBe(plain);
    const other = sanitizedFor('acc:INBOX:1', 'blocked', html, undefined, { ...links, subject: 'Other' });
    expect(other).not.toBe(first);
    expect(other.html).toBe(decorateBody(plain.html, { ...links, subject: 'Other' }));
  });
});

describe('inlineRemoteImagesForPrint', () => {
  it('replaces fetched images by data: URLs and drops the rest', async () => {
    const shell = installFakeShell({
      fetch_remote_images: (args) =>
        (args!.urls as string[]).map((u) => (u.includes('ok') ? 'data:image/png;base64,QQ==' : null)),
    });
    const html =
      '<img src="https://ok.example/a.png"><img src="https://bad.example/b.png">' +
      '<img srcset="https://bad.example/b.png 1x, https://ok.example/a.png 2x, local.png 3x">' +
      '<p style="background:url(https://bad.example/b.png)">x</p>';
    const out = body(await inlineRemoteImagesForPrint(html));
    const images = out.querySelectorAll('img');
    expect(images[0].getAttribute('src')).toBe('data:image/png;base64,QQ==');
    expect(images[1].hasAttribute('src')).toBe(false);
    expect(images[2].getAttribute('srcset')).toBe('data:image/png;base64,QQ== 2x, local.png 3x');
    expect(out.querySelector('p')!.getAttribute('style')).toBe('background:url()');
    expect(shell.calls).toEqual([
      { command: 'fetch_remote_images', args: { urls: ['https://ok.example/a.png', 'https://bad.example/b.png'] } },
    ]);
  });

  it('calls nothing without remote images', async () => {
    const shell = installFakeShell({});
    expect(await inlineRemoteImagesForPrint('<img src="cid:x">')).toBe('<img src="cid:x">');
    expect(shell.calls).toEqual([]);
  });
});
