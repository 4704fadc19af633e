// Velkran: the page logic.
//
// Turns the program's state into the four views and clicks into calls of the
// program's operations. Everything shown comes from the last "state" event or
// from an operation's answer. Two rules hold throughout: data from the program
// reaches the document only as text content or attribute values, never as
// markup; and the page opens no address itself (the program does that).
'use strict';

(() => {
  // ------------------------------------------------------------------
  // Page state

  let S = null;              // the last State received
  let view = 'library';      // library | downloads | access | settings
  let openMenu = null;       // product slug whose card menu is open
  let checksCache = {};      // product -> list of Check, or an error text
  const loading = {};        // product -> a Checks request is under way
  let settingsDirty = false; // the settings form was changed and not saved
  let cardCache = new Map(); // product -> { key, el }
  const coverCache = new Map(); // product -> { key, el }
  let dlCache = new Map();   // downloads view items -> { key, el }
  let toastTimer = 0;
  let booted = false;
  let modalEscape = null;    // closes the open dialog as its first button would
  let qrURL = null;          // the address the sign-in QR code shows
  let accessKey = '';        // what the checks view shows
  const running = new Set(); // focus names of buttons whose call has not settled
  const launching = new Set(); // products whose Launch call has not settled
  const shownErrors = new Map(); // product -> the card error line last announced
  let expirySaid = '';       // the sign-in expiry last given to screen readers

  // ------------------------------------------------------------------
  // Fixed tables

  const PLATFORM = {
    'windows': 'Windows',
    'macos': 'macOS',
    'linux': 'Linux',
    'linux-arm64': 'Linux (ARM)',
    'windows-arm64': 'Windows (ARM)',
  };

  const PHASE = {
    'warten': 'Wartet …',
    'laden': 'Lädt',
    'auspacken': 'Packt aus …',
    'einspielen': 'Spielt ein …',
  };

  const PAUSE = {
    'user': 'Pausiert',
    'spiel': 'Ruht, solange ein Spiel läuft',
  };

  // Bandwidth choices in KiB per second.
  const LIMITS = [0, 256, 512, 1024, 2048, 5120, 10240, 25600, 51200];

  const INTERVALS = [15, 30, 60, 180];

  const CHECK_DOT = {
    'ok': { symbol: '✓', label: 'In Ordnung' },
    'hinweis': { symbol: 'i', label: 'Hinweis' },
    'problem': { symbol: '!', label: 'Problem' },
    'unbekannt': { symbol: '?', label: 'Unbekannt' },
  };

  const ACTIVE_PHASES = ['laden', 'auspacken', 'einspielen'];

  const $ = (id) => document.getElementById(id);
  const noop = () => {};

  const platformName = (p) => PLATFORM[p] || p || '';
  const phaseLabel = (p) => PHASE[p] || p || '';
  const pauseLabel = (r) => PAUSE[r] || 'Pausiert';

  // ------------------------------------------------------------------
  // Page utilities

  function bridge() {
    const v = window.velkran;
    return v && typeof v.call === 'function' && typeof v.on === 'function' ? v : null;
  }

  function errorText(e) {
    if (typeof e === 'string') return e || 'Fehler';
    if (e && typeof e.message === 'string' && e.message) return e.message;
    return 'Fehler';
  }

  // Calls an operation; a failure is shown in the toast and passed on, so that
  // the caller's later steps do not run.
  async function call(name, ...args) {
    try {
      return await bridge().call(name, ...args);
    } catch (e) {
      toast(errorText(e), true);
      throw e;
    }
  }

  // Runs an action from a click; its failure has already been reported.
  const act = (fn) => () => { Promise.resolve().then(fn).catch(noop); };

  // Like act, for a button: while the action's promise has not settled the
  // button is busy and further clicks on it are ignored. Buttons are known by
  // their data-focus name (or id), so that one rebuilt meanwhile stays busy.
  function busyAct(node, fn) {
    return () => {
      const key = focusKey(node) || node;
      if (running.has(key)) return;
      running.add(key);
      markBusy(key, node);
      Promise.resolve().then(fn).catch(noop).finally(() => {
        running.delete(key);
        markBusy(key, node);
      });
    };
  }

  function markBusy(key, node) {
    const nodes = typeof key === 'string' ? document.querySelectorAll(key) : [node];
    for (const n of nodes) {
      if (running.has(key)) n.setAttribute('aria-busy', 'true');
      else n.removeAttribute('aria-busy');
    }
  }

  function toast(text, bad = false) {
    const t = $('toast');
    clearTimeout(toastTimer);
    t.classList.toggle('bad', !!bad);
    t.setAttribute('aria-live', bad ? 'assertive' : 'polite');
    t.textContent = text || '';
    t.title = text || '';
    t.hidden = false;
    toastTimer = setTimeout(() => { t.hidden = true; }, bad ? 7000 : 3500);
  }

  // Shows the dialog with a title, body elements and buttons
  // ({ label, value, cls }); resolves with the value of the button chosen.
  // Escape counts as the first button, which is always the harmless one.
  function modal(title, body, buttons) {
    const box = $('modal');
    const before = focusKey(document.activeElement);
    if (modalEscape) modalEscape();
    $('modal-title').textContent = title;
    $('modal-body').replaceChildren(...body.filter(Boolean));
    return new Promise((resolve) => {
      const finish = (value) => {
        modalEscape = null;
        box.hidden = true;
        $('modal-buttons').replaceChildren();
        $('modal-body').replaceChildren();
        restoreFocus(before, true);
        resolve(value);
      };
      const nodes = buttons.map((b) => el('button', {
        cls: 'btn' + (b.cls ? ' ' + b.cls : ''),
        text: b.label,
        attrs: { type: 'button' },
        on: { click: () => finish(b.value) },
      }));
      $('modal-buttons').replaceChildren(...nodes);
      modalEscape = () => finish(buttons[0].value);
      box.hidden = false;
      // A long body opens at its top; the buttons below it stay in view.
      nodes[0].focus({ preventScroll: true });
      $('modal-body').scrollTop = 0;
    });
  }

  // Element builder. opts: cls, text, on (event -> handler), attrs (an
  // attribute whose value is false or absent is left out; true gives an empty
  // attribute). Absent children are skipped; strings become text nodes.
  function el(tag, opts = {}, ...children) {
    const node = document.createElement(tag);
    if (opts.cls) node.className = opts.cls;
    if (opts.text != null) node.textContent = String(opts.text);
    if (opts.on) for (const [ev, fn] of Object.entries(opts.on)) node.addEventListener(ev, fn);
    if (opts.attrs) {
      for (const [k, v] of Object.entries(opts.attrs)) {
        if (v === false || v == null) continue;
        node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children.flat()) if (c != null && c !== false) node.append(c);
    return node;
  }

  function button(label, cls, fn, opts = {}) {
    const node = el('button', {
      cls: 'btn' + (cls ? ' ' + cls : ''),
      text: label,
      attrs: {
        type: 'button',
        disabled: !fn || !!opts.disabled,
        title: opts.title,
        'data-focus': opts.focus,
        'aria-label': opts.label,
      },
    });
    if (fn) {
      node.addEventListener('click', busyAct(node, fn));
      if (running.has(focusKey(node))) node.setAttribute('aria-busy', 'true');
    }
    return node;
  }

  // Sets a text only when it changed, so that live regions announce changes
  // and not every state event.
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // Reuses a built element while its key stays the same.
  function keyed(prev, next, id, key, build) {
    const hit = prev.get(id);
    const entry = hit && hit.key === key ? hit : { key, el: build() };
    next.set(id, entry);
    return entry.el;
  }

  // Replaces a container's children only when the list of elements differs,
  // so that kept elements keep their images, animations and focus.
  function setChildren(container, nodes) {
    const cur = container.children;
    if (cur.length !== nodes.length || nodes.some((n, i) => cur[i] !== n)) {
      container.replaceChildren(...nodes);
    }
  }

  // Focus survives rebuilt elements: built controls carry a data-focus name,
  // fixed ones an id.
  function focusKey(node) {
    if (!node || node === document.body || !node.getAttribute) return null;
    const f = node.getAttribute('data-focus');
    if (f) return '[data-focus="' + CSS.escape(f) + '"]';
    return node.id ? '#' + CSS.escape(node.id) : null;
  }

  function restoreFocus(key, always = false) {
    if (!key) return;
    const a = document.activeElement;
    if (!always && a && a !== document.body && a.isConnected) return;
    const target = document.querySelector(key);
    if (target && !target.disabled && !target.closest('[hidden]')) target.focus();
  }

  // ------------------------------------------------------------------
  // Number and time texts

  function bytes(n) {
    if (!n) return '0 MB';
    if (n >= 2 ** 30) return (n / 2 ** 30).toFixed(1).replace('.', ',') + ' GB';
    if (n >= 2 ** 20) return Math.round(n / 2 ** 20) + ' MB';
    return Math.max(1, Math.round(n / 1024)) + ' KB';
  }

  function duration(s) {
    if (!Number.isFinite(s) || s <= 0) return '';
    if (s < 60) return 'noch ' + Math.ceil(s) + ' s';
    if (s < 3600) return 'noch ' + Math.ceil(s / 60) + ' min';
    return 'noch ' + (s / 3600).toFixed(1).replace('.', ',') + ' h';
  }

  const dateFormat = new Intl.DateTimeFormat('de-DE', { day: 'numeric', month: 'long', year: 'numeric' });
  function date(sec) {
    if (!sec) return '';
    return dateFormat.format(new Date(sec * 1000));
  }

  const decimalFormat = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });
  function limitText(k) {
    if (!k) return 'Unbegrenzt';
    const m = Math.round(k * 1024 * 8 / 1e6);
    const main = k < 1024 ? k + ' KB/s' : decimalFormat.format(k / 1024) + ' MB/s';
    return main + ' (≈ ' + (m === 0 ? '< 1' : m) + ' Mbit/s)';
  }

  function limitValues(cur) {
    if (LIMITS.includes(cur)) return LIMITS;
    return [...LIMITS, cur].sort((a, b) => (a === 0) - (b === 0) || a - b);
  }

  // Fills a bandwidth list for the current value. The options are rebuilt
  // only when the values differ from those shown.
  function fillLimit(sel, cur) {
    const values = limitValues(cur);
    const shown = [...sel.options].map((o) => Number(o.value));
    if (shown.length !== values.length || shown.some((v, i) => v !== values[i])) {
      sel.replaceChildren(...values.map((v) => el('option', { text: limitText(v), attrs: { value: v } })));
    }
    sel.value = String(cur);
  }

  function clock(text) {
    const t = Date.parse(text);
    if (Number.isNaN(t)) return '';
    const d = new Date(t);
    return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
  }

  // ------------------------------------------------------------------
  // Start-up

  function boot() {
    if (booted) return;
    const api = bridge();
    if (!api) {
      setTimeout(boot, 50);
      return;
    }
    booted = true;
    let heard = false;
    api.on('state', (s) => {
      heard = true;
      S = s;
      render();
    });
    call('State').then((s) => {
      // A state event that came first is newer than this answer.
      if (heard) return;
      S = s;
      render();
    }).catch(noop);
  }

  // ------------------------------------------------------------------
  // Rendering

  function render() {
    if (!S) return;
    const focused = focusKey(document.activeElement);
    renderTop();
    renderBadge();
    if (view === 'library') renderLibrary();
    else if (view === 'downloads') renderDownloads();
    else if (view === 'access') renderAccess();
    else renderSettings();
    restoreFocus(focused);
  }

  function renderTop() {
    const name = S.logged_in && S.account ? S.account.name || '' : '';
    setText($('account'), name);
    $('account').title = name;
    $('logout').hidden = !S.logged_in;
    $('login').hidden = !!S.logged_in || !!S.login;

    const net = $('net');
    net.classList.toggle('on', !!S.online);
    net.classList.toggle('off', !S.online && !!S.last_check);
    let tip = 'Keine Verbindung';
    if (S.online) {
      tip = 'Verbunden mit Velkran';
      const at = S.last_check ? clock(S.last_check) : '';
      if (at) tip += ' – zuletzt geprüft ' + at;
    }
    net.title = tip;
    net.setAttribute('aria-label', tip);

    const notice = $('notice');
    setText(notice, S.notice || '');
    notice.hidden = !S.notice;
  }

  function renderBadge() {
    const games = S.games || [];
    const jobs = games.filter((g) => g.job).length;
    const n = jobs || S.updates || 0;
    const b = $('dl-badge');
    setText(b, n ? String(n) : '');
    b.hidden = !n;
    b.title = jobs ? 'Downloads aktiv oder in der Warteschlange' : 'Updates verfügbar';
  }

  function setView(v) {
    view = v;
    openMenu = null;
    for (const t of document.querySelectorAll('.tab')) {
      const on = t.dataset.view === v;
      t.classList.toggle('is-on', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const s of document.querySelectorAll('.view')) s.hidden = s.id !== 'view-' + v;
    if (v === 'access') checksCache = {};
    render();
  }

  // ------------------------------------------------------------------
  // Library view

  function renderLibrary() {
    const games = S.games || [];
    const l = S.login;

    $('login-card').hidden = !l;
    if (l) {
      const code = $('login-code');
      setText(code, l.user_code || '····-····');
      code.classList.toggle('faded', !l.user_code);
      setText($('login-error'), l.error || '');
      $('login-error').hidden = !l.error;
      $('login-text').hidden = !!l.error;
      // A failed sign-in has no code to confirm any more: the error stands alone.
      code.hidden = !!l.error;
      $('login-exp').hidden = !!l.error;
      $('login-open').hidden = !!l.error;
      $('login-retry').hidden = !l.error;
      setText($('login-cancel'), l.error ? 'Schließen' : 'Abbrechen');
    }
    renderQR(l && !l.error && webAddress(l.url) ? l.url : '');
    tickLogin();

    $('welcome').hidden = !!S.logged_in || !!l || games.some((g) => g.install_dir);

    // The key holds the game's record and whatever else the card shows; the
    // job's running numbers are brought up to date in place.
    const ctx = [S.paused, S.pause_reason, S.settings && S.settings.update_mode, S.platform].join('|');
    const next = new Map();
    const cards = games.map((g) => {
      const key = steadyKey(g) + '|' + (openMenu === g.product) + '|' + launching.has(g.product) + '|' + ctx;
      const node = keyed(cardCache, next, g.product, key, () => card(g));
      refreshProgress(node, g);
      return node;
    });
    cardCache = next;
    setChildren($('grid'), cards);
    placeMenu();

    $('empty').hidden = !(S.logged_in && games.length === 0);
  }

  function loginExpiry() {
    const l = S && S.login;
    if (!l || l.error || !l.expires_at) return '';
    const t = Date.parse(l.expires_at);
    if (Number.isNaN(t)) return '';
    const s = Math.max(0, Math.round((t - Date.now()) / 1000));
    if (s === 0) return 'Der Code ist abgelaufen.';
    return 'Der Code gilt noch ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0') + ' min.';
  }

  // What screen readers hear of the expiry: the minutes as they step down, and
  // the expiry itself, not every second.
  function loginExpirySaid() {
    const l = S && S.login;
    if (!l || l.error || !l.expires_at) return '';
    const t = Date.parse(l.expires_at);
    if (Number.isNaN(t)) return '';
    const s = Math.max(0, Math.round((t - Date.now()) / 1000));
    if (s === 0) return 'Der Code ist abgelaufen.';
    const m = Math.floor(s / 60);
    if (m === 0) return 'Der Code gilt noch weniger als eine Minute.';
    return 'Der Code gilt noch ' + m + (m === 1 ? ' Minute.' : ' Minuten.');
  }

  function tickLogin() {
    setText($('login-exp'), loginExpiry());
    const said = loginExpirySaid();
    if (said !== expirySaid) {
      expirySaid = said;
      setText($('login-exp-live'), said);
    }
  }

  // The service's web domain, set by the build in the page's head.
  function webDomain() {
    const m = document.querySelector('meta[name="velkran-web-domain"]');
    const d = m ? m.content.trim().toLowerCase() : '';
    return /^[a-z0-9.-]+$/.test(d) ? d : '';
  }

  // Whether an address is one the program would open: https on the web domain
  // or a subdomain, without user, port, spaces or backslashes.
  function webAddress(url) {
    const domain = webDomain();
    if (typeof url !== 'string' || !domain || url.length > 2048 || /[\s\\@\0]/.test(url)) return false;
    const authority = /^https:\/\/([^/?#]*)/i.exec(url);
    if (!authority || authority[1].includes(':')) return false;
    let u;
    try {
      u = new URL(url);
    } catch (e) {
      return false;
    }
    if (u.protocol !== 'https:' || u.username || u.password || u.port) return false;
    const host = u.hostname.toLowerCase();
    return host === domain || (host.length > domain.length + 1 && host.endsWith('.' + domain));
  }

  // The sign-in address as a QR code, drawn as SVG from the code's modules.
  function renderQR(url) {
    if (url === qrURL) return;
    qrURL = url;
    const fig = $('login-qr');
    const box = $('login-qr-box');
    box.replaceChildren();
    fig.hidden = true;
    if (!url || typeof window.qrcode !== 'function') return;
    let qr;
    try {
      qr = window.qrcode(0, 'M');
      qr.addData(url, 'Byte');
      qr.make();
    } catch (e) {
      return; // too long for a QR code: the card shows the code alone
    }
    const n = qr.getModuleCount();
    const NS = 'http://www.w3.org/2000/svg';
    let d = '';
    for (let r = 0; r < n; r++) {
      for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += 'M' + c + ' ' + r + 'h1v1h-1z';
    }
    const svg = document.createElementNS(NS, 'svg');
    svg.setAttribute('viewBox', '-2 -2 ' + (n + 4) + ' ' + (n + 4));
    svg.setAttribute('shape-rendering', 'crispEdges');
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', 'QR-Code der Anmeldeseite');
    const bg = document.createElementNS(NS, 'rect');
    for (const [k, v] of [['x', -2], ['y', -2], ['width', n + 4], ['height', n + 4], ['fill', '#fff']]) bg.setAttribute(k, v);
    const path = document.createElementNS(NS, 'path');
    path.setAttribute('d', d);
    path.setAttribute('fill', '#01070b');
    svg.append(bg, path);
    box.append(svg);
    fig.hidden = false;
  }

  // The id of a card's title, which names the card and its buttons.
  const titleId = (p) => 'titel-' + encodeURIComponent(p);

  function card(g) {
    const b = badge(g);
    const items = menuItems(g);
    const job = g.job;
    // An error line is announced when it is new, not on every rebuild.
    const error = g.error || '';
    const fresh = !!error && shownErrors.get(g.product) !== error;
    shownErrors.set(g.product, error);
    const node = el('article', { cls: 'card', attrs: { 'data-product': g.product, 'aria-labelledby': titleId(g.product) } },
      coverFor(g, b),
      el('div', { cls: 'card-body' },
        el('div', { cls: 'title-row' },
          el('h3', { text: g.title, attrs: { id: titleId(g.product) } }),
          g.code ? el('span', { cls: 'code', text: g.code }) : null),
        g.pitch ? el('p', { cls: 'pitch', text: g.pitch }) : null,
        el('div', { cls: 'meta', text: metaText(g) }),
        job ? progress(g, job) : null,
        error ? el('div', { cls: 'error', text: error, attrs: { role: fresh ? 'alert' : false } }) : null,
        el('div', { cls: 'actions' },
          actions(g),
          items.length ? el('div', { cls: 'spacer' }) : null,
          items.length ? menu(g, items) : null)));
    const colors = g.colors || {};
    for (const [k, prop] of [['bg1', '--c-bg1'], ['bg2', '--c-bg2'], ['a', '--c-a']]) {
      if (colors[k]) node.style.setProperty(prop, colors[k]);
    }
    return node;
  }

  function badge(g) {
    switch (g.status) {
      case 'update': return { text: 'Update ' + (g.latest ? g.latest.version : ''), cls: 'warn' };
      case 'pflicht': return { text: 'Pflicht-Update', cls: 'req' };
      case 'laeuft': return { text: 'Läuft', cls: '' };
      case 'bereit': return { text: 'Installiert', cls: '' };
      case 'fehlt': return { text: 'Ordner fehlt', cls: 'warn' };
      default: return null;
    }
  }

  function coverFor(g, b) {
    const key = (g.cover || '') + '|' + (b ? b.cls : '') + '|' + (b ? b.text : '');
    const hit = coverCache.get(g.product);
    if (hit && hit.key === key) return hit.el;
    const img = g.cover ? el('img', {
      attrs: { src: g.cover, alt: '', loading: 'lazy', decoding: 'async', referrerpolicy: 'no-referrer' },
    }) : null;
    if (img) img.addEventListener('error', () => img.remove(), { once: true });
    const node = el('div', { cls: 'cover' },
      img,
      b ? el('span', { cls: 'badge' + (b.cls ? ' ' + b.cls : ''), text: b.text }) : null);
    coverCache.set(g.product, { key, el: node });
    return node;
  }

  function metaText(g) {
    const parts = [];
    const r = g.latest;
    const beta = r && r.channel === 'beta' ? ' (Beta)' : '';
    if (g.installed) parts.push('Version ' + g.installed);
    if (r && g.installed && r.version !== g.installed) parts.push('neu: ' + r.version + beta);
    if (r && !g.installed) parts.push('Version ' + r.version + beta + (r.size > 0 ? ' · ' + bytes(r.size) : ''));
    if (!r && g.owns && !g.installed && g.status === 'kein_release') {
      parts.push('Noch keine Version für ' + platformName(S.platform));
    }
    if (g.status === 'kaufen' && g.price_text) parts.push(g.price_text);
    return parts.join(' · ');
  }

  // The progress of a job: built once per card or item and brought up to
  // date in place on every state, so that the bar's transition runs and the
  // buttons beside it are not rebuilt while the bytes come in.
  function progress(g, job) {
    const fill = el('div', { cls: 'fill' });
    const node = el('div', { cls: 'job' },
      el('div', {
        cls: 'progress',
        attrs: { role: 'progressbar', 'aria-label': g.title, 'aria-valuemin': 0, 'aria-valuemax': 100 },
      }, fill),
      el('div', { cls: 'ptext' }, el('span'), el('span')));
    updateProgress(node, job);
    return node;
  }

  function updateProgress(node, job) {
    const done = job.done || 0;
    const total = job.total || 0;
    const waiting = job.phase === 'warten';
    const known = (job.phase === 'laden' || (waiting && done > 0)) && total > 0;
    const pct = known ? Math.min(100, Math.round(done / total * 1000) / 10) : 0;

    let left = waiting && S.paused ? pauseLabel(S.pause_reason) : phaseLabel(job.phase);
    if (waiting && total && done) left += ' · ' + bytes(done) + ' von ' + bytes(total);
    let right = '';
    if (job.phase === 'laden' && total) {
      left += ' ' + bytes(done) + ' von ' + bytes(total);
      if (job.speed > 0) {
        right = [bytes(job.speed) + '/s', duration((total - done) / job.speed)].filter(Boolean).join(' · ');
      }
    }
    if (job.launch_after && !right) right = 'startet danach';

    const bar = node.querySelector('.progress');
    bar.classList.toggle('indet', !known);
    bar.querySelector('.fill').style.width = known ? pct + '%' : '';
    if (known) bar.setAttribute('aria-valuenow', String(pct));
    else bar.removeAttribute('aria-valuenow');
    bar.setAttribute('aria-valuetext', left);
    const text = node.querySelector('.ptext');
    text.classList.toggle('paused-note', waiting && !!S.paused);
    setText(text.children[0], left);
    setText(text.children[1], right);
  }

  // A record's key for rebuilding its element: everything but the job's
  // running numbers, which updateProgress shows in place.
  function steadyKey(g) {
    const job = g.job ? { ...g.job, done: 0, total: 0, speed: 0 } : null;
    return JSON.stringify({ ...g, job });
  }

  function refreshProgress(node, g) {
    const p = g.job && node.querySelector('.job');
    if (p) updateProgress(p, g.job);
  }

  function actions(g) {
    return actionButtons(g).map((b) => {
      b.setAttribute('aria-describedby', titleId(g.product));
      return b;
    });
  }

  // "Spielen": while its Launch call runs the card says so.
  function playButton(g, f) {
    const p = g.product;
    const starting = launching.has(p);
    return button(starting ? 'Wird gestartet …' : 'Spielen', 'teal', () => launch(p), { focus: f });
  }

  async function launch(p) {
    launching.add(p);
    render();
    try {
      await call('Launch', p);
    } finally {
      launching.delete(p);
      render();
    }
  }

  function actionButtons(g) {
    const p = g.product;
    const f = (i) => 'card:' + p + ':a' + i;
    const err = !!g.error;
    switch (g.status) {
      case 'anmelden':
        return [button('Anmelden', '', doLogin, { focus: f(0) })];
      case 'kaufen':
        return [button('Kaufen' + (g.price_text ? ' · ' + g.price_text : ''), 'teal',
          () => call('OpenShop', p), { disabled: !g.shop_url, focus: f(0) })];
      case 'bald':
        return [button('Demnächst', 'ghost', null, { focus: f(0) })];
      case 'kein_release':
        return [button('Noch nicht verfügbar', 'ghost', null, { focus: f(0) })];
      case 'installieren':
        return [button(err ? 'Erneut versuchen' : 'Installieren', '', () => call('Install', p), { focus: f(0) })];
      case 'bereit':
        return [playButton(g, f(0))];
      case 'update':
        return [
          playButton(g, f(0)),
          button(err ? 'Update erneut versuchen' : 'Aktualisieren', '', () => call('Install', p), { focus: f(1) }),
        ];
      case 'pflicht':
        return [button(err ? 'Erneut versuchen und spielen' : 'Aktualisieren und spielen', 'teal',
          () => call('UpdateAndLaunch', p), { focus: f(0) })];
      case 'arbeitet':
        return [button(g.job && g.job.phase === 'warten' ? 'Aus der Warteschlange' : 'Abbrechen', 'ghost',
          () => call('Cancel', p), { focus: f(0) })];
      case 'laeuft':
        return [button('Läuft …', 'ghost', null, { focus: f(0) })];
      case 'fehlt':
        return [button('Neu installieren', '', () => reinstall(g), { focus: f(0) })];
      default:
        return [];
    }
  }

  // The card menu's entries: { label, run, cls, on } or { head } or { sep }.
  function menuItems(g) {
    const items = [];
    const p = g.product;
    const r = g.latest;
    if (r && r.notes) items.push({ label: 'Neu in ' + r.version, run: () => showNotes(g) });
    const installed = !!g.installed;
    if (installed || g.status === 'fehlt') {
      if (g.status !== 'fehlt') {
        items.push({ label: 'Ordner öffnen', run: () => call('ShowFolder', p) });
        items.push({ label: 'Freigaben prüfen', run: () => showChecks(p) });
      }
      if (installed && g.status !== 'fehlt') {
        const mode = g.update_mode || '';
        const general = S.settings && S.settings.update_mode === 'auto' ? 'automatisch' : 'nur Bescheid geben';
        items.push({ head: 'Updates für dieses Spiel' });
        items.push({ label: 'Wie in den Einstellungen (' + general + ')', on: mode !== 'auto' && mode !== 'ask', run: () => call('SetGameUpdateMode', p, '') });
        items.push({ label: 'Immer automatisch', on: mode === 'auto', run: () => call('SetGameUpdateMode', p, 'auto') });
        items.push({ label: 'Nur Bescheid geben', on: mode === 'ask', run: () => call('SetGameUpdateMode', p, 'ask') });
        items.push({ sep: true });
      }
      if (g.shop_url) items.push({ label: 'Shop-Seite', run: () => call('OpenShop', p) });
      items.push({
        label: g.managed ? 'Deinstallieren' : 'Aus der Bibliothek entfernen',
        cls: 'danger',
        run: () => uninstall(g),
      });
    } else if (g.owns && g.status !== 'arbeitet') {
      items.push({ label: 'Vorhandene Installation übernehmen …', run: () => call('AddExisting', p) });
      if (g.shop_url) items.push({ label: 'Shop-Seite', run: () => call('OpenShop', p) });
    }
    return items;
  }

  function menu(g, items) {
    const p = g.product;
    const open = openMenu === p;
    const more = el('button', {
      cls: 'btn ghost small more',
      text: '⋯',
      attrs: {
        type: 'button',
        'aria-label': 'Mehr',
        title: 'Mehr',
        'aria-haspopup': 'menu',
        'aria-expanded': open ? 'true' : 'false',
        'aria-describedby': titleId(p),
        'data-focus': 'card:' + p + ':more',
      },
      on: { click: () => toggleMenu(p) },
    });
    const wrap = el('div', { cls: 'menu-wrap' }, more);
    if (!open) return wrap;

    let n = 0;
    const entries = items.map((it) => {
      if (it.sep) return el('div', { cls: 'menu-sep', attrs: { role: 'separator' } });
      if (it.head) return el('div', { cls: 'menu-head', text: it.head, attrs: { role: 'presentation' } });
      const radio = it.on !== undefined;
      return el('button', {
        cls: 'menu-item' + (it.cls ? ' ' + it.cls : '') + (it.on ? ' on' : ''),
        text: it.label,
        attrs: {
          type: 'button',
          role: radio ? 'menuitemradio' : 'menuitem',
          'aria-checked': radio ? String(!!it.on) : false,
          'data-focus': 'card:' + p + ':m' + (n++),
        },
        on: { click: () => choose(p, it) },
      });
    });
    const list = el('div', { cls: 'menu', attrs: { role: 'menu', 'aria-label': g.title } }, entries);
    list.addEventListener('keydown', menuKeys);
    wrap.append(list);
    return wrap;
  }

  // An open card menu opens upwards; when the main area shows no room above
  // its button (a card in the first row), it opens downwards, and the area
  // scrolls as far as needed to show it.
  function placeMenu() {
    const list = document.querySelector('#grid .menu');
    if (!list || list.classList.contains('down')) return;
    const area = document.querySelector('.main').getBoundingClientRect();
    const wrap = list.parentElement.getBoundingClientRect();
    if (wrap.top - area.top >= list.getBoundingClientRect().height + 6) return;
    list.classList.add('down');
    list.scrollIntoView({ block: 'nearest' });
  }

  function focusMore(p) {
    restoreFocus('[data-focus="' + CSS.escape('card:' + p + ':more') + '"]', true);
  }

  function toggleMenu(p) {
    openMenu = openMenu === p ? null : p;
    render();
    if (openMenu === p) restoreFocus('[data-focus="' + CSS.escape('card:' + p + ':m0') + '"]', true);
    else focusMore(p);
  }

  function choose(p, it) {
    openMenu = null;
    render();
    focusMore(p);
    act(it.run)();
  }

  function menuKeys(e) {
    if (e.key === 'Tab') {
      // Tabbing out of the menu closes it once the focus has moved on.
      const wrap = e.currentTarget.parentElement;
      setTimeout(() => {
        if (openMenu && !wrap.contains(document.activeElement)) {
          openMenu = null;
          render();
        }
      }, 0);
      return;
    }
    const entries = [...e.currentTarget.querySelectorAll('.menu-item')];
    const i = entries.indexOf(document.activeElement);
    let j = -1;
    if (e.key === 'ArrowDown') j = (i + 1) % entries.length;
    else if (e.key === 'ArrowUp') j = (i - 1 + entries.length) % entries.length;
    else if (e.key === 'Home') j = 0;
    else if (e.key === 'End') j = entries.length - 1;
    if (j < 0) return;
    e.preventDefault();
    entries[j].focus();
  }

  function showNotes(g) {
    const r = g.latest;
    const meta = [
      r.channel === 'beta' ? 'Beta' : '',
      r.published ? 'veröffentlicht am ' + date(r.published) : '',
      r.required ? 'Pflicht-Update' : '',
    ].filter(Boolean).join(' · ');
    return modal(g.title + ' ' + r.version, [
      meta ? el('p', { cls: 'muted', text: meta }) : null,
      el('div', { cls: 'notes', text: r.notes }),
    ], [{ label: 'Schließen', value: true }]);
  }

  function showChecks(p) {
    setView('access');
    const block = document.querySelector('.access-game[data-product="' + CSS.escape(p) + '"]');
    if (!block) return;
    block.scrollIntoView({ block: 'nearest' });
    const reload = block.querySelector('.btn');
    if (reload) reload.focus();
  }

  async function uninstall(g) {
    const managed = !!g.managed;
    const ok = await modal(managed ? 'Deinstallieren?' : 'Entfernen?', [
      el('p', {
        text: managed
          ? g.title + ' wird vom Computer gelöscht (' + g.install_dir + '). Spielstände bleiben erhalten.'
          : g.title + ' wird aus der Bibliothek entfernt. Den Ordner (' + g.install_dir + ') hast du selbst angelegt – er bleibt.',
      }),
    ], [
      { label: 'Abbrechen', value: false, cls: 'ghost' },
      { label: managed ? 'Deinstallieren' : 'Entfernen', value: true, cls: 'danger' },
    ]);
    if (!ok) return;
    const msg = await call('Uninstall', g.product);
    delete checksCache[g.product];
    toast(msg);
  }

  async function reinstall(g) {
    try {
      await bridge().call('Uninstall', g.product);
    } catch (e) {
      // The install that follows shows what is wrong.
    }
    await call('Install', g.product);
  }

  function doLogin() {
    return call('Login');
  }

  async function signOut() {
    const ok = await modal('Abmelden?', [
      el('p', { text: 'Installierte Spiele bleiben und lassen sich weiter starten. Spiele, die über die App angemeldet wurden, werden mit abgemeldet. Für Updates und neue Spiele meldest du dich wieder an.' }),
    ], [
      { label: 'Abbrechen', value: false, cls: 'ghost' },
      { label: 'Abmelden', value: true },
    ]);
    if (ok) await call('Logout');
  }

  async function refresh() {
    const b = $('refresh');
    if (b.classList.contains('spin')) return;
    b.classList.add('spin');
    b.setAttribute('aria-busy', 'true');
    try {
      await bridge().call('Refresh');
    } catch (e) {
      // The notice line arrives with the state.
    } finally {
      b.classList.remove('spin');
      b.removeAttribute('aria-busy');
    }
  }

  // ------------------------------------------------------------------
  // Downloads view

  function renderDownloads() {
    const st = S.settings || {};
    const games = S.games || [];

    const parts = [];
    if (S.paused) parts.push(pauseLabel(S.pause_reason));
    parts.push('Bandbreite: ' + limitText(st.limit_kbps || 0));
    let updates = 'nur Bescheid geben';
    if (st.update_mode === 'auto') {
      updates = st.window_on
        ? 'automatisch zwischen ' + st.window_from + ' und ' + st.window_to + ' Uhr' + (S.in_window ? ' (jetzt)' : '')
        : 'automatisch';
    }
    parts.push('Updates: ' + updates);
    setText($('dl-status'), parts.join(' · '));

    const pause = $('dl-pause');
    const userPaused = S.pause_reason === 'user';
    setText(pause, userPaused ? 'Fortsetzen' : 'Pausieren');
    pause.className = 'btn small ' + (userPaused ? 'teal' : 'ghost');
    pause.title = S.pause_reason === 'spiel' ? 'Downloads ruhen, solange ein Spiel läuft (Einstellungen)' : '';

    const limit = $('dl-limit');
    if (document.activeElement !== limit) fillLimit(limit, st.limit_kbps || 0);

    const prev = dlCache;
    const next = new Map();

    const withJob = games.filter((g) => g.job);
    const queue = [
      ...withJob.filter((g) => ACTIVE_PHASES.includes(g.job.phase)),
      ...withJob.filter((g) => !ACTIVE_PHASES.includes(g.job.phase)),
    ];
    const queueNodes = [];
    if (S.pause_reason === 'spiel' && queue.length) {
      queueNodes.push(keyed(prev, next, 'hint', '', () => el('div', { cls: 'hint-line' },
        'Downloads ruhen, solange ein Spiel läuft, und gehen danach von selbst weiter. ',
        el('button', {
          cls: 'link',
          text: 'Einstellung ändern',
          attrs: { type: 'button', 'data-focus': 'dl:hint' },
          on: { click: () => setView('settings') },
        }))));
    }
    for (const g of queue) {
      const node = keyed(prev, next, 'q:' + g.product, steadyKey(g), () => dlItem(g, 'queue'));
      refreshProgress(node, g);
      queueNodes.push(node);
    }
    if (!queue.length) {
      queueNodes.push(keyed(prev, next, 'q-empty', '', () => el('p', { cls: 'dl-empty', text: 'Gerade wird nichts geladen.' })));
    }
    setChildren($('dl-queue'), queueNodes);

    const due = games.filter((g) => !g.job && (g.status === 'update' || g.status === 'pflicht'));
    $('dl-all').hidden = due.length < 2;
    const updateNodes = due.map((g) => keyed(prev, next, 'u:' + g.product, JSON.stringify(g), () => dlItem(g, 'update')));
    if (!due.length) {
      const text = S.logged_in ? 'Alle installierten Spiele sind aktuell.' : 'Melde dich an, um nach Updates zu suchen.';
      updateNodes.push(keyed(prev, next, 'u-empty', text, () => el('p', { cls: 'dl-empty', text })));
    }
    setChildren($('dl-updates'), updateNodes);
    dlCache = next;
  }

  function dlMeta(g) {
    const parts = [];
    const r = g.latest;
    if (g.installed) parts.push('installiert ' + g.installed);
    if (r) {
      parts.push((g.installed ? 'neu ' : 'Version ') + r.version + (r.channel === 'beta' ? ' (Beta)' : '') +
        (r.size > 0 ? ' · ' + bytes(r.size) : ''));
    }
    if (g.status === 'pflicht') parts.push('Pflicht-Update – vorher lässt sich das Spiel nicht starten');
    if (!g.job && (g.status === 'update' || g.status === 'pflicht')) {
      parts.push(g.auto_update ? 'kommt automatisch' : 'wartet auf dich');
    }
    return parts.join(' · ');
  }

  function dlItem(g, kind) {
    const p = g.product;
    const f = (name) => 'dl:' + kind + ':' + p + ':' + name;
    const buttons = [];
    if (kind === 'queue') {
      const waiting = g.job.phase === 'warten';
      buttons.push(button(waiting ? 'Aus der Warteschlange' : 'Abbrechen', 'ghost small',
        () => call('Cancel', p), { focus: f('cancel') }));
    } else {
      if (g.latest && g.latest.notes) {
        buttons.push(button('Neu in ' + g.latest.version, 'ghost small', () => showNotes(g), { focus: f('notes') }));
      }
      buttons.push(button(g.error ? 'Erneut versuchen' : 'Aktualisieren', 'small',
        () => call('Install', p), { focus: f('install') }));
    }
    return el('div', { cls: 'dl-item', attrs: { 'data-product': p } },
      el('div', {},
        el('div', { cls: 'dl-item-title', text: g.title }),
        el('div', { cls: 'dl-meta', text: dlMeta(g) })),
      el('div', { cls: 'dl-buttons' }, buttons),
      kind === 'queue' ? el('div', { cls: 'dl-full' }, progress(g, g.job)) : null,
      g.error ? el('div', { cls: 'dl-full error', text: g.error }) : null);
  }

  // ------------------------------------------------------------------
  // Checks view

  function accessIntro(platform) {
    if (platform === 'macos') {
      return 'macOS lässt Datenschutz-Freigaben (Mikrofon, lokales Netzwerk) nur dich selbst in den Systemeinstellungen setzen – keine App darf sie eintragen oder auslesen. Die Velkran-App zeigt, was nötig ist, öffnet die richtige Seite und erledigt den Rest: Quarantäne entfernen, Firewall-Ausnahme (mit Passwort), abgelehnte Freigabe zurücksetzen.';
    }
    if (platform === 'windows' || platform === 'windows-arm64') {
      return 'Windows zeigt bei Spielen aus der Velkran-App keine SmartScreen-Warnung. Mikrofon-Freigaben sind deine Einstellung – die App prüft sie und öffnet die Seite. Eine Firewall-Regel für das Hosten im Heimnetz trägt sie nach deiner Bestätigung (UAC) ein.';
    }
    return 'Unter Linux braucht es keine Freigaben. Die App prüft nur, ob sich die Spiele starten lassen.';
  }

  function renderAccess() {
    setText($('access-intro'), accessIntro(S.platform));
    const games = (S.games || []).filter((g) => g.installed);
    for (const g of games) if (checksCache[g.product] === undefined) loadChecks(g.product);
    // Rebuilt only when what it shows changed, so that a click on a fix is
    // not lost to a state event that arrives meanwhile.
    const key = JSON.stringify(games.map((g) => [g.product, g.title, checksCache[g.product] ?? null]));
    const list = $('access-list');
    if (key === accessKey && list.children.length) return;
    accessKey = key;
    if (!games.length) {
      list.replaceChildren(el('p', { cls: 'muted', text: 'Noch kein Spiel installiert.' }));
      return;
    }
    list.replaceChildren(...games.map((g) => {
      const p = g.product;
      const cached = checksCache[p];
      let body;
      if (cached === undefined) {
        body = el('p', { cls: 'muted', text: 'Wird geprüft …' });
      } else if (typeof cached === 'string') {
        body = el('p', { cls: 'error', text: cached });
      } else {
        body = (cached || []).map((c) => checkItem(g, c));
      }
      return el('div', { cls: 'access-game', attrs: { 'data-product': p } },
        el('div', { cls: 'access-game-head' },
          el('h3', { text: g.title }),
          button('Neu prüfen', 'ghost small', () => {
            delete checksCache[p];
            loadChecks(p);
            render();
          }, { focus: 'access:' + p + ':reload' })),
        body);
    }));
  }

  function checkItem(g, c) {
    const st = CHECK_DOT[c.status] ? c.status : 'unbekannt';
    const actionButtons = (c.actions || []).map((a, i) => {
      const settingsPage = String(a.id).endsWith('einstellungen');
      return button(a.label + (a.admin ? ' 🔒' : ''), 'small' + (settingsPage ? ' ghost' : ''), () => fix(g.product, a), {
        title: a.admin ? 'Fragt nach Administrator-Rechten' : null,
        focus: 'access:' + g.product + ':' + c.id + ':' + i,
      });
    });
    return el('div', { cls: 'check', attrs: { 'data-check': c.id } },
      el('span', { cls: 'dot ' + st, text: CHECK_DOT[st].symbol, attrs: { role: 'img', 'aria-label': CHECK_DOT[st].label } }),
      el('div', {},
        el('div', { cls: 'check-title', text: c.title }),
        el('div', { cls: 'check-detail', text: c.detail })),
      el('div', { cls: 'check-actions' }, actionButtons));
  }

  async function loadChecks(p) {
    if (loading[p]) return;
    loading[p] = true;
    try {
      checksCache[p] = (await bridge().call('Checks', p)) || [];
    } catch (e) {
      checksCache[p] = errorText(e);
    } finally {
      loading[p] = false;
    }
    if (view === 'access') render();
  }

  async function fix(p, a) {
    try {
      checksCache[p] = (await call('Fix', p, a.id)) || [];
      if (!String(a.id).endsWith('einstellungen')) toast('Erledigt.');
    } catch (e) {
      loadChecks(p);
    }
    if (view === 'access') render();
  }

  // ------------------------------------------------------------------
  // Settings view

  const FORM_INPUTS = ['set-mode-auto', 'set-mode-ask', 'set-window', 'set-from', 'set-to',
    'set-limit', 'set-pause', 'set-beta', 'set-share', 'set-interval'];

  function fillHours() {
    for (const id of ['set-from', 'set-to']) {
      const sel = $(id);
      if (sel.options.length) continue;
      for (let h = 0; h < 24; h++) {
        sel.append(el('option', { text: String(h).padStart(2, '0') + ':00', attrs: { value: h } }));
      }
    }
  }

  function fillInterval(minutes) {
    const sel = $('set-interval');
    for (const o of [...sel.options]) {
      const v = Number(o.value);
      if (!INTERVALS.includes(v) && v !== minutes) o.remove();
    }
    if (![...sel.options].some((o) => Number(o.value) === minutes)) {
      const option = el('option', { text: 'alle ' + minutes + ' Minuten', attrs: { value: minutes } });
      const after = [...sel.options].find((o) => Number(o.value) > minutes);
      sel.insertBefore(option, after || null);
    }
    sel.value = String(minutes);
  }

  function renderSettings() {
    setText($('about'), 'Velkran-App ' + (S.app_version || '') + ' · ' + platformName(S.platform));
    if (settingsDirty) return;
    const st = S.settings || {};
    $('set-dir').value = st.library_dir || '';
    const auto = st.update_mode === 'auto';
    $('set-mode-auto').checked = auto;
    $('set-mode-ask').checked = !auto;
    $('set-window').checked = !!st.window_on;
    fillHours();
    $('set-from').value = String(st.window_from);
    $('set-to').value = String(st.window_to);
    fillLimit($('set-limit'), st.limit_kbps || 0);
    $('set-pause').checked = !!st.pause_while_playing;
    $('set-beta').checked = !!st.beta;
    $('set-share').checked = !!st.share_login;
    fillInterval(Number(st.check_minutes) || 30);
    windowEnabled();
  }

  function windowEnabled() {
    const auto = $('set-mode-auto').checked;
    $('set-window').disabled = !auto;
    const hours = auto && $('set-window').checked;
    $('set-from').disabled = !hours;
    $('set-to').disabled = !hours;
  }

  function markDirty() {
    settingsDirty = true;
    $('set-saved').hidden = true;
    windowEnabled();
  }

  function wholeNumber(id, fallback) {
    const v = parseInt($(id).value, 10);
    return Number.isFinite(v) ? v : fallback;
  }

  async function saveSettings() {
    const mode = $('set-mode-auto').checked ? 'auto' : 'ask';
    const settings = {
      library_dir: $('set-dir').value,
      update_mode: mode,
      auto_update: mode === 'auto',
      beta: $('set-beta').checked,
      check_minutes: wholeNumber('set-interval', 30),
      share_login: $('set-share').checked,
      limit_kbps: wholeNumber('set-limit', 0),
      pause_while_playing: $('set-pause').checked,
      window_on: $('set-window').checked,
      window_from: wholeNumber('set-from', 0),
      window_to: wholeNumber('set-to', 0),
    };
    await call('SaveSettings', settings);
    settingsDirty = false;
    $('set-saved').hidden = false;
  }

  async function chooseDir() {
    const dir = await call('ChooseLibraryDir');
    if (dir) {
      $('set-dir').value = dir;
      markDirty();
    }
  }

  // ------------------------------------------------------------------
  // Wiring

  function wire() {
    const tabs = [...document.querySelectorAll('.tab')];
    for (const t of tabs) t.addEventListener('click', () => setView(t.dataset.view));
    document.querySelector('.tabs').addEventListener('keydown', (e) => {
      const i = tabs.indexOf(document.activeElement);
      if (i < 0) return;
      let j = -1;
      if (e.key === 'ArrowRight') j = (i + 1) % tabs.length;
      else if (e.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
      if (j < 0) return;
      e.preventDefault();
      tabs[j].focus();
      setView(tabs[j].dataset.view);
    });

    const press = (id, fn) => $(id).addEventListener('click', busyAct($(id), fn));
    $('refresh').addEventListener('click', refresh);
    press('login', doLogin);
    press('welcome-login', doLogin);
    press('logout', signOut);
    press('login-open', () => call('OpenLogin'));
    press('login-retry', doLogin);
    press('login-cancel', () => call('CancelLogin'));

    press('dl-pause', () =>
      call(S && S.pause_reason === 'user' ? 'ResumeDownloads' : 'PauseDownloads'));
    $('dl-limit').addEventListener('change', (e) => {
      const sel = e.currentTarget;
      const v = parseInt(sel.value, 10) || 0;
      if (S) act(() => call('SaveSettings', { ...S.settings, limit_kbps: v }))();
      sel.blur();
    });
    press('dl-all', async () => toast(await call('UpdateAll')));

    for (const id of FORM_INPUTS) $(id).addEventListener('change', markDirty);
    press('set-dir-pick', chooseDir);
    press('set-save', saveSettings);
    press('open-account', () => call('OpenAccount'));

    // A click anywhere outside the open menu closes it.
    document.addEventListener('click', (e) => {
      if (openMenu && !(e.target instanceof Element && e.target.closest('.menu-wrap'))) {
        openMenu = null;
        render();
      }
    });

    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        if (modalEscape) {
          e.preventDefault();
          modalEscape();
        } else if (openMenu) {
          e.preventDefault();
          const p = openMenu;
          openMenu = null;
          render();
          focusMore(p);
        }
      } else if (e.key === 'Tab' && modalEscape) {
        trapFocus(e);
      }
    });

    if (window.qrcode && window.qrcode.stringToBytesFuncs && window.qrcode.stringToBytesFuncs['UTF-8']) {
      window.qrcode.stringToBytes = window.qrcode.stringToBytesFuncs['UTF-8'];
    }
  }

  // Keeps Tab inside the open dialog.
  function trapFocus(e) {
    const box = document.querySelector('.modal-box');
    const items = [...box.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
      .filter((n) => !n.disabled);
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    const inside = box.contains(document.activeElement);
    if (e.shiftKey && (document.activeElement === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  }

  wire();
  window.addEventListener('velkran-bereit', boot);
  boot();
  setInterval(tickLogin, 1000);
})();
