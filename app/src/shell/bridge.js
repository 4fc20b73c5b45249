// The page's one door to the core, in place before any of the page's own scripts run.
(() => {
  'use strict';
  if (window.__VELANTRA__) return;
  const port = window.webkit.messageHandlers.velantra;
  const listeners = new Map();

  const invoke = (cmd, args) => {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    // The shell answers with {"ok": value} or {"err": text}; a failure rejects with the text
    // itself so the page can show it as it stands.
    return port.postMessage(text).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
        return r.ok;
      },
      (e) => {
        throw typeof e === 'string' ? e : String((e && e.message) || e);
      });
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
