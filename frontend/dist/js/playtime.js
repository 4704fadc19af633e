// Play time on a game's card: when the player last played it and for how long.
// Days are the computer's local days: "heute" ends at local midnight.
import { el } from './dom.js';

const monthDay = new Intl.DateTimeFormat('de-DE', { day: 'numeric', month: 'long' });
const monthDayYear = new Intl.DateTimeFormat('de-DE', { day: 'numeric', month: 'long', year: 'numeric' });
const count = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 0 });

const dayOf = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

// "zuletzt gespielt: heute", "… gestern" or "… am 3. Dezember" (with the year
// when it was another year); empty without a readable time.
export function lastPlayedText(text, now = new Date()) {
  const t = Date.parse(text || '');
  if (Number.isNaN(t)) return '';
  const d = new Date(t);
  const day = dayOf(d);
  // A time ahead of the computer's clock counts as today.
  if (day >= dayOf(now)) return 'zuletzt gespielt: heute';
  if (day === dayOf(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1))) return 'zuletzt gespielt: gestern';
  const f = d.getFullYear() === now.getFullYear() ? monthDay : monthDayYear;
  return 'zuletzt gespielt: am ' + f.format(d);
}

// "12 Std. gespielt"; under an hour in minutes ("45 Min. gespielt"). Whole
// units, rounded down, except that less than a minute shows as 1 Min. (it was
// played). Empty when nothing was counted.
export function playedText(sec) {
  if (!(sec > 0)) return '';
  if (sec < 3600) return Math.max(1, Math.floor(sec / 60)) + ' Min. gespielt';
  return count.format(Math.floor(sec / 3600)) + ' Std. gespielt';
}

// The card's meta parts for the game's play time, in order.
export function playParts(g, now = new Date()) {
  return [lastPlayedText(g.last_played, now), playedText(g.played_seconds)].filter(Boolean);
}

// The card's meta line: its text, then the play time's parts, each kept on one
// line, all joined by " · ".
export function withPlayTime(text, g, now = new Date()) {
  const out = text ? [text] : [];
  for (const p of playParts(g, now)) {
    if (out.length) out.push(' · ');
    out.push(el('span', { cls: 'played', text: p }));
  }
  return out;
}

// The local day now; cards that show a day are built again when it changes.
export const dayKey = (now = new Date()) => String(dayOf(now));

let shownDay = dayKey();
// True once per change of the local day (checked by the page's minute timer).
export function dayTurned() {
  const d = dayKey();
  if (d === shownDay) return false;
  shownDay = d;
  return true;
}
