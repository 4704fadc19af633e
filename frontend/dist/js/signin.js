// Signing in and out: the sign-in card, its code, expiry and QR code.
import { call } from './bridge.js';
import { modal } from './dialogs.js';
import { $, el, setText } from './dom.js';
import { page } from './state.js';

// Seconds left of the sign-in code, or null when no code runs.
function loginSecondsLeft() {
  const l = page.S && page.S.login;
  if (!l || l.error || !l.expires_at) return null;
  const t = Date.parse(l.expires_at);
  if (Number.isNaN(t)) return null;
  return Math.max(0, Math.round((t - Date.now()) / 1000));
}

function loginExpiry() {
  const s = loginSecondsLeft();
  if (s === null) return '';
  if (s === 0) return 'Der Code ist abgelaufen.';
  return 'Der Code gilt noch ' + Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0') + ' min.';
}

// What screen readers hear of the expiry: the minutes as they step down, and
// the expiry itself, not every second.
function loginExpirySaid() {
  const s = loginSecondsLeft();
  if (s === null) return '';
  if (s === 0) return 'Der Code ist abgelaufen.';
  const m = Math.floor(s / 60);
  if (m === 0) return 'Der Code gilt noch weniger als eine Minute.';
  return 'Der Code gilt noch ' + m + (m === 1 ? ' Minute.' : ' Minuten.');
}

export function tickLogin() {
  setText($('login-exp'), loginExpiry());
  const said = loginExpirySaid();
  if (said !== page.expirySaid) {
    page.expirySaid = said;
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
// or a subdomain, without user, port, spaces, backslashes or %-escapes in the
// host name.
function webAddress(url) {
  const domain = webDomain();
  if (typeof url !== 'string' || !domain || url.length > 2048 || /[\s\\@\0]/.test(url)) return false;
  const authority = /^https:\/\/([^/?#]*)/i.exec(url);
  if (!authority || /[:%]/.test(authority[1])) return false;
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
  if (url === page.qrURL) return;
  page.qrURL = url;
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


export function doLogin() {
  return call('Login');
}

export async function signOut() {
  const ok = await modal('Abmelden?', [
    el('p', { text: 'Installierte Spiele bleiben und lassen sich weiter starten. Spiele, die über die App angemeldet wurden, werden mit abgemeldet. Für Updates und neue Spiele meldest du dich wieder an.' }),
  ], [
    { label: 'Abbrechen', value: false, cls: 'ghost' },
    { label: 'Abmelden', value: true },
  ]);
  if (ok) await call('Logout');
}

// The sign-in card over the library: the code, its expiry, the QR code, a failure.
export function renderSignIn() {
  const l = page.S.login;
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
}
