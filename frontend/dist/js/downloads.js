// The downloads view.
import { call } from './bridge.js';
import { $, button, el, keyed, setChildren, setText } from './dom.js';
import { ACTIVE_PHASES, bytes, fillLimit, limitText, pauseLabel } from './format.js';
import { dueNote, progress, refreshProgress, showNotes, steadyKey, updateDue } from './library.js';
import { setView } from './render.js';
import { page } from './state.js';

export function renderDownloads() {
  const st = page.S.settings || {};
  const games = page.S.games || [];

  const parts = [];
  if (page.S.paused) parts.push(pauseLabel(page.S.pause_reason));
  parts.push('Bandbreite: ' + limitText(st.limit_kbps || 0));
  let updates = 'nur Bescheid geben';
  if (st.update_mode === 'auto') {
    updates = st.window_on
      ? 'automatisch zwischen ' + st.window_from + ' und ' + st.window_to + ' Uhr' + (page.S.in_window ? ' (jetzt)' : '')
      : 'automatisch';
  }
  parts.push('Updates: ' + updates);
  setText($('dl-status'), parts.join(' · '));

  const pause = $('dl-pause');
  const userPaused = page.S.pause_reason === 'user';
  setText(pause, userPaused ? 'Fortsetzen' : 'Pausieren');
  pause.className = 'btn small ' + (userPaused ? 'teal' : 'ghost');
  pause.title = page.S.pause_reason === 'spiel' ? 'Downloads ruhen, solange ein Spiel läuft (Einstellungen)' : '';

  const limit = $('dl-limit');
  if (document.activeElement !== limit) fillLimit(limit, st.limit_kbps || 0);

  const prev = page.dlCache;
  const next = new Map();

  const withJob = games.filter((g) => g.job);
  const queue = [
    ...withJob.filter((g) => ACTIVE_PHASES.includes(g.job.phase)),
    ...withJob.filter((g) => !ACTIVE_PHASES.includes(g.job.phase)),
  ];
  const queueNodes = [];
  if (page.S.pause_reason === 'spiel' && queue.length) {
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

  const due = games.filter((g) => !g.job && updateDue(g));
  $('dl-all').hidden = due.length < 2;
  const updateNodes = due.map((g) => keyed(prev, next, 'u:' + g.product, JSON.stringify(g), () => dlItem(g, 'update')));
  if (!due.length) {
    const text = page.S.logged_in ? 'Alle installierten Spiele sind aktuell.' : 'Melde dich an, um nach Updates zu suchen.';
    updateNodes.push(keyed(prev, next, 'u-empty', text, () => el('p', { cls: 'dl-empty', text })));
  }
  setChildren($('dl-updates'), updateNodes);
  page.dlCache = next;
}

function dlMeta(g) {
  const parts = [];
  const r = g.latest;
  if (g.installed) parts.push('installiert ' + g.installed);
  if (r) {
    parts.push((g.installed ? 'neu ' : 'Version ') + r.version + (r.channel === 'beta' ? ' (Beta)' : '') +
      (r.size > 0 ? ' · ' + bytes(r.size) : ''));
  }
  if (dueNote(g)) parts.push(dueNote(g));
  if (!g.job && updateDue(g)) {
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
