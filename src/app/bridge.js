// The page's side of the bridge: window.velkran with call() and on(). Injected by
// the window before the page's own scripts run; the contract is
// frontend/bridge.md.
(() => {
  'use strict';
  if (window.velkran) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velkran;
  if (!handler) return;
  const pending = new Map();
  const handlers = new Map();
  let next = 1;

  const api = {
    call(name, ...args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(JSON.stringify({ id, op: String(name), args }));
        } catch (e) {
          pending.delete(id);
          reject(String((e && e.message) || e));
        }
      });
    },
    on(event, fn) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(fn);
      return () => set.delete(fn);
    },
    _answer(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    _event(name, data) {
      const set = handlers.get(name);
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn(data);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, 'velkran', { value: Object.freeze(api), writable: false, configurable: false });
  window.dispatchEvent(new Event('velkran-bereit'));
})();
