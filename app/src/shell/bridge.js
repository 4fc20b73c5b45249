// The page's one door to the core, in place before any of the page's own scripts run.
(() => {
  'use strict';
  if (window.__VELANTRA__) return;
  const port = window.webkit.messageHandlers.velantra;
  const listeners = new Map();
  const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  // The shell answers every call with the text {"ok": value} or {"err": text}, carried as the
  // message's error text so that nothing of the script engine on its side outlives the call. A
  // failure rejects with the text itself so the page can show it as it stands; anything else
  // that comes back is the channel's own failure, passed on as a text.
  const settle = (text) => {
    let r = null;
    try {
      r = JSON.parse(text);
    } catch (_) {
      // not an answer of the shell
    }
    if (!r || typeof r !== 'object' || !(has(r, 'ok') || has(r, 'err'))) throw text;
    if (has(r, 'err')) throw r.err;
    return r.ok;
  };
  const text_of = (e) => (typeof e === 'string' ? e : String((e && e.message) || e));

  const invoke = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text_of(e));
    }
    return port.postMessage(text).then(
      (reply) => settle(text_of(reply)),
      (e) => settle(text_of(e)));
  };

  const listen = (name, handler) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (ev) => handler(ev);
    listeners.get(key).add(entry);
    return Promise.resolve(() => {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    });
  };

  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h({ event: name, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  Object.defineProperty(window, '__VELANTRA__', {
    value: Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) }),
  });
  Object.defineProperty(window, '__velantra_emit', { value: emit });
})();
