// The focus in a modal dialog: the controls Tab visits and in what order,
// the control a dialog starts with, Tab going round inside, Escape and
// Enter, the focus given back, and dialogs over dialogs.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { firstFocus, modalDialog, modalOpen, nextStop, tabbables, type ModalOptions } from '../src/lib/modalDialog';

const ids = (elements: (Element | null)[]) => elements.map((e) => e?.id ?? null);

function fixture(html: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = html;
  document.body.append(root);
  return root;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('the controls Tab visits', () => {
  // [what, markup, ids in order]
  it.each<[string, string, string[]]>([
    ['controls in document order', '<input id="a"><select id="b"></select><textarea id="c"></textarea><button id="d"></button>', ['a', 'b', 'c', 'd']],
    ['a positive tabindex first, by its index', '<button id="a"></button><button id="b" tabindex="2"></button><button id="c" tabindex="1"></button>', ['c', 'b', 'a']],
    ['links only with an address', '<a id="a">x</a><a id="b" href="#x">y</a>', ['b']],
    ['not the disabled, hidden or taken out', '<button id="a" disabled></button><input id="b" type="hidden"><button id="c" tabindex="-1"></button><button id="d"></button>', ['d']],
    ['nothing hidden or inert on the way up', '<div hidden><input id="a"></div><div style="display:none"><input id="b"></div><div inert><input id="c"></div><input id="d" style="visibility:hidden"><input id="e">', ['e']],
    ['a disabled fieldset keeps its legend', '<fieldset disabled><legend><input id="a"></legend><input id="b"></fieldset><input id="c">', ['a', 'c']],
    ['a group of radio buttons at its checked one', '<input id="a" type="radio" name="g"><input id="b" type="radio" name="g" checked><input id="c" type="radio" name="h"><input id="d" type="radio" name="h">', ['b', 'c']],
    ['editable text and elements made focusable', '<div id="a" contenteditable="true"></div><div id="b" contenteditable="false"></div><span id="c" tabindex="0"></span>', ['a', 'c']],
  ])('%s', (_what, html, expected) => {
    expect(ids(tabbables(fixture(html)))).toEqual(expected);
  });
});

describe('the control a dialog starts with', () => {
  // [what, markup, id or null]
  it.each<[string, string, string | null]>([
    ['the one marked', '<input id="a"><button id="b" data-autofocus></button>', 'b'],
    ['its first field, past a close button', '<button id="x">✕</button><input id="a" type="search">', 'a'],
    ['a check box is no field to type in', '<input id="c" type="checkbox"><select id="s"></select>', 's'],
    ['with buttons only, the first', '<button id="a"></button><button id="b"></button>', 'a'],
    ['a marked control that is disabled is passed over', '<button id="a" disabled data-autofocus></button><button id="b"></button>', 'b'],
    ['nothing to focus', '<p>Only words.</p>', null],
  ])('%s', (_what, html, expected) => {
    expect(firstFocus(fixture(html))?.id ?? null).toBe(expected);
  });
});

describe('where Tab goes next', () => {
  const root = () => fixture('<p id="p">x</p><button id="a"></button><button id="b"></button><button id="c"></button>');
  // [what, from, back, id]
  it.each<[string, string | null, boolean, string]>([
    ['forward', 'a', false, 'b'],
    ['round from the last to the first', 'c', false, 'a'],
    ['back round from the first to the last', 'a', true, 'c'],
    ['from outside: the first', null, false, 'a'],
    ['from outside, back: the last', null, true, 'c'],
    ['from words before the controls: the next control', 'p', false, 'a'],
    ['from words before the controls, back: round to the last', 'p', true, 'c'],
  ])('%s', (_what, from, back, expected) => {
    const r = root();
    const stops = tabbables(r);
    expect(nextStop(stops, from ? r.querySelector(`#${from}`) : null, back)?.id).toBe(expected);
  });

  it('has nowhere to go without controls', () => {
    expect(nextStop([], null, false)).toBeNull();
  });
});

describe('a dialog open on the page', () => {
  const open: { destroy?: () => void }[] = [];
  afterEach(() => {
    while (open.length) open.pop()?.destroy?.();
  });

  // The page: the button that opens the dialog and one more behind it.
  beforeEach(() => {
    fixture('<button id="opener">Open</button><button id="behind">Behind</button><div role="menu"><button id="item">New Folder</button></div>');
    document.getElementById('opener')!.focus();
  });
  async function show(options: ModalOptions = {}, html = '<input id="name"><button id="cancel"></button><button id="ok"></button>') {
    const dialog = fixture(html);
    dialog.setAttribute('role', 'dialog');
    open.push(modalDialog(dialog, options) ?? {});
    await Promise.resolve();
    return dialog;
  }
  const key = (key: string, init: KeyboardEventInit = {}, target: EventTarget = document.activeElement ?? document.body) => {
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  };
  const focused = () => document.activeElement?.id || document.activeElement?.getAttribute('role') || null;

  it('takes the focus, keeps Tab inside going round, and gives the focus back', async () => {
    const dialog = await show();
    expect(modalOpen()).toBe(true);
    expect(focused()).toBe('name');
    document.getElementById('ok')!.focus();
    expect(key('Tab').defaultPrevented).toBe(true);
    expect(focused()).toBe('name');
    key('Tab', { shiftKey: true });
    expect(focused()).toBe('ok');
    // Shift+Tab as WebKitGTK names it
    document.getElementById('name')!.focus();
    key('Unidentified', { shiftKey: true, code: 'Tab' });
    expect(focused()).toBe('ok');
    // between two controls the browser moves the focus itself
    document.getElementById('name')!.focus();
    expect(key('Tab').defaultPrevented).toBe(false);
    open.pop()?.destroy?.();
    dialog.remove();
    expect(modalOpen()).toBe(false);
    expect(focused()).toBe('opener');
  });

  it('draws the focus back from the page behind it', async () => {
    await show();
    document.getElementById('behind')!.focus();
    expect(focused()).toBe('name');
  });

  it('takes the focus itself when it has no control', async () => {
    await show({}, '<p>Please wait.</p>');
    expect(focused()).toBe('dialog');
    key('Tab');
    expect(focused()).toBe('dialog');
  });

  it('answers Escape with its cancel, and nothing after it sees the key', async () => {
    const oncancel = vi.fn();
    await show({ oncancel });
    const behind = vi.fn();
    window.addEventListener('keydown', behind);
    try {
      key('Escape');
    } finally {
      window.removeEventListener('keydown', behind);
    }
    expect(oncancel).toHaveBeenCalledTimes(1);
    expect(behind).not.toHaveBeenCalled();
  });

  it('leaves an Escape that a control inside took, and one it cannot answer', async () => {
    const oncancel = vi.fn();
    const dialog = await show({ oncancel });
    dialog.querySelector('#name')!.addEventListener('keydown', (e) => e.preventDefault());
    key('Escape');
    expect(oncancel).not.toHaveBeenCalled();
    open.pop()?.destroy?.();
    await show({});
    expect(key('Escape').defaultPrevented).toBe(false);
  });

  // [what, markup, target, confirms]
  it.each<[string, string, string, boolean]>([
    ['in a text field', '<input id="t">', 't', true],
    ['in a text area (a new line)', '<textarea id="t"></textarea>', 't', false],
    ['on a button (its own click)', '<button id="t"></button>', 't', false],
    ['in a field of a form (the form submits)', '<form><input id="t"></form>', 't', false],
  ])('Enter %s', async (_what, html, target, confirms) => {
    const onconfirm = vi.fn();
    const dialog = await show({ onconfirm }, html);
    key('Enter', {}, dialog.querySelector(`#${target}`)!);
    expect(onconfirm).toHaveBeenCalledTimes(confirms ? 1 : 0);
  });

  it('over another: only the top one answers, and closing it gives the focus back inside the one below', async () => {
    const lower = vi.fn();
    const upper = vi.fn();
    const below = await show({ oncancel: lower }, '<button id="ask">Ask</button><button id="other"></button>');
    expect(focused()).toBe('ask');
    const above = await show({ oncancel: upper }, '<button id="yes"></button><button id="no"></button>');
    expect(focused()).toBe('yes');
    below.querySelector<HTMLElement>('#other')!.focus();
    expect(focused()).toBe('yes');
    key('Escape');
    expect(upper).toHaveBeenCalledTimes(1);
    expect(lower).not.toHaveBeenCalled();
    open.pop()?.destroy?.();
    above.remove();
    expect(focused()).toBe('ask');
    key('Escape');
    expect(lower).toHaveBeenCalledTimes(1);
  });

  it('opened from a menu gives the focus back to what had it before the menu', async () => {
    document.getElementById('item')!.focus();
    const dialog = await show();
    open.pop()?.destroy?.();
    dialog.remove();
    expect(focused()).toBe('opener');
  });
});
