// The player activated a desktop notice of a game ("show_game" event): the
// library comes up with the game's card in view, its first button focused (so
// screen readers hear the card's title) and the card briefly lit. A search or a
// chip that would hide the card is lifted first; an open dialog is left alone.
import { $ } from './dom.js';
import { findKeeps, findOn } from './find.js';
import { updateDue } from './library.js';
import { setView } from './render.js';
import { page } from './state.js';

export function showGame(product) {
  if (!page.S || typeof product !== 'string' || page.modalEscape) return;
  const games = page.S.games || [];
  const g = games.find((x) => x.product === product);
  if (!g) return;
  if (findOn(games) && !findKeeps(g, updateDue(g))) {
    page.findText = '';
    if (!findKeeps(g, updateDue(g))) page.filter = 'alle';
  }
  setView('library');
  const node = $('grid').querySelector('.card[data-product="' + CSS.escape(product) + '"]');
  if (!node) return;
  node.scrollIntoView({ block: 'nearest' });
  const target = node.querySelector('.actions button:not([disabled])') || node.querySelector('button:not([disabled])');
  if (target) target.focus();
  node.classList.remove('is-shown');
  void node.offsetWidth;  // the light starts anew when the same card is shown twice
  node.classList.add('is-shown');
  node.addEventListener('animationend', () => node.classList.remove('is-shown'), { once: true });
}
