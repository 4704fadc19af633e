// Building and updating the document: elements, buttons, keyed reuse, focus.
import { busyAct } from './bridge.js';
import { page } from './state.js';

export const $ = (id) => document.getElementById(id);
export const noop = () => {};

// Element builder. opts: cls, text, on (event -> handler), attrs (an
// attribute whose value is false or absent is left out; true gives an empty
// attribute). Absent children are skipped; strings become text nodes.
export function el(tag, opts = {}, ...children) {
  const node = document.createElement(tag);
  if (opts.cls) node.className = opts.cls;
  if (opts.text != null) node.textContent = String(opts.text);
  if (opts.on) for (const [ev, fn] of Object.entries(opts.on)) node.addEventListener(ev, fn);
  if (opts.attrs) {
    for (const [k, v] of Object.entries(opts.attrs)) {
      if (v === false || v == null) continue;
      node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children.flat()) if (c != null && c !== false) node.append(c);
  return node;
}

export function button(label, cls, fn, opts = {}) {
  const node = el('button', {
    cls: 'btn' + (cls ? ' ' + cls : ''),
    text: label,
    attrs: {
      type: 'button',
      disabled: !fn || !!opts.disabled,
      title: opts.title,
      'data-focus': opts.focus,
      'aria-label': opts.label,
    },
  });
  if (fn) {
    node.addEventListener('click', busyAct(node, fn));
    if (page.running.has(focusKey(node))) node.setAttribute('aria-busy', 'true');
  }
  return node;
}

// Sets a text only when it changed, so that live regions announce changes
// and not every state event.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// Reuses a built element while its key stays the same.
export function keyed(prev, next, id, key, build) {
  const hit = prev.get(id);
  const entry = hit && hit.key === key ? hit : { key, el: build() };
  next.set(id, entry);
  return entry.el;
}

// Replaces a container's children only when the list of elements differs,
// so that kept elements keep their images, animations and focus.
export function setChildren(container, nodes) {
  const cur = container.children;
  if (cur.length !== nodes.length || nodes.some((n, i) => cur[i] !== n)) {
    container.replaceChildren(...nodes);
  }
}

// Focus survives rebuilt elements: built controls carry a data-focus name,
// fixed ones an id.
export function focusKey(node) {
  if (!node || node === document.body || !node.getAttribute) return null;
  const f = node.getAttribute('data-focus');
  if (f) return '[data-focus="' + CSS.escape(f) + '"]';
  return node.id ? '#' + CSS.escape(node.id) : null;
}

export function restoreFocus(key, always = false) {
  if (!key) return;
  const a = document.activeElement;
  if (!always && a && a !== document.body && a.isConnected) return;
  const target = document.querySelector(key);
  if (target && !target.disabled && !target.closest('[hidden]')) target.focus();
}
