// The reference's stand-in for the program's bridge (window_bench.mjs serves it
// before the page's scripts): State answers with the state the program showed at
// rest; the page's marks and first paints are posted back; the benchmark's
// commands (ten view switches, a state event) come from /bench/next.
(() => {
  const listeners = {};
  const post = (path, body) => fetch(path, { method: 'POST', body: JSON.stringify(body) });
  post('/bench/mark', { name: 'time-origin', t: performance.timeOrigin });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) post('/bench/mark', { name: e.name, t: performance.timeOrigin + e.startTime });
  }).observe({ entryTypes: ['mark', 'paint'] });

  window.velkran = {
    call(op) {
      if (op === 'State') return fetch('/bench/state').then((r) => r.json());
      return Promise.reject(new Error('Im Vergleich nicht vorhanden: ' + op));
    },
    on(event, fn) {
      (listeners[event] = listeners[event] || []).push(fn);
    },
  };

  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const views = ['downloads', 'access', 'settings', 'library'];
  (async () => {
    for (;;) {
      const c = await (await fetch('/bench/next')).json();
      if (c.op === 'views') {
        for (let i = 0; i < 10; i++) {
          document.querySelector(`.tab[data-view="${views[i % 4]}"]`).click();
          await frame();
        }
      } else if (c.op === 'state') {
        for (const fn of listeners.state || []) fn(c.state);
        await frame();
      }
      await post('/bench/done', {});
    }
  })().catch(() => {});
})();
