// Rendering the page from the last state: header, tab badge, the views.
import { bridge } from './bridge.js';
import { renderAccess } from './checks.js';
import { $, focusKey, restoreFocus, setText } from './dom.js';
import { renderDownloads } from './downloads.js';
import { renderFileCheck } from './filecheck.js';
import { clock } from './format.js';
import { renderLibrary } from './library.js';
import { renderSettings } from './settings.js';
import { page } from './state.js';
import { renderTopline } from './topline.js';

export function render() {
  if (!page.S) return;
  const focused = focusKey(document.activeElement);
  renderTop();
  renderBadge();
  renderTopline();
  if (page.view === 'library') renderLibrary();
  else if (page.view === 'downloads') renderDownloads();
  else if (page.view === 'access') renderAccess();
  else renderSettings();
  renderFileCheck();
  restoreFocus(focused);
}

function renderTop() {
  const name = page.S.logged_in && page.S.account ? page.S.account.name || '' : '';
  setText($('account'), name);
  $('account').title = name;
  $('logout').hidden = !page.S.logged_in;
  $('login').hidden = !!page.S.logged_in || !!page.S.login;

  const net = $('net');
  net.classList.toggle('on', !!page.S.online);
  net.classList.toggle('off', !page.S.online && !!page.S.last_check);
  let tip = 'Keine Verbindung';
  if (page.S.online) {
    tip = 'Verbunden mit Velkran';
    const at = page.S.last_check ? clock(page.S.last_check) : '';
    if (at) tip += ' – zuletzt geprüft ' + at;
  }
  net.title = tip;
  net.setAttribute('aria-label', tip);

  const notice = $('notice');
  setText(notice, page.S.notice || '');
  notice.hidden = !page.S.notice;
}

function renderBadge() {
  const games = page.S.games || [];
  const jobs = games.filter((g) => g.job).length;
  const n = jobs || page.S.updates || 0;
  const b = $('dl-badge');
  setText(b, n ? String(n) : '');
  b.hidden = !n;
  b.title = jobs ? 'Downloads aktiv oder in der Warteschlange' : 'Updates verfügbar';
}

export function setView(v) {
  page.view = v;
  page.openMenu = null;
  for (const t of document.querySelectorAll('.tab')) {
    const on = t.dataset.view === v;
    t.classList.toggle('is-on', on);
    t.setAttribute('aria-selected', on ? 'true' : 'false');
  }
  for (const s of document.querySelectorAll('.view')) s.hidden = s.id !== 'view-' + v;
  if (v === 'access') page.checksCache = {};
  render();
}


export async function refresh() {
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
