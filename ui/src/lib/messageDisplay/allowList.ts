// What received HTML may keep. The message is parsed into an inert document
// (DOMParser: nothing in it runs or loads) and every node of its body is
// judged by allow-lists: elements by name and namespace, attributes by name,
// addresses by scheme. Everything not listed goes: an unknown element is
// replaced by its content unless its content is dangerous too, comments and
// processing instructions go, text stays. The lists and rules are those of
// the widely used DOMPurify with its default settings, so a message looks the
// same as it did when DOMPurify cleaned it; doing the work in one lean walk
// here costs a fraction of DOMPurify's (it creates an attribute node per
// attribute, walks with an iterator and keeps book of everything it removes).
// The result is serialised and shown in a frame with its own strict policy
// and no scripts, so a fault here still runs nothing.

const words = (text: string): string[] => text.split(' ');

// HTML elements a message may use.
const HTML_ELEMENTS = words(
  'a abbr acronym address area article aside audio b bdi bdo big blink blockquote body br button canvas ' +
  'caption center cite code col colgroup content data datalist dd decorator del details dfn dialog dir ' +
  'div dl dt element em fieldset figcaption figure font footer form h1 h2 h3 h4 h5 h6 head header ' +
  'hgroup hr html i img input ins kbd label legend li main map mark marquee menu menuitem meter nav ' +
  'nobr ol optgroup option output p picture pre progress q rp rt ruby s samp search section select ' +
  'shadow slot small source spacer span strike strong style sub summary sup table tbody td template ' +
  'textarea tfoot th thead time tr track tt u ul var video wbr',
);

// SVG elements a message may use (drawing and filter elements).
const SVG_ELEMENTS = words(
  'svg a altglyph altglyphdef altglyphitem animatecolor animatemotion animatetransform circle clippath ' +
  'defs desc ellipse filter font g glyph glyphref hkern image line lineargradient marker mask metadata ' +
  'mpath path pattern polygon polyline radialgradient rect stop style switch symbol text textpath title ' +
  'tref tspan view vkern feblend fecolormatrix fecomponenttransfer fecomposite feconvolvematrix ' +
  'fediffuselighting fedisplacementmap fedistantlight fedropshadow feflood fefunca fefuncb fefuncg ' +
  'fefuncr fegaussianblur feimage femerge femergenode femorphology feoffset fepointlight ' +
  'fespecularlighting fespotlight fetile feturbulence',
);

// SVG elements that are refused but still belong to SVG (for the namespace rules).
const SVG_OTHER_ELEMENTS = words(
  'animate color-profile cursor discard font-face font-face-format font-face-name font-face-src ' +
  'font-face-uri foreignobject hatch hatchpath mesh meshgradient meshpatch meshrow missing-glyph script ' +
  'set solidcolor unknown use',
);

// MathML elements a message may use.
const MATHML_ELEMENTS = words(
  'math menclose merror mfenced mfrac mglyph mi mlabeledtr mmultiscripts mn mo mover mpadded mphantom ' +
  'mroot mrow ms mspace msqrt mstyle msub msup msubsup mtable mtd mtext mtr munder munderover ' +
  'mprescripts',
);

// MathML elements that are refused but still belong to MathML.
const MATHML_OTHER_ELEMENTS = words(
  'maction maligngroup malignmark mlongdiv mscarries mscarry msgroup mstack msline msrow semantics ' +
  'annotation annotation-xml mprescripts none',
);

// Attributes of HTML elements.
const HTML_ATTRIBUTES = words(
  'accept action align alt autocapitalize autocomplete autopictureinpicture autoplay background bgcolor ' +
  'border capture cellpadding cellspacing checked cite class clear color cols colspan command ' +
  'commandfor controls controlslist coords crossorigin datetime decoding default dir disabled ' +
  'disablepictureinpicture disableremoteplayback download draggable enctype enterkeyhint exportparts ' +
  'face for headers height hidden high href hreflang id inert inputmode integrity ismap kind label lang ' +
  'list loading loop low max maxlength media method min minlength multiple muted name nonce noshade ' +
  'novalidate nowrap open optimum part pattern placeholder playsinline popover popovertarget ' +
  'popovertargetaction poster preload pubdate radiogroup readonly rel required rev reversed role rows ' +
  'rowspan spellcheck scope selected shape size sizes slot span srclang start src srcset step style ' +
  'summary tabindex title translate type usemap valign value width wrap xmlns',
);

// Attributes of SVG elements.
const SVG_ATTRIBUTES = words(
  'accent-height accumulate additive alignment-baseline amplitude ascent attributename attributetype ' +
  'azimuth basefrequency baseline-shift begin bias by class clip clippathunits clip-path clip-rule ' +
  'color color-interpolation color-interpolation-filters color-profile color-rendering cx cy d dx dy ' +
  'diffuseconstant direction display divisor dominant-baseline dur edgemode elevation end exponent fill ' +
  'fill-opacity fill-rule filter filterunits flood-color flood-opacity font-family font-size ' +
  'font-size-adjust font-stretch font-style font-variant font-weight fx fy g1 g2 glyph-name glyphref ' +
  'gradientunits gradienttransform height href id image-rendering in in2 intercept k k1 k2 k3 k4 ' +
  'kerning keypoints keysplines keytimes lang lengthadjust letter-spacing kernelmatrix kernelunitlength ' +
  'lighting-color local marker-end marker-mid marker-start markerheight markerunits markerwidth ' +
  'maskcontentunits maskunits max mask mask-type media method mode min name numoctaves offset operator ' +
  'opacity order orient orientation origin overflow paint-order path pathlength patterncontentunits ' +
  'patterntransform patternunits pointer-events points preservealpha preserveaspectratio primitiveunits ' +
  'r rx ry radius refx refy repeatcount repeatdur restart result rotate scale seed shape-rendering ' +
  'slope specularconstant specularexponent spreadmethod startoffset stddeviation stitchtiles stop-color ' +
  'stop-opacity stroke-dasharray stroke-dashoffset stroke-linecap stroke-linejoin stroke-miterlimit ' +
  'stroke-opacity stroke stroke-width style surfacescale systemlanguage tabindex tablevalues targetx ' +
  'targety transform transform-origin text-anchor text-decoration text-orientation text-rendering ' +
  'textlength type u1 u2 unicode values vector-effect viewbox visibility version vert-adv-y ' +
  'vert-origin-x vert-origin-y width word-spacing wrap writing-mode xchannelselector ychannelselector x ' +
  'x1 x2 xmlns y y1 y2 z zoomandpan',
);

// Attributes of MathML elements.
const MATHML_ATTRIBUTES = words(
  'accent accentunder align bevelled close columnalign columnlines columnspacing columnspan denomalign ' +
  'depth dir display displaystyle encoding fence frame height href id largeop length linethickness ' +
  'lquote lspace mathbackground mathcolor mathsize mathvariant maxsize minsize movablelimits notation ' +
  'numalign open rowalign rowlines rowspacing rowspan rspace rquote scriptlevel scriptminsize ' +
  'scriptsizemultiplier selection separator separators stretchy subscriptshift supscriptshift symmetric ' +
  'voffset width xmlns',
);

// Namespaced attributes.
const XML_ATTRIBUTES = words(
  'xlink:href xml:id xlink:title xml:space xmlns:xlink',
);

const HTML_NS = 'http://www.w3.org/1999/xhtml';
const SVG_NS = 'http://www.w3.org/2000/svg';
const MATHML_NS = 'http://www.w3.org/1998/Math/MathML';

const ELEMENTS = new Set([...HTML_ELEMENTS, ...SVG_ELEMENTS, ...MATHML_ELEMENTS]);
const ATTRIBUTES = new Set([...HTML_ATTRIBUTES, ...SVG_ATTRIBUTES, ...MATHML_ATTRIBUTES, ...XML_ATTRIBUTES]);
const ALL_SVG = new Set([...SVG_ELEMENTS, ...SVG_OTHER_ELEMENTS]);
const ALL_MATHML = new Set([...MATHML_ELEMENTS, ...MATHML_OTHER_ELEMENTS]);
// Elements that are not allowed and whose content goes with them.
const CONTENT_GOES = new Set(
  words(
    'annotation-xml audio colgroup desc foreignobject head iframe math mi mn mo ms mtext noembed noframes noscript ' +
      'plaintext script selectedcontent style svg template thead title video xmp',
  ),
);
// Elements whose content the HTML parser reads as raw text.
const RAW_TEXT = new Set(words('style script xmp iframe noembed noframes plaintext noscript'));
const MATHML_TEXT_POINTS = new Set(words('mi mo mn ms mtext'));
const HTML_POINTS = new Set(words('annotation-xml'));
const SVG_AND_HTML = new Set(words('title style font a script'));
const DATA_URL_ELEMENTS = new Set(words('audio video img source image track'));
// Attributes whose value is never an address.
const NOT_ADDRESSES = new Set(words('alt class for id label name pattern placeholder role summary title value style xmlns'));

const DATA_ATTRIBUTE = /^data-[\-\w.\u00B7-\uFFFF]+$/;
const ARIA_ATTRIBUTE = /^aria-[\-\w]+$/;
const ALLOWED_ADDRESS = /^(?:(?:(?:f|ht)tps?|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;
const ADDRESS_SPACE = /[\u0000-\u0020\u00A0\u1680\u180E\u2000-\u2029\u205F\u3000]/g;
// Markup in text: a sign that the tree would not come back the same after
// serialising and parsing again.
const MARKUP = /<[/\w!]/;
// A value that could close a comment, a CDATA section or a raw-text element.
const BREAKOUT = /((--!?|])>)|<\/(style|script|title|xmp|textarea|noscript|iframe|noembed|noframes)/i;

// The DOM's own accessors, read from the prototypes: a form's named controls
// shadow its properties ("<input name=firstChild>"), so the walk never reads
// a property of a node directly.
interface Accessors {
  parentNode: (node: Node) => Node | null;
  firstChild: (node: Node) => Node | null;
  nextSibling: (node: Node) => Node | null;
  nodeType: (node: Node) => number;
  nodeName: (node: Node) => string;
  textContent: (node: Node) => string | null;
  namespaceURI: (element: Element) => string | null;
  firstElementChild: (element: Element) => Element | null;
  innerHTML: (element: Element) => string;
  attributes: (element: Element) => NamedNodeMap;
  childNodes: (node: Node) => NodeListOf<ChildNode>;
  getAttributeNames: (element: Element) => string[];
  getAttribute: (element: Element, name: string) => string | null;
  getAttributeNode: (element: Element, name: string) => Attr | null;
  removeAttribute: (element: Element, name: string) => void;
  insertBefore: (parent: Node, node: Node, before: Node | null) => void;
  removeChild: (parent: Node, node: Node) => void;
  content: (template: Element) => DocumentFragment | null;
}

function getter<T>(prototype: object, name: string): T {
  for (let object: object | null = prototype; object; object = Object.getPrototypeOf(object)) {
    const descriptor = Object.getOwnPropertyDescriptor(object, name);
    if (descriptor?.get) {
      const get = descriptor.get;
      return ((node: unknown) => get.call(node)) as T;
    }
  }
  throw new Error(`no accessor ${name}`);
}

function method<T>(prototype: object, name: string): T {
  const fn = (prototype as Record<string, (...args: unknown[]) => unknown>)[name];
  return ((self: unknown, ...args: unknown[]) => fn.apply(self, args)) as T;
}

let dom: Accessors | null = null;
function accessors(): Accessors {
  if (dom) return dom;
  dom = {
    parentNode: getter(Node.prototype, 'parentNode'),
    firstChild: getter(Node.prototype, 'firstChild'),
    nextSibling: getter(Node.prototype, 'nextSibling'),
    nodeType: getter(Node.prototype, 'nodeType'),
    nodeName: getter(Node.prototype, 'nodeName'),
    textContent: getter(Node.prototype, 'textContent'),
    namespaceURI: getter(Element.prototype, 'namespaceURI'),
    firstElementChild: getter(Element.prototype, 'firstElementChild'),
    innerHTML: getter(Element.prototype, 'innerHTML'),
    attributes: getter(Element.prototype, 'attributes'),
    childNodes: getter(Node.prototype, 'childNodes'),
    getAttributeNames: method(Element.prototype, 'getAttributeNames'),
    getAttribute: method(Element.prototype, 'getAttribute'),
    getAttributeNode: method(Element.prototype, 'getAttributeNode'),
    removeAttribute: method(Element.prototype, 'removeAttribute'),
    insertBefore: method(Node.prototype, 'insertBefore'),
    removeChild: method(Node.prototype, 'removeChild'),
    content: getter(HTMLTemplateElement.prototype, 'content'),
  };
  return dom;
}

// A form whose named controls shadow the properties anything reading the
// tree relies on: it goes whole.
function isClobbered(form: Element, d: Accessors): boolean {
  const f = form as unknown as Record<string, unknown>;
  return (
    typeof f.nodeName !== 'string' ||
    typeof f.textContent !== 'string' ||
    typeof f.removeChild !== 'function' ||
    f.attributes !== d.attributes(form) ||
    typeof f.removeAttribute !== 'function' ||
    typeof f.removeAttributeNode !== 'function' ||
    typeof f.getAttributeNode !== 'function' ||
    typeof f.setAttribute !== 'function' ||
    typeof f.namespaceURI !== 'string' ||
    typeof f.insertBefore !== 'function' ||
    typeof f.hasChildNodes !== 'function' ||
    f.nodeType !== d.nodeType(form) ||
    f.childNodes !== d.childNodes(form)
  );
}

// Whether an element of this namespace and name can stand under its parent
// in a tree the HTML parser builds; one that cannot was made to confuse a
// later parse.
function fitsNamespace(namespace: string | null, name: string, parentNamespace: string | null, parentName: string): boolean {
  if (namespace === SVG_NS) {
    if (parentNamespace === HTML_NS) return name === 'svg';
    if (parentNamespace === MATHML_NS) return name === 'svg' && (parentName === 'annotation-xml' || MATHML_TEXT_POINTS.has(parentName));
    return ALL_SVG.has(name);
  }
  if (namespace === MATHML_NS) {
    if (parentNamespace === HTML_NS) return name === 'math';
    if (parentNamespace === SVG_NS) return name === 'math' && HTML_POINTS.has(parentName);
    return ALL_MATHML.has(name);
  }
  if (namespace === HTML_NS) {
    if (parentNamespace === SVG_NS && !HTML_POINTS.has(parentName)) return false;
    if (parentNamespace === MATHML_NS && !MATHML_TEXT_POINTS.has(parentName)) return false;
    return !ALL_MATHML.has(name) && (SVG_AND_HTML.has(name) || !ALL_SVG.has(name));
  }
  return false;
}

type Verdict = 'keep' | 'remove' | 'unwrap';

function judgeElement(element: Element, name: string, d: Accessors): Verdict {
  if (name === 'form' && isClobbered(element, d)) return 'remove';
  const namespace = d.namespaceURI(element);
  const hasElements = d.firstElementChild(element) !== null;
  if (!hasElements && d.firstChild(element) !== null) {
    const text = d.textContent(element) ?? '';
    if (MARKUP.test(text) && MARKUP.test(d.innerHTML(element))) return 'remove';
  }
  if (RAW_TEXT.has(name) && namespace === HTML_NS && (hasElements || MARKUP.test(d.textContent(element) ?? ''))) return 'remove';
  if (!ELEMENTS.has(name)) return CONTENT_GOES.has(name) ? 'remove' : 'unwrap';
  const parent = d.parentNode(element);
  const parentIsElement = parent !== null && d.nodeType(parent) === 1;
  const parentNamespace = parentIsElement ? d.namespaceURI(parent as Element) : HTML_NS;
  const parentName = parentIsElement ? d.nodeName(parent).toLowerCase() : 'template';
  return fitsNamespace(namespace, name, parentNamespace, parentName) ? 'keep' : 'remove';
}

let formProbe: HTMLFormElement | null = null;

function attributeAllowed(tag: string, name: string, value: string): boolean {
  if (name === 'patchsrc' || (name === 'for' && tag !== 'label' && tag !== 'output')) return false;
  // An id or name that would shadow a property of the document or of a form.
  if (name === 'id' || name === 'name') {
    formProbe ??= document.createElement('form');
    if (value in document || value in formProbe) return false;
  }
  if (DATA_ATTRIBUTE.test(name) || ARIA_ATTRIBUTE.test(name)) return true;
  if (!ATTRIBUTES.has(name)) return false;
  if (NOT_ADDRESSES.has(name)) return true;
  if (ALLOWED_ADDRESS.test(value.replace(ADDRESS_SPACE, ''))) return true;
  if ((name === 'src' || name === 'xlink:href' || name === 'href') && value.startsWith('data:') && DATA_URL_ELEMENTS.has(tag)) return true;
  return !value;
}

// Cleans one kept element's attributes; false when the element itself must
// go (it named a built-in element to stand for, which is not allowed).
function cleanAttributes(element: Element, tag: string, d: Accessors): boolean {
  const names = d.getAttributeNames(element);
  for (let i = names.length - 1; i >= 0; i--) {
    const name = names[i];
    const lower = name.toLowerCase();
    const raw = d.getAttribute(element, name) ?? '';
    const value = name === 'value' ? raw : raw.trim();
    const unsafe = BREAKOUT.test(value) || (lower === 'attributename' && value.includes('href'));
    if (unsafe || !attributeAllowed(tag, lower, value)) {
      d.removeAttribute(element, name);
      if (name === 'is') return false;
      continue;
    }
    if (value !== raw) {
      const attribute = d.getAttributeNode(element, name);
      if (attribute) attribute.value = value;
    }
  }
  return true;
}

// The node after `node` in document order that is not inside it, within `root`.
function nextOutside(node: Node, root: Node, d: Accessors): Node | null {
  for (let at: Node | null = node; at && at !== root; at = d.parentNode(at)) {
    const next = d.nextSibling(at);
    if (next) return next;
  }
  return null;
}

// Cleans everything under `root` in document order. An unwrapped element's
// children take its place and are judged in turn; template contents are
// cleaned as trees of their own.
function cleanTree(root: Node, d: Accessors): void {
  let node = d.firstChild(root);
  while (node) {
    const type = d.nodeType(node);
    if (type === 3) {
      node = nextOutside(node, root, d);
      continue;
    }
    const parent = d.parentNode(node)!;
    if (type !== 1) {
      const next = nextOutside(node, root, d);
      d.removeChild(parent, node);
      node = next;
      continue;
    }
    const element = node as Element;
    const name = d.nodeName(element).toLowerCase();
    let verdict = judgeElement(element, name, d);
    if (verdict === 'keep' && !cleanAttributes(element, name, d)) verdict = 'remove';
    if (verdict === 'keep') {
      if (name === 'template') {
        const content = d.content(element);
        if (content) cleanTree(content, d);
      }
      node = d.firstChild(element) ?? nextOutside(element, root, d);
    } else if (verdict === 'unwrap') {
      const first = d.firstChild(element);
      const next = nextOutside(element, root, d);
      const after = d.nextSibling(element);
      for (let child = first; child; ) {
        const following = d.nextSibling(child);
        d.insertBefore(parent, child, after);
        child = following;
      }
      d.removeChild(parent, element);
      node = first ?? next;
    } else {
      const next = nextOutside(element, root, d);
      d.removeChild(parent, element);
      node = next;
    }
  }
}

const LEADING_SPACE = /^[\r\n\t ]+/;

// Elements the parser holds open to the end of the body when their end tag is
// missing: everything after an unclosed noscript would go with it, and an
// unclosed details would fold the rest of the message away. Such an element
// is replaced by its content; closed ones are judged as usual.
const HELD_OPEN = ['noscript', 'details'] as const;

function unclosedCount(html: string, name: string): number {
  const starts = html.match(new RegExp(`<${name}(?=[\\s/>])`, 'gi'))?.length ?? 0;
  if (starts === 0) return 0;
  const ends = html.match(new RegExp(`</${name}\\s*>`, 'gi'))?.length ?? 0;
  return Math.max(0, starts - ends);
}

function unwrapUnclosed(html: string, body: HTMLElement): void {
  for (const name of HELD_OPEN) {
    const count = unclosedCount(html, name);
    if (count === 0) continue;
    // The unclosed ones are the last opened: they run to the end.
    const found = [...body.getElementsByTagName(name)];
    for (const element of found.slice(Math.max(0, found.length - count))) {
      const parent = element.parentNode;
      if (!parent) continue;
      while (element.firstChild) parent.insertBefore(element.firstChild, element);
      parent.removeChild(element);
    }
  }
}

// The body of the message, parsed as a whole document and cleaned; null for
// a document without a body (a frameset), which has nothing to show. What
// the message put in the document's head is not part of it.
export function cleanBody(html: string): HTMLElement | null {
  if (typeof DOMParser === 'undefined') return null;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const body = doc.getElementsByTagName('body')[0] as HTMLElement | undefined;
  if (!body) return null;
  // The parser drops white space before the first tag; the text keeps it.
  const leading = LEADING_SPACE.exec(html);
  if (leading) body.insertBefore(doc.createTextNode(leading[0]), body.firstChild);
  unwrapUnclosed(html, body);
  cleanTree(body, accessors());
  return body;
}
