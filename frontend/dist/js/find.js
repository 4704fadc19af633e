// Finding a game in a long library: the search field and the filter chips
// above the grid, shown once there are more than FIND_FROM - 1 games. The chip
// chosen is kept in the page's own storage and so survives a restart; where the
// page has no storage it works the same and only forgets the choice.
import { $, setText } from './dom.js';
import { page } from './state.js';

export const FIND_FROM = 7;
const KEY = 'velkran.bibliothek.filter';
const FILTERS = ['alle', 'installiert', 'updates'];

function loadFilter() {
  try {
    const v = window.localStorage.getItem(KEY);
    return FILTERS.includes(v) ? v : 'alle';
  } catch (e) {
    return 'alle';
  }
}

function storeFilter(v) {
  try {
    window.localStorage.setItem(KEY, v);
  } catch (e) {
    // No storage: the choice holds until the page is closed.
  }
}

// Case and accents do not count: "uber" finds "Über".
const fold = (s) => String(s || '').normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase('de');

// Whether the game passes the search and the chip; due: an update is offered.
export function findKeeps(g, due) {
  if (page.filter === 'installiert' && !g.installed) return false;
  if (page.filter === 'updates' && !due) return false;
  const q = fold(page.findText.trim());
  return !q || fold(g.title).includes(q) || fold(g.code).includes(q);
}

// Whether the bar is shown, and with it whether its choice applies.
export const findOn = (games) => games.length >= FIND_FROM;

export function renderFind(total, shown) {
  const on = total >= FIND_FROM;
  $('find').hidden = !on;
  $('find-empty').hidden = !on || shown > 0;
  for (const c of document.querySelectorAll('#find .chip')) {
    const sel = c.dataset.filter === page.filter;
    c.classList.toggle('is-on', sel);
    c.setAttribute('aria-pressed', sel ? 'true' : 'false');
  }
  const input = $('find-text');
  if (input.value !== page.findText) input.value = page.findText;
  // Screen readers hear the number once the player has searched or filtered.
  let said = '';
  if (on && page.findUsed) {
    if (!shown) said = 'Keine Spiele gefunden.';
    else if (shown === total) said = total + ' Spiele angezeigt.';
    else said = shown + ' von ' + total + ' Spielen angezeigt.';
  }
  setText($('find-live'), said);
}

// Wires the field and the chips; changed() renders the page anew.
export function wireFind(changed) {
  page.filter = loadFilter();
  const input = $('find-text');
  const update = (text) => {
    page.findText = text;
    page.findUsed = true;
    page.openMenu = null;
    changed();
  };
  input.addEventListener('input', () => update(input.value));
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !input.value) return;
    // Escape empties the field first; with an empty field it goes on as anywhere.
    e.preventDefault();
    e.stopPropagation();
    input.value = '';
    update('');
  });
  for (const c of document.querySelectorAll('#find .chip')) {
    c.addEventListener('click', () => {
      page.filter = c.dataset.filter;
      storeFilter(page.filter);
      update(page.findText);
    });
  }
}

// "/" goes to the search field from anywhere in the library but a text field;
// true when it did (an open card menu is then closed: render anew).
export function focusFindKey(e) {
  if (e.key !== '/' || e.ctrlKey || e.altKey || e.metaKey || page.modalEscape) return false;
  const t = e.target;
  if (t instanceof Element && t.closest('input, textarea, select, [contenteditable]')) return false;
  if (page.view !== 'library' || $('find').hidden) return false;
  e.preventDefault();
  page.openMenu = null;
  $('find-text').focus();
  return true;
}
