// Texts of numbers, sizes, times and the program's words.
import { el } from './dom.js';

// The program's words as the page shows them, and the fixed choices.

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

export const INTERVALS = [15, 30, 60, 180];

export const CHECK_DOT = {
  'ok': { symbol: '✓', label: 'In Ordnung' },
  'hinweis': { symbol: 'i', label: 'Hinweis' },
  'problem': { symbol: '!', label: 'Problem' },
  'unbekannt': { symbol: '?', label: 'Unbekannt' },
};

export const ACTIVE_PHASES = ['laden', 'auspacken', 'einspielen'];

export const platformName = (p) => PLATFORM[p] || p || '';
export const phaseLabel = (p) => PHASE[p] || p || '';
export const pauseLabel = (r) => PAUSE[r] || 'Pausiert';

// Number and time texts

export function bytes(n) {
  if (!n) return '0 MB';
  if (n >= 2 ** 30) return (n / 2 ** 30).toFixed(1).replace('.', ',') + ' GB';
  if (n >= 2 ** 20) return Math.round(n / 2 ** 20) + ' MB';
  return Math.max(1, Math.round(n / 1024)) + ' KB';
}

export function duration(s) {
  if (!Number.isFinite(s) || s <= 0) return '';
  if (s < 60) return 'noch ' + Math.ceil(s) + ' s';
  if (s < 3600) return 'noch ' + Math.ceil(s / 60) + ' min';
  return 'noch ' + (s / 3600).toFixed(1).replace('.', ',') + ' h';
}

const dateFormat = new Intl.DateTimeFormat('de-DE', { day: 'numeric', month: 'long', year: 'numeric' });
export function date(sec) {
  if (!sec) return '';
  return dateFormat.format(new Date(sec * 1000));
}

const decimalFormat = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });
export function limitText(k) {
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
export function fillLimit(sel, cur) {
  const values = limitValues(cur);
  const shown = [...sel.options].map((o) => Number(o.value));
  if (shown.length !== values.length || shown.some((v, i) => v !== values[i])) {
    sel.replaceChildren(...values.map((v) => el('option', { text: limitText(v), attrs: { value: v } })));
  }
  sel.value = String(cur);
}

export function clock(text) {
  const t = Date.parse(text);
  if (Number.isNaN(t)) return '';
  const d = new Date(t);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}
