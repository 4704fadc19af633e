// Sizes on disk and free space: what an installed game takes, what an install
// needs, and what the games folder's volume has left.
import { $, setText } from './dom.js';
import { bytes } from './format.js';
import { page } from './state.js';

// The installed game's size on disk, once the program has measured it.
export function diskText(g) {
  return g.installed && g.size_on_disk > 0 ? 'Größe auf dem Datenträger: ' + bytes(g.size_on_disk) : '';
}

// Before an install, when the package's size is known: what it needs and what
// is free.
export function needText(g) {
  const size = g.latest && g.latest.size;
  if (g.status !== 'installieren' || g.job || !(size > 0)) return '';
  const free = page.S.library_free;
  return 'Benötigt etwa ' + bytes(size) + (free > 0 ? ' · frei ' + bytes(free) : '');
}

// Beside the games folder in the settings: its volume's free space, as long as
// the field shows the folder the figure is for.
export function renderFree() {
  const free = page.S.library_free;
  const st = page.S.settings || {};
  const node = $('set-free');
  const shown = free > 0 && $('set-dir').value === (st.library_dir || '');
  setText(node, shown ? bytes(free) + ' frei' : '');
  node.hidden = !shown;
}
