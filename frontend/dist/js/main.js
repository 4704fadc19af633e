// Velkran: the page logic, start-up.
//
// The page turns the program's state into the four views and clicks into calls of
// the program's operations. Everything shown comes from the last "state" event or
// from an operation's answer. Two rules hold throughout: data from the program
// reaches the document only as text content or attribute values, never as
// markup; and the page opens no address itself (the program does that).
//
// The modules: state.js (the page state, in one place), bridge.js (calls),
// dom.js (elements, keyed reuse, focus), format.js (texts of numbers, times and
// words), dialogs.js (toast and dialog), render.js (header and the views;
// topline.js, the running job's line and the title),
// library.js (with find.js, its search and filter, and playtime.js, the play
// time on its cards), signin.js, downloads.js,
// checks.js, settings.js (one per view); showgame.js, a game's card shown when
// the player activates its desktop notice.
// This one wires the fixed controls and waits for the bridge.
import { act, bridge, busyAct, call } from './bridge.js';
import { toast, trapFocus } from './dialogs.js';
import { $, noop } from './dom.js';
import { focusFindKey, wireFind } from './find.js';
import { focusMore } from './library.js';
import { dayTurned } from './playtime.js';
import { refresh, render, setView } from './render.js';
import { FORM_INPUTS, chooseDir, loadNotify, markDirty, saveSettings } from './settings.js';
import { showGame } from './showgame.js';
import { doLogin, signOut, tickLogin } from './signin.js';
import { page } from './state.js';

// Marks for the start-up measurement: the first state on screen, and the first
// library with its game cards. Each is set once, after the frame that shows it.
const marked = new Set();
function markShown() {
  const marks = ['velkran-erster-zustand'];
  if (page.view === 'library' && document.querySelector('#view-library .cover')) marks.push('velkran-bibliothek');
  for (const m of marks) {
    if (marked.has(m)) continue;
    marked.add(m);
    requestAnimationFrame(() => setTimeout(() => performance.mark(m), 0));
  }
}

function boot() {
  if (page.booted) return;
  const api = bridge();
  if (!api) {
    setTimeout(boot, 50);
    return;
  }
  page.booted = true;
  let heard = false;
  api.on('state', (s) => {
    heard = true;
    page.S = s;
    render();
    markShown();
  });
  api.on('show_game', showGame);
  loadNotify().then(render);
  call('State').then((s) => {
    // A state event that came first is newer than this answer.
    if (heard) return;
    page.S = s;
    render();
    markShown();
  }).catch(noop);
}

function wire() {
  const tabs = [...document.querySelectorAll('.tab')];
  for (const t of tabs) t.addEventListener('click', () => setView(t.dataset.view));
  document.querySelector('.tabs').addEventListener('keydown', (e) => {
    const i = tabs.indexOf(document.activeElement);
    if (i < 0) return;
    let j = -1;
    if (e.key === 'ArrowRight') j = (i + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
    if (j < 0) return;
    e.preventDefault();
    tabs[j].focus();
    setView(tabs[j].dataset.view);
  });

  const press = (id, fn) => $(id).addEventListener('click', busyAct($(id), fn));
  $('refresh').addEventListener('click', refresh);
  press('login', doLogin);
  press('welcome-login', doLogin);
  press('logout', signOut);
  press('login-open', () => call('OpenLogin'));
  press('login-retry', doLogin);
  press('login-cancel', () => call('CancelLogin'));

  press('dl-pause', () =>
    call(page.S && page.S.pause_reason === 'user' ? 'ResumeDownloads' : 'PauseDownloads'));
  $('dl-limit').addEventListener('change', (e) => {
    const sel = e.currentTarget;
    const v = parseInt(sel.value, 10) || 0;
    if (page.S) act(() => call('SaveSettings', { ...page.S.settings, limit_kbps: v }))();
    sel.blur();
  });
  press('dl-all', async () => toast(await call('UpdateAll')));

  for (const id of FORM_INPUTS) $(id).addEventListener('change', markDirty);
  press('set-dir-pick', chooseDir);
  press('set-save', saveSettings);
  press('open-account', () => call('OpenAccount'));

  // A click anywhere outside the open menu closes it.
  document.addEventListener('click', (e) => {
    if (page.openMenu && !(e.target instanceof Element && e.target.closest('.menu-wrap'))) {
      page.openMenu = null;
      render();
    }
  });

  wireFind(render);

  document.addEventListener('keydown', (e) => {
    if (focusFindKey(e)) {
      render();
    } else if (e.key === 'Escape') {
      if (page.modalEscape) {
        e.preventDefault();
        page.modalEscape();
      } else if (page.openMenu) {
        e.preventDefault();
        const p = page.openMenu;
        page.openMenu = null;
        render();
        focusMore(p);
      }
    } else if (e.key === 'Tab' && page.modalEscape) {
      trapFocus(e);
    }
  });

  if (window.qrcode && window.qrcode.stringToBytesFuncs && window.qrcode.stringToBytesFuncs['UTF-8']) {
    window.qrcode.stringToBytes = window.qrcode.stringToBytesFuncs['UTF-8'];
  }
}

wire();
window.addEventListener('velkran-bereit', boot);
boot();
setInterval(tickLogin, 1000);
// The cards' "heute" becomes "gestern" at midnight without waiting for a state.
setInterval(() => { if (dayTurned()) render(); }, 60000);
