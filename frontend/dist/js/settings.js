// The settings view.
import { bridge, call } from './bridge.js';
import { $, el, setText } from './dom.js';
import { INTERVALS, fillLimit, platformName } from './format.js';
import { renderFree } from './sizes.js';
import { page } from './state.js';

export const FORM_INPUTS = ['set-mode-auto', 'set-mode-ask', 'set-window', 'set-from', 'set-to',
  'set-limit', 'set-pause', 'set-beta', 'set-share', 'set-interval', 'set-notify'];

function fillHours() {
  for (const id of ['set-from', 'set-to']) {
    const sel = $(id);
    if (sel.options.length) continue;
    for (let h = 0; h < 24; h++) {
      sel.append(el('option', { text: String(h).padStart(2, '0') + ':00', attrs: { value: h } }));
    }
  }
}

function fillInterval(minutes) {
  const sel = $('set-interval');
  for (const o of [...sel.options]) {
    const v = Number(o.value);
    if (!INTERVALS.includes(v) && v !== minutes) o.remove();
  }
  if (![...sel.options].some((o) => Number(o.value) === minutes)) {
    const option = el('option', { text: 'alle ' + minutes + ' Minuten', attrs: { value: minutes } });
    const after = [...sel.options].find((o) => Number(o.value) > minutes);
    sel.insertBefore(option, after || null);
  }
  sel.value = String(minutes);
}

export function renderSettings() {
  setText($('about'), 'Velkran-App ' + (page.S.app_version || '') + ' · ' + platformName(page.S.platform));
  if (page.settingsDirty) {
    renderFree();
    return;
  }
  const st = page.S.settings || {};
  $('set-dir').value = st.library_dir || '';
  renderFree();
  const auto = st.update_mode === 'auto';
  $('set-mode-auto').checked = auto;
  $('set-mode-ask').checked = !auto;
  $('set-window').checked = !!st.window_on;
  fillHours();
  $('set-from').value = String(st.window_from);
  $('set-to').value = String(st.window_to);
  fillLimit($('set-limit'), st.limit_kbps || 0);
  $('set-pause').checked = !!st.pause_while_playing;
  $('set-beta').checked = !!st.beta;
  $('set-share').checked = !!st.share_login;
  fillInterval(Number(st.check_minutes) || 30);
  $('set-notify').checked = page.notify;
  windowEnabled();
}

// The notices' switch lives in the program beside the settings; the page asks
// for it once. Without an answer it shows the default, on.
export async function loadNotify() {
  try {
    page.notify = (await bridge().call('Notifications')) !== false;
  } catch (e) {
    page.notify = true;
  }
}

function windowEnabled() {
  const auto = $('set-mode-auto').checked;
  $('set-window').disabled = !auto;
  const hours = auto && $('set-window').checked;
  $('set-from').disabled = !hours;
  $('set-to').disabled = !hours;
}

export function markDirty() {
  page.settingsDirty = true;
  $('set-saved').hidden = true;
  windowEnabled();
}

function wholeNumber(id, fallback) {
  const v = parseInt($(id).value, 10);
  return Number.isFinite(v) ? v : fallback;
}

export async function saveSettings() {
  const mode = $('set-mode-auto').checked ? 'auto' : 'ask';
  const settings = {
    library_dir: $('set-dir').value,
    update_mode: mode,
    auto_update: mode === 'auto',
    beta: $('set-beta').checked,
    check_minutes: wholeNumber('set-interval', 30),
    share_login: $('set-share').checked,
    limit_kbps: wholeNumber('set-limit', 0),
    pause_while_playing: $('set-pause').checked,
    window_on: $('set-window').checked,
    window_from: wholeNumber('set-from', 0),
    window_to: wholeNumber('set-to', 0),
  };
  await call('SaveSettings', settings);
  const notify = $('set-notify').checked;
  if (notify !== page.notify) {
    await call('SetNotifications', notify);
    page.notify = notify;
  }
  page.settingsDirty = false;
  $('set-saved').hidden = false;
}

export async function chooseDir() {
  const dir = await call('ChooseLibraryDir');
  if (dir) {
    $('set-dir').value = dir;
    markDirty();
    renderFree();
  }
}
