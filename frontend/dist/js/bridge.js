// The page's side of the bridge: calls of the program's operations.
import { toast } from './dialogs.js';
import { focusKey, noop } from './dom.js';
import { page } from './state.js';

export function bridge() {
  const v = window.velkran;
  return v && typeof v.call === 'function' && typeof v.on === 'function' ? v : null;
}

export function errorText(e) {
  if (typeof e === 'string') return e || 'Fehler';
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return 'Fehler';
}

// Calls an operation; a failure is shown in the toast and passed on, so that
// the caller's later steps do not run.
export async function call(name, ...args) {
  try {
    return await bridge().call(name, ...args);
  } catch (e) {
    toast(errorText(e), true);
    throw e;
  }
}

// Runs an action from a click; its failure has already been reported.
export const act = (fn) => () => { Promise.resolve().then(fn).catch(noop); };

// Like act, for a button: while the action's promise has not settled the
// button is busy and further clicks on it are ignored. Buttons are known by
// their data-focus name (or id), so that one rebuilt meanwhile stays busy.
export function busyAct(node, fn) {
  return () => {
    const key = focusKey(node) || node;
    if (page.running.has(key)) return;
    page.running.add(key);
    markBusy(key, node);
    Promise.resolve().then(fn).catch(noop).finally(() => {
      page.running.delete(key);
      markBusy(key, node);
    });
  };
}

function markBusy(key, node) {
  const nodes = typeof key === 'string' ? document.querySelectorAll(key) : [node];
  for (const n of nodes) {
    if (page.running.has(key)) n.setAttribute('aria-busy', 'true');
    else n.removeAttribute('aria-busy');
  }
}
