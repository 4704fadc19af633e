// Progress seen from everywhere: while a job runs, the window's title carries
// its percent, and outside the downloads view a thin line under the header
// shows it, with the game's name on hover and focus.
import { $ } from './dom.js';
import { ACTIVE_PHASES, phaseLabel } from './format.js';
import { page } from './state.js';

const TITLE = 'Velkran';

// The game whose job runs (not one that waits): the first in an active phase.
const running = (games) => games.find((g) => g.job && ACTIVE_PHASES.includes(g.job.phase)) || null;

// The percent while the bytes are counted; null in the phases after the download.
function percent(job) {
  if (job.phase !== 'laden' || !(job.total > 0)) return null;
  return Math.min(100, Math.floor((job.done || 0) / job.total * 100));
}

export function renderTopline() {
  const g = running(page.S.games || []);
  const pct = g ? percent(g.job) : null;
  const how = g ? (pct === null ? phaseLabel(g.job.phase) : pct + ' %') : '';
  const title = g ? TITLE + ' – ' + how : TITLE;
  if (document.title !== title) document.title = title;

  const line = $('topline');
  line.hidden = !g || page.view === 'downloads';
  if (line.hidden) return;
  const label = g.title + ' – ' + how;
  line.dataset.label = label;
  line.title = label;
  line.setAttribute('aria-label', g.title);
  line.setAttribute('aria-valuetext', how);
  if (pct === null) line.removeAttribute('aria-valuenow');
  else line.setAttribute('aria-valuenow', String(pct));
  line.classList.toggle('indet', pct === null);
  const fill = line.firstElementChild;
  const width = pct === null ? '' : pct + '%';
  if (fill.style.width !== width) fill.style.width = width;
}
