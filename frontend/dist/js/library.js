// The library view: the game cards, their menus and actions.
import { act, bridge, call } from './bridge.js';
import { modal, toast } from './dialogs.js';
import { $, button, el, keyed, restoreFocus, setChildren, setText } from './dom.js';
import { showFileCheck } from './filecheck.js';
import { findKeeps, findOn, renderFind } from './find.js';
import { bytes, date, duration, pauseLabel, phaseLabel, platformName } from './format.js';
import { dayKey, withPlayTime } from './playtime.js';
import { render, setView } from './render.js';
import { diskText, needText } from './sizes.js';
import { doLogin, renderSignIn } from './signin.js';
import { page } from './state.js';

export function renderLibrary() {
  const games = page.S.games || [];
  const l = page.S.login;
  renderSignIn();

  $('welcome').hidden = !!page.S.logged_in || !!l || games.some((g) => g.install_dir);

  // The key holds the game's record and whatever else the card shows; the
  // job's running numbers are brought up to date in place.
  const ctx = [page.S.paused, page.S.pause_reason, page.S.settings && page.S.settings.update_mode, page.S.platform].join('|')
    + '|' + dayKey();  // "heute" and "gestern" move on at midnight
  const next = new Map();
  const shown = findOn(games) ? games.filter((g) => findKeeps(g, updateDue(g))) : games;
  renderFind(games.length, shown.length);
  if (page.openMenu && !shown.some((g) => g.product === page.openMenu)) page.openMenu = null;
  const cards = shown.map((g) => {
    const key = steadyKey(g) + '|' + (page.openMenu === g.product) + '|' + page.launching.has(g.product) + '|' + ctx +
      '|' + needText(g);
    const node = keyed(page.cardCache, next, g.product, key, () => card(g));
    refreshProgress(node, g);
    return node;
  });
  page.cardCache = next;
  setChildren($('grid'), cards);
  placeMenu();

  $('empty').hidden = !(page.S.logged_in && games.length === 0);
}


// The id of a card's title, which names the card and its buttons.
const titleId = (p) => 'titel-' + encodeURIComponent(p);

function card(g) {
  const b = badge(g);
  const items = menuItems(g);
  const job = g.job;
  // An error line is announced when it is new, not on every rebuild.
  const error = g.error || '';
  const fresh = !!error && page.shownErrors.get(g.product) !== error;
  page.shownErrors.set(g.product, error);
  const node = el('article', { cls: 'card', attrs: { 'data-product': g.product, 'aria-labelledby': titleId(g.product) } },
    coverFor(g, b),
    el('div', { cls: 'card-body' },
      el('div', { cls: 'title-row' },
        el('h3', { text: g.title, attrs: { id: titleId(g.product) } }),
        g.code ? el('span', { cls: 'code', text: g.code }) : null),
      g.pitch ? el('p', { cls: 'pitch', text: g.pitch }) : null,
      el('div', { cls: 'meta' }, withPlayTime(metaText(g), g)),
      needText(g) ? el('div', { cls: 'need', text: needText(g) }) : null,
      job ? progress(g, job) : null,
      error ? el('div', { cls: 'error', text: error, attrs: { role: fresh ? 'alert' : false } }) : null,
      el('div', { cls: 'actions' },
        actions(g),
        items.length ? el('div', { cls: 'spacer' }) : null,
        items.length ? menu(g, items) : null)));
  node.addEventListener('contextmenu', (e) => menuByHand(e, g.product));
  node.addEventListener('keydown', (e) => {
    if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) menuByHand(e, g.product);
  });
  const colors = g.colors || {};
  for (const [k, prop] of [['bg1', '--c-bg1'], ['bg2', '--c-bg2'], ['a', '--c-a']]) {
    if (colors[k]) node.style.setProperty(prop, colors[k]);
  }
  return node;
}

function coverFor(g, b) {
  const key = (g.cover || '') + '|' + (b ? b.cls : '') + '|' + (b ? b.text : '');
  const hit = page.coverCache.get(g.product);
  if (hit && hit.key === key) return hit.el;
  const img = g.cover ? el('img', {
    attrs: { src: g.cover, alt: '', loading: 'lazy', decoding: 'async', referrerpolicy: 'no-referrer' },
  }) : null;
  if (img) img.addEventListener('error', () => img.remove(), { once: true });
  const node = el('div', { cls: 'cover' },
    img,
    b ? el('span', { cls: 'badge' + (b.cls ? ' ' + b.cls : ''), text: b.text }) : null);
  page.coverCache.set(g.product, { key, el: node });
  return node;
}

function metaText(g) {
  const parts = [];
  const r = g.latest;
  const beta = r && r.channel === 'beta' ? ' (Beta)' : '';
  if (g.installed) parts.push('Version ' + g.installed);
  if (r && g.installed && r.version !== g.installed) parts.push('neu: ' + r.version + beta);
  if (r && !g.installed) parts.push('Version ' + r.version + beta + (r.size > 0 ? ' · ' + bytes(r.size) : ''));
  const note = statusOf(g).note(g);
  if (note) parts.push(note);
  return parts.join(' · ');
}

// The progress of a job: built once per card or item and brought up to
// date in place on every state, so that the bar's transition runs and the
// buttons beside it are not rebuilt while the bytes come in.
export function progress(g, job) {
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

  let left = waiting && page.S.paused ? pauseLabel(page.S.pause_reason) : phaseLabel(job.phase);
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
  text.classList.toggle('paused-note', waiting && !!page.S.paused);
  setText(text.children[0], left);
  setText(text.children[1], right);
}

// A record's key for rebuilding its element: everything but the job's
// running numbers, which updateProgress shows in place.
export function steadyKey(g) {
  const job = g.job ? { ...g.job, done: 0, total: 0, speed: 0 } : null;
  return JSON.stringify({ ...g, job });
}

export function refreshProgress(node, g) {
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
  const starting = page.launching.has(p);
  return button(starting ? 'Wird gestartet …' : 'Spielen', 'teal', () => launch(p), { focus: f });
}

async function launch(p) {
  page.launching.add(p);
  render();
  try {
    await call('Launch', p);
  } finally {
    page.launching.delete(p);
    render();
  }
}

// What each status word shows: the cover's badge, the card's buttons (f names
// the focus of the i-th) and the parts of the card's menu. Every status-dependent
// decision of the card is read from here; an unknown word gets DEFAULT_STATUS.
const INSTALLED_MENU = ['folder', 'updates', 'remove'];
const ownedMenu = (g) => (g.installed ? INSTALLED_MENU : g.owns ? ['adopt'] : []);
const DEFAULT_STATUS = { badge: null, buttons: () => [], menu: ownedMenu, note: () => '', due: false, dueNote: '' };
const STATUS = {
  anmelden: {
    buttons: (g, f) => [button('Anmelden', '', doLogin, { focus: f(0) })],
  },
  kaufen: {
    buttons: (g, f) => [button('Kaufen' + (g.price_text ? ' · ' + g.price_text : ''), 'teal',
      () => call('OpenShop', g.product), { disabled: !g.shop_url, focus: f(0) })],
    note: (g) => g.price_text,
  },
  bald: {
    buttons: (g, f) => [button('Demnächst', 'ghost', null, { focus: f(0) })],
  },
  kein_release: {
    buttons: (g, f) => [button('Noch nicht verfügbar', 'ghost', null, { focus: f(0) })],
    note: (g) => (!g.latest && g.owns && !g.installed ? 'Noch keine Version für ' + platformName(page.S.platform) : ''),
  },
  installieren: {
    buttons: (g, f) => [button(g.error ? 'Erneut versuchen' : 'Installieren', '', () => call('Install', g.product), { focus: f(0) })],
  },
  bereit: {
    badge: () => ({ text: 'Installiert', cls: '' }),
    buttons: (g, f) => [playButton(g, f(0))],
  },
  update: {
    badge: (g) => ({ text: 'Update ' + (g.latest ? g.latest.version : ''), cls: 'warn' }),
    buttons: (g, f) => [
      playButton(g, f(0)),
      button(g.error ? 'Update erneut versuchen' : 'Aktualisieren', '', () => call('Install', g.product), { focus: f(1) }),
    ],
    due: true,
  },
  pflicht: {
    badge: () => ({ text: 'Pflicht-Update', cls: 'req' }),
    buttons: (g, f) => [button(g.error ? 'Erneut versuchen und spielen' : 'Aktualisieren und spielen', 'teal',
      () => call('UpdateAndLaunch', g.product), { focus: f(0) })],
    due: true,
    dueNote: 'Pflicht-Update – vorher lässt sich das Spiel nicht starten',
  },
  arbeitet: {
    buttons: (g, f) => [button(g.job && g.job.phase === 'warten' ? 'Aus der Warteschlange' : 'Abbrechen', 'ghost',
      () => call('Cancel', g.product), { focus: f(0) })],
    // Nothing to take over while the game is being installed.
    menu: (g) => (g.installed ? INSTALLED_MENU : []),
  },
  laeuft: {
    badge: () => ({ text: 'Läuft', cls: '' }),
    buttons: (g, f) => [button('Läuft …', 'ghost', null, { focus: f(0) })],
  },
  fehlt: {
    badge: () => ({ text: 'Ordner fehlt', cls: 'warn' }),
    buttons: (g, f) => [button('Neu installieren', '', () => reinstall(g), { focus: f(0) })],
    // The folder is gone: nothing to open, check or configure, only to remove.
    menu: () => ['remove'],
  },
};

function statusOf(g) {
  return { ...DEFAULT_STATUS, ...(Object.hasOwn(STATUS, g.status) ? STATUS[g.status] : {}) };
}

function badge(g) {
  const b = statusOf(g).badge;
  return b ? b(g) : null;
}

// An update is offered for the game (listed in the downloads view, with its note).
export const updateDue = (g) => statusOf(g).due;
export const dueNote = (g) => statusOf(g).dueNote;

export function actionButtons(g) {
  return statusOf(g).buttons(g, (i) => 'card:' + g.product + ':a' + i);
}

// The menu's parts; their entries are { label, run, cls, on } or { head } or { sep }.
const MENU_PARTS = {
  folder: (g) => [
    { label: 'Ordner öffnen', run: () => call('ShowFolder', g.product) },
    { label: 'Freigaben prüfen', run: () => showChecks(g.product) },
    // Only what the app unpacked itself has a file list; not beside a job or a running game.
    g.managed && g.installed && g.status !== 'arbeitet' && g.status !== 'laeuft'
      ? { label: 'Dateien prüfen', run: () => showFileCheck(g) } : null,
  ],
  updates: (g) => {
    const p = g.product;
    const mode = g.update_mode || '';
    const general = page.S.settings && page.S.settings.update_mode === 'auto' ? 'automatisch' : 'nur Bescheid geben';
    return [
      { head: 'Updates für dieses Spiel' },
      { label: 'Wie in den Einstellungen (' + general + ')', on: mode !== 'auto' && mode !== 'ask', run: () => call('SetGameUpdateMode', p, '') },
      { label: 'Immer automatisch', on: mode === 'auto', run: () => call('SetGameUpdateMode', p, 'auto') },
      { label: 'Nur Bescheid geben', on: mode === 'ask', run: () => call('SetGameUpdateMode', p, 'ask') },
      { sep: true },
    ];
  },
  remove: (g) => [
    g.shop_url ? { label: 'Shop-Seite', run: () => call('OpenShop', g.product) } : null,
    { label: g.managed ? 'Deinstallieren' : 'Aus der Bibliothek entfernen', cls: 'danger', run: () => uninstall(g) },
  ],
  adopt: (g) => [
    { label: 'Vorhandene Installation übernehmen …', run: () => call('AddExisting', g.product) },
    g.shop_url ? { label: 'Shop-Seite', run: () => call('OpenShop', g.product) } : null,
  ],
};

function menuItems(g) {
  const r = g.latest;
  const items = r && r.notes ? [{ label: 'Neu in ' + r.version, run: () => showNotes(g) }] : [];
  for (const part of statusOf(g).menu(g)) items.push(...MENU_PARTS[part](g));
  return items.filter(Boolean);
}

function menu(g, items) {
  const p = g.product;
  const open = page.openMenu === p;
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
  // The game's size heads the menu; the menu is described by it, so that a
  // screen reader says it when the menu opens.
  const info = diskText(g);
  const infoId = 'menu-info-' + encodeURIComponent(p);
  if (info) entries.unshift(el('div', { cls: 'menu-info', text: info, attrs: { id: infoId, role: 'presentation' } }));
  const list = el('div', { cls: 'menu', attrs: { role: 'menu', 'aria-label': g.title, 'aria-describedby': info ? infoId : false } }, entries);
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

export function focusMore(p) {
  restoreFocus('[data-focus="' + CSS.escape('card:' + p + ':more') + '"]', true);
}

function toggleMenu(p) {
  page.openMenu = page.openMenu === p ? null : p;
  render();
  if (page.openMenu === p) restoreFocus('[data-focus="' + CSS.escape('card:' + p + ':m0') + '"]', true);
  else focusMore(p);
}

// A right-click on the card, or the context-menu key or Shift+F10 on one of its
// buttons, opens the card's menu as its ⋯ button does; the web view's own menu
// never shows over a card. Inside the open menu the keys do nothing. Engines
// that also turn the keys into a contextmenu event get here twice: opening is
// the same both times.
function menuByHand(e, p) {
  e.preventDefault();
  const card = e.currentTarget;
  if (!(e.target instanceof Element) || e.target.closest('.menu') || !card.querySelector('.more')) return;
  if (e.type === 'keydown' && !e.target.closest('button')) return;
  if (page.openMenu !== p) toggleMenu(p);
  else restoreFocus('[data-focus="' + CSS.escape('card:' + p + ':m0') + '"]', true);
}

function choose(p, it) {
  page.openMenu = null;
  render();
  focusMore(p);
  act(it.run)();
}

function menuKeys(e) {
  if (e.key === 'Tab') {
    // Tabbing out of the menu closes it once the focus has moved on.
    const wrap = e.currentTarget.parentElement;
    setTimeout(() => {
      if (page.openMenu && !wrap.contains(document.activeElement)) {
        page.openMenu = null;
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

export function showNotes(g) {
  const r = g.latest;
  const meta = [
    r.channel === 'beta' ? 'Beta' : '',
    r.published ? 'veröffentlicht am ' + date(r.published) : '',
    r.required ? 'Pflicht-Update' : '',
  ].filter(Boolean).join(' · ');
  const disk = diskText(g);
  return modal(g.title + ' ' + r.version, [
    meta ? el('p', { cls: 'muted', text: meta }) : null,
    disk ? el('p', { cls: 'muted', text: 'Installiert: Version ' + g.installed + ' · ' + disk }) : null,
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
  delete page.checksCache[g.product];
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
