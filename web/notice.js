// Messages: one live region; errors stay until dismissed or replaced.

import { el, h } from '/dom.js';

let noticeTimer = 0;

export function showNotice(text, kind) {
  clearTimeout(noticeTimer);
  el.notice.replaceChildren(
    h('div', { class: `notice notice-${kind}` },
      h('p', { class: 'notice-text', text }),
      h('button', {
        type: 'button', class: 'button-quiet notice-close', 'aria-label': 'Dismiss message', text: '×',
        onclick: () => el.notice.replaceChildren(),
      })));
  if (kind === 'info') noticeTimer = setTimeout(() => el.notice.replaceChildren(), 6000);
}

export function clearNotice() {
  clearTimeout(noticeTimer);
  el.notice.replaceChildren();
}

/** Says what failed and why; a refusal for want of a valid token is said by the sign-in form instead. */
export function showError(what, err) {
  if (err.status === 401) return;
  showNotice(`${what}: ${err.message}`, 'error');
}

export const announce = (text) => showNotice(text, 'info');

// Toasts: confirmations that offer to undo, in a polite region of their own
// at the foot of the window, each for `undoFor` milliseconds (longer while
// the pointer or focus is on it).
export const undoFor = 8000;

/**
 * Shows `text` with an "Undo" button that calls `onUndo` once; the toast goes
 * when it is used, dismissed or has stood for `undoFor` ms.
 */
export function showUndo(text, onUndo) {
  let timer = 0;
  const toast = h('div', { class: 'toast', role: 'group', 'aria-label': text });
  const close = () => {
    clearTimeout(timer);
    toast.remove();
  };
  const wait = () => {
    clearTimeout(timer);
    timer = setTimeout(close, undoFor);
  };
  toast.append(
    h('p', { class: 'toast-text', text }),
    h('button', {
      type: 'button', class: 'toast-undo', 'data-role': 'undo', text: 'Undo',
      onclick: () => {
        close();
        onUndo();
      },
    }),
    h('button', { type: 'button', class: 'button-quiet toast-close', 'aria-label': 'Dismiss', text: '×', onclick: close }));
  toast.addEventListener('pointerenter', () => clearTimeout(timer));
  toast.addEventListener('pointerleave', wait);
  toast.addEventListener('focusin', () => clearTimeout(timer));
  toast.addEventListener('focusout', wait);
  el.toasts.append(toast);
  // At most three at once: the oldest go first.
  while (el.toasts.children.length > 3) el.toasts.firstElementChild.remove();
  wait();
  return close;
}
