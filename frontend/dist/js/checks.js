// The checks view.
import { bridge, call, errorText } from './bridge.js';
import { toast } from './dialogs.js';
import { $, button, el, setText } from './dom.js';
import { CHECK_DOT } from './format.js';
import { actionButtons } from './library.js';
import { render } from './render.js';
import { page } from './state.js';

function accessIntro(platform) {
  if (platform === 'macos') {
    return 'macOS lässt Datenschutz-Freigaben (Mikrofon, lokales Netzwerk) nur dich selbst in den Systemeinstellungen setzen – keine App darf sie eintragen oder auslesen. Die Velkran-App zeigt, was nötig ist, öffnet die richtige Seite und erledigt den Rest: Quarantäne entfernen, Firewall-Ausnahme (mit Passwort), abgelehnte Freigabe zurücksetzen.';
  }
  if (platform === 'windows' || platform === 'windows-arm64') {
    return 'Windows zeigt bei Spielen aus der Velkran-App keine SmartScreen-Warnung. Mikrofon-Freigaben sind deine Einstellung – die App prüft sie und öffnet die Seite. Eine Firewall-Regel für das Hosten im Heimnetz trägt sie nach deiner Bestätigung (UAC) ein.';
  }
  return 'Unter Linux braucht es keine Freigaben. Die App prüft nur, ob sich die Spiele starten lassen.';
}

export function renderAccess() {
  setText($('access-intro'), accessIntro(page.S.platform));
  const games = (page.S.games || []).filter((g) => g.installed);
  for (const g of games) if (page.checksCache[g.product] === undefined) loadChecks(g.product);
  // Rebuilt only when what it shows changed, so that a click on a fix is
  // not lost to a state event that arrives meanwhile.
  const key = JSON.stringify(games.map((g) => [g.product, g.title, page.checksCache[g.product] ?? null]));
  const list = $('access-list');
  if (key === page.accessKey && list.children.length) return;
  page.accessKey = key;
  if (!games.length) {
    list.replaceChildren(el('p', { cls: 'muted', text: 'Noch kein Spiel installiert.' }));
    return;
  }
  list.replaceChildren(...games.map((g) => {
    const p = g.product;
    const cached = page.checksCache[p];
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
          delete page.checksCache[p];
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
  if (page.loading[p]) return;
  page.loading[p] = true;
  try {
    page.checksCache[p] = (await bridge().call('Checks', p)) || [];
  } catch (e) {
    page.checksCache[p] = errorText(e);
  } finally {
    page.loading[p] = false;
  }
  if (page.view === 'access') render();
}

async function fix(p, a) {
  try {
    page.checksCache[p] = (await call('Fix', p, a.id)) || [];
    if (!String(a.id).endsWith('einstellungen')) toast('Erledigt.');
  } catch (e) {
    loadChecks(p);
  }
  if (page.view === 'access') render();
}
