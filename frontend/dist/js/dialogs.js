// The toast, the dialog and the focus kept inside it.
import { $, el, focusKey, restoreFocus } from './dom.js';
import { page } from './state.js';

export function toast(text, bad = false) {
  const t = $('toast');
  clearTimeout(page.toastTimer);
  t.classList.toggle('bad', !!bad);
  t.setAttribute('aria-live', bad ? 'assertive' : 'polite');
  t.textContent = text || '';
  t.title = text || '';
  t.hidden = false;
  page.toastTimer = setTimeout(() => { t.hidden = true; }, bad ? 7000 : 3500);
}

// Shows the dialog with a title, body elements and buttons
// ({ label, value, cls }); resolves with the value of the button chosen.
// Escape counts as the first button, which is always the harmless one.
export function modal(title, body, buttons) {
  const box = $('modal');
  const before = focusKey(document.activeElement);
  if (page.modalEscape) page.modalEscape();
  $('modal-title').textContent = title;
  $('modal-body').replaceChildren(...body.filter(Boolean));
  return new Promise((resolve) => {
    const finish = (value) => {
      page.modalEscape = null;
      box.hidden = true;
      $('modal-buttons').replaceChildren();
      $('modal-body').replaceChildren();
      restoreFocus(before, true);
      resolve(value);
    };
    const nodes = buttons.map((b) => el('button', {
      cls: 'btn' + (b.cls ? ' ' + b.cls : ''),
      text: b.label,
      attrs: { type: 'button' },
      on: { click: () => finish(b.value) },
    }));
    $('modal-buttons').replaceChildren(...nodes);
    page.modalEscape = () => finish(buttons[0].value);
    box.hidden = false;
    // A long body opens at its top; the buttons below it stay in view.
    nodes[0].focus({ preventScroll: true });
    $('modal-body').scrollTop = 0;
  });
}

// Keeps Tab inside the open dialog.
export function trapFocus(e) {
  const box = document.querySelector('.modal-box');
  const items = [...box.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
    .filter((n) => !n.disabled);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const inside = box.contains(document.activeElement);
  if (e.shiftKey && (document.activeElement === first || !inside)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (document.activeElement === last || !inside)) {
    e.preventDefault();
    first.focus();
  }
}
