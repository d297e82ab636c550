// The allow-list cleaner against DOMPurify with its default settings, whose
// lists and rules it follows: for a table of documents aimed at each rule the
// two leave the same body, and the rule visibly did its work (what must stay
// stays, what must go is gone).
import DOMPurify from 'dompurify';
import { describe, expect, it } from 'vitest';
import { cleanBody } from '../src/lib/messageDisplay/allowList';

const purified = (html: string) => (DOMPurify.sanitize(html, { RETURN_DOM: true }) as HTMLElement | null)?.innerHTML ?? null;
const cleaned = (html: string) => cleanBody(html)?.innerHTML ?? null;

// name, document, text that must stay, text that must go
const cases: [string, string, string[], string[]][] = [
  ['scripts go with their content', '<p>a<script>top.ran=1</script>b</p>', ['<p>ab</p>'], ['script', 'ran']],
  ['event handlers go, in any case', '<img src="a.png" onerror="x" ONLOAD="y" alt="a">', ['src="a.png"', 'alt="a"'], ['onerror', 'onload']],
  [
    'script addresses go, web and mail addresses stay',
    '<a href="javascript:x">a</a><a href=" jav&#x09;ascript:x">b</a><a href="https://x.test/">c</a><a href="mailto:a@b.test">d</a><a href="cid:x">e</a>',
    ['href="https://x.test/"', 'href="mailto:a@b.test"', 'href="cid:x"'],
    ['javascript', 'jav\tascript'],
  ],
  [
    'data: addresses only on media elements',
    '<img src="data:image/png;base64,AA"><a href="data:text/html,x">a</a><source src="data:video/mp4,x">',
    ['<img src="data:image/png;base64,AA">', '<source src="data:video/mp4,x">'],
    ['href="data:'],
  ],
  [
    'unknown elements leave their content, dangerous ones take it with them',
    '<blink2>kept</blink2><custom-thing>also</custom-thing><iframe>gone1</iframe><noscript><p>gone2</p></noscript><xmp>gone3</xmp><object><p>inside</p></object>',
    ['kept', 'also', '<p>inside</p>'],
    ['gone', 'blink2', 'custom-thing', 'iframe', 'object'],
  ],
  ['comments and processing instructions go', '<p>a<!-- c -->b<?pi x?>c</p>', ['<p>abc</p>'], ['<!--', 'pi']],
  [
    'a leaf with markup in its text and a comment goes whole',
    '<p>&lt;img src=x onerror=1&gt;<!--x--></p><b>&lt;i&gt; alone is text</b>',
    ['<b>&lt;i&gt; alone is text</b>'],
    ['onerror'],
  ],
  [
    'a style element holding markup goes, a plain one stays',
    '<p>x</p><style>p{color:red}</style><style>a{content:"<img src=x onerror=1>"}</style>',
    ['<style>p{color:red}</style>'],
    ['onerror'],
  ],
  [
    'namespace confusion: an HTML element under SVG or MathML text goes',
    '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>"></a></style></svg>' +
      '<math><mtext><table><mglyph><style><img src=x onerror=alert(2)>' +
      '<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(3)>',
    [],
    ['onerror', 'alert'],
  ],
  [
    'SVG and MathML keep what they may: drawing, images, formulas',
    '<svg viewBox="0 0 2 2"><image href="https://x.test/a.png"></image><use href="#a"></use><circle r="1"></circle></svg><math><mi>x</mi><mo>=</mo><mn>1</mn></math>',
    ['viewBox="0 0 2 2"', '<image href="https://x.test/a.png">', '<circle r="1">', '<mi>x</mi>'],
    ['<use'],
  ],
  // Where the DOM lets named controls shadow a form's properties (the web
  // view does) such a form goes whole; the names go in any case.
  ['a control named after a form property', '<form><input name="attributes"><p>in</p></form><p>out</p>', ['<p>out</p>'], ['attributes']],
  [
    'controls named after the walk\'s own steps neither steer it nor keep their names',
    '<form><input name="firstChild"><input name="nextSibling"><input id="parentNode"><img src="x" onerror="1"></form>',
    ['<form><input><input><input><img src="x"></form>'],
    ['onerror', 'firstChild', 'nextSibling', 'parentNode'],
  ],
  [
    'ids and names that shadow the document or a form go, others stay',
    '<p id="cookie">a</p><a name="action">b</a><p id="note">c</p>',
    ['id="note"'],
    ['cookie', 'action'],
  ],
  ['an element naming a built-in to stand for goes whole', '<p is="x-evil">gone</p><p>kept</p>', ['<p>kept</p>'], ['gone', 'is=']],
  [
    'patch links go, a label keeps its control',
    '<p patchsrc="x">a</p><label for="f">b</label><p for="f">c</p>',
    ['<p>a</p>', '<label for="f">b</label>', '<p>c</p>'],
    ['patchsrc'],
  ],
  [
    'values that could close a comment or a raw-text element go',
    '<p title="--&gt;">a</p><p title="&lt;/style&gt;">b</p><p title="ok">c</p>',
    ['<p>a</p>', '<p>b</p>', 'title="ok"'],
    ['--&gt;', 'style'],
  ],
  [
    'values are trimmed, a value attribute is kept as written',
    '<a href="  https://x.test/  ">a</a><input value="  v  "><p title=" t ">b</p>',
    ['href="https://x.test/"', 'value="  v  "', 'title="t"'],
    [],
  ],
  ['unknown attributes go, data and aria ones stay', '<p foo="1" data-x="2" aria-label="3" align="left">a</p>', ['data-x="2"', 'aria-label="3"', 'align="left"'], ['foo']],
  ['template contents are cleaned too', '<p>x</p><template><img src="x" onerror="1"><script>s</script><b>t</b></template>', ['<b>t</b>'], ['onerror', 'script']],
  ['white space before the first tag is kept', '\n  <p>x</p>', ['\n  <p>x</p>'], []],
  ['what the document head holds is not part of the body', '<html><head><style>p{}</style><title>T</title></head><body><p>b</p></body></html>', ['<p>b</p>'], ['style', 'T<']],
  ['deep nesting', '<div>'.repeat(3000) + 'deep<img src=x onerror=1>' + '</div>'.repeat(3000), ['deep'], ['onerror']],
];

describe('the allow-list cleaner', () => {
  it.each(cases)('%s', (_name, html, stays, goes) => {
    const out = cleaned(html);
    expect(out).toBe(purified(html));
    for (const text of stays) expect(out).toContain(text);
    for (const text of goes) expect(out).not.toContain(text);
    // The deep nesting case takes seconds in the DOM of the tests, many more
    // on a busy machine.
  }, 120_000);

  it('a document without a body (a frameset) has nothing to show', () => {
    const html = '<frameset><frame src="https://x.test/"></frameset>';
    expect(purified(html)).toBeNull();
    expect(cleanBody(html)).toBeNull();
  });
});
