// The check of a game's files: the dialog that shows how far the check is, then
// what it found, and offers the repair.
import { bridge, call } from './bridge.js';
import { modal } from './dialogs.js';
import { $, el, setText } from './dom.js';
import { bytes } from './format.js';
import { page } from './state.js';

// What the check found, as one sentence.
export function checkResult(c) {
  if (c.error) return c.error;
  if (c.no_digests) return 'Für diese Installation liegen keine Prüfsummen vor.';
  if (!c.bad) return 'Alles in Ordnung.';
  return c.bad === 1 ? '1 Datei fehlt oder ist verändert.' : c.bad + ' Dateien fehlen oder sind verändert.';
}

// Opens the dialog and starts the check; the dialog follows the state events.
export async function showFileCheck(g) {
  const p = g.product;
  const status = el('p', { cls: 'filecheck-status', attrs: { role: 'status' } });
  const fill = el('div', { cls: 'fill' });
  const bar = el('div', {
    cls: 'progress indet',
    attrs: { role: 'progressbar', 'aria-label': 'Dateien prüfen', 'aria-valuemin': 0, 'aria-valuemax': 100 },
  }, fill);
  const amount = el('div', { cls: 'ptext' }, el('span'), el('span'));
  const hint = el('p', { cls: 'muted', attrs: { hidden: true } });
  page.fileCheck = { product: p, status, bar, amount, hint };
  const chosen = modal('Dateien prüfen – ' + g.title, [el('div', { cls: 'filecheck' }, status, bar, amount), hint], [
    { label: 'Schließen', value: false, cls: 'ghost' },
    { label: 'Reparieren', value: true },
  ]);
  renderFileCheck();
  bridge().call('CheckFiles', p).catch((e) => {
    // The dialog shows why the check did not start.
    if (page.fileCheck && page.fileCheck.product === p) page.fileCheck.failed = e && e.message ? e.message : String(e);
    renderFileCheck();
  });
  const repair = await chosen;
  page.fileCheck = null;
  try {
    await bridge().call('EndFileCheck', p);
  } catch (e) {
    // Nothing was left to end.
  }
  if (repair) await call('RepairFiles', p);
}

// Brings the open dialog up to date with the last state.
export function renderFileCheck() {
  const d = page.fileCheck;
  if (!d || !page.S) return;
  const g = (page.S.games || []).find((x) => x.product === d.product);
  const c = d.failed ? { phase: 'fertig', error: d.failed } : (g && g.check) || { phase: 'pruefen' };
  const running = c.phase !== 'fertig';
  const total = c.total || 0;
  const done = Math.min(c.done || 0, total);
  const pct = total > 0 ? Math.round(done / total * 100) : 0;
  const known = running && total > 0;

  setText(d.status, running ? 'Dateien werden geprüft …' : checkResult(c));
  d.status.classList.toggle('bad', !running && (!!c.error || c.bad > 0));
  d.status.classList.toggle('good', !running && !c.error && !c.no_digests && !c.bad);
  d.bar.hidden = !running;
  d.bar.classList.toggle('indet', !known);
  d.bar.querySelector('.fill').style.width = known ? pct + '%' : '';
  if (known) d.bar.setAttribute('aria-valuenow', String(pct));
  else d.bar.removeAttribute('aria-valuenow');
  d.amount.hidden = !running;
  setText(d.amount.children[0], known ? bytes(done) + ' von ' + bytes(total) : '');
  setText(d.amount.children[1], known ? pct + ' %' : '');

  // The repair is offered when something is wrong or cannot be known.
  const offer = !running && !c.error && (c.bad > 0 || !!c.no_digests) && !!g;
  const latest = g && g.latest ? g.latest.version : '';
  const newer = !!latest && latest !== g.installed;
  d.hint.hidden = !offer;
  setText(d.hint, !offer ? '' : newer
    ? '„Reparieren“ installiert die neuere Version ' + latest + '.'
    : '„Reparieren“ lädt Version ' + (g.installed || '') + ' noch einmal und spielt sie ein. Spielstände und andere Dateien des Spiels bleiben erhalten.');
  const fix = $('modal-buttons').children[1];
  if (fix) {
    fix.hidden = !offer;
    fix.disabled = !offer;
  }
}
