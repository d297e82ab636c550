/*
 * Carries calls, answers and events across the boundary between a page and the shell, as script
 * text run inside the page. The page's invoke numbers a call, keeps its promise in a pending map
 * and dispatches "7 {...}"; the relay strips the number, posts the JSON to the shell and
 * dispatches "7 1 body" or "7 0 body" back, where 1 resolves and 0 rejects. Events and close
 * requests skip the relay and enter through the frozen shell object. The first listener for an
 * event tells the shell to start sending it, and removing the last tells it to stop.
 */
#include "shell/bridge_scripts.hpp"
#include "json_text.hpp"

#include <nlohmann/json.hpp>

namespace lw::shell {

// For the label main this gives `{value: "main", writable: false, configurable: true}`, and a
// quote inside a label comes out escaped instead of ending the literal. Plain assignment by the
// page does not change the property, while running this script again with another label does. The
// bridge's `label` getter reads the property each time it is asked, so a new label shows up
// without rebuilding the bridge object, which is itself frozen and defined once per document.
std::string label_script(std::string_view label) {
    // The label is JSON-encoded, which is a valid script string literal. It
    // stays configurable for the shell to relabel a window made ahead of time.
    return "Object.defineProperty(window, '__LARKWHISTLE_LABEL__', {value: " + json_text(nlohmann::json(label)) +
           ", writable: false, configurable: true});";
}

// The page's side. Calls go to the relay as DOM events on the document that
// only this frame's scripts can dispatch; answers come back the same way.
// Events and close requests arrive through `__LARKWHISTLE_SHELL__`, called
// by the shell with bound arguments.
const std::string_view kPageBridgeScript = R"js((() => {
  'use strict';
  if (window.__LARKWHISTLE__) return;
  const pending = new Map();
  const listeners = new Map();
  const closeHandlers = new Set();
  let nextCall = 1;
  let nextListener = 1;

  // A failure whose sentence has a stable name: read as its text wherever a
  // failure is read as text, with the name, its values and the contexts
  // before the sentence beside it.
  class CommandError extends Error {
    constructor(detail) {
      super(String(detail.text));
      this.name = 'CommandError';
      this.code = String(detail.code);
      this.args = detail.args && typeof detail.args === 'object' ? detail.args : {};
      this.before = typeof detail.before === 'string' ? detail.before : '';
    }
    toString() { return this.message; }
  }

  function failure(body) {
    if (body.charCodeAt(0) !== 0x1e) return body;
    try { return new CommandError(JSON.parse(body.slice(1))); } catch (err) { return body.slice(1); }
  }

  document.addEventListener('larkwhistle-reply', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const first = text.indexOf(' ');
    const id = Number(text.slice(0, first));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const body = text.slice(first + 3);
    if (text.charAt(first + 1) === '1') {
      let value;
      try { value = body === '' ? null : JSON.parse(body); } catch (err) { call.reject(String(err)); return; }
      call.resolve(value === null ? undefined : value);
    } else {
      call.reject(failure(body));
    }
  });

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify({ cmd: String(command), args: args === undefined || args === null ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('larkwhistle-invoke', { detail: id + ' ' + text }));
    });
  }

  async function listen(event, handler) {
    const name = String(event);
    let handlers = listeners.get(name);
    if (!handlers) { handlers = new Map(); listeners.set(name, handlers); }
    const id = nextListener++;
    handlers.set(id, handler);
    if (handlers.size === 1) {
      try { await invoke('plugin:event|listen', { event: name }); }
      catch (err) { handlers.delete(id); throw err; }
    }
    return () => unlisten(name, id);
  }

  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (!handlers || !handlers.delete(id)) return;
    if (handlers.size === 0) {
      listeners.delete(event);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    }
  }

  function onCloseRequested(handler) {
    closeHandlers.add(handler);
    return () => { closeHandlers.delete(handler); };
  }

  const shell = Object.freeze({
    dispatch(event, payloadText) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      let payload;
      try { payload = JSON.parse(payloadText); } catch (err) { return; }
      for (const [id, handler] of Array.from(handlers)) {
        try { handler({ event, id, payload }); } catch (err) { console.error(err); }
      }
    },
    async closeRequested() {
      let prevented = false;
      const request = Object.freeze({ preventDefault() { prevented = true; } });
      for (const handler of Array.from(closeHandlers)) {
        try { await handler(request); } catch (err) { console.error(err); }
      }
      return !prevented;
    },
  });

  const bridge = Object.freeze({
    get label() { return typeof window.__LARKWHISTLE_LABEL__ === 'string' ? window.__LARKWHISTLE_LABEL__ : null; },
    invoke,
    listen,
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) =>
      invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload }),
    onCloseRequested,
    close: () => invoke('plugin:window|close'),
    destroy: () => invoke('plugin:window|destroy'),
    setTitle: (title) => invoke('plugin:window|set_title', { title: String(title) }),
  });
  Object.defineProperty(window, '__LARKWHISTLE__', { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, '__LARKWHISTLE_SHELL__', { value: shell, writable: false, configurable: false });
})();
)js";

// The relay, in the isolated world of the top frame: the page cannot reach
// the message handler, frames and other origins have no relay at all.
const std::string_view kRelayScript = R"js((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lwipc;
  if (!handler) return;
  const answer = (text) => document.dispatchEvent(new CustomEvent('larkwhistle-reply', { detail: text }));
  document.addEventListener('larkwhistle-invoke', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const space = text.indexOf(' ');
    if (space <= 0) return;
    const id = text.slice(0, space);
    handler.postMessage(text.slice(space + 1)).then(
      (value) => answer(id + ' 1 ' + (typeof value === 'string' ? value : '')),
      (err) => answer(id + ' 0 ' + (typeof err === 'string' ? err : (err && err.message) || String(err))));
  });
})();
)js";

// The names `event` and `payload` are not declared here: they are the keys of the dictionary built
// in deliver, and the two have to match. A document without the bridge ignores the event. Payload
// "[1]" arrives as text, is parsed once, and the resulting array is shared by all handlers of that
// event; text that does not parse is dropped. Handlers are copied into an array first, so one may
// unlisten while the event is being handed round.
const std::string_view kDispatchEventBody =
    "const shell = window.__LARKWHISTLE_SHELL__; if (shell) shell.dispatch(event, payload);";

// Handlers are awaited one after another, so the answer takes as long as all of them together, and
// one that does not settle keeps it from coming. A single preventDefault is enough to make it
// false, whatever the later handlers do. A handler that throws is logged and does not by itself
// keep the window open. Without the bridge the answer is true, so a page that failed to load its
// scripts has no say over closing. The `await` relies on the body being run as an async function.
const std::string_view kCloseRequestedBody =
    "const shell = window.__LARKWHISTLE_SHELL__; return shell ? await shell.closeRequested() : true;";

}  // namespace lw::shell
