// Messages, as toasts in one stack fixed at the foot of the window (a
// corner on a wide screen), outside the page's flow, so that the list never
// moves when one comes or goes. Errors are read out at once (an assertive
// region) and stay until dismissed or replaced; confirmations are read out
// when the reader is done speaking (a polite region) and go by themselves.

import { el, h } from '/dom.js';

const alerts = document.getElementById('notice-alert');
const statuses = document.getElementById('notice-status');
let noticeTimer = 0;

const dismiss = (onclick) => h('button', {
  type: 'button', class: 'button-quiet notice-close', 'aria-label': 'Dismiss message', text: '×', onclick,
});

/**
 * Shows `text` as the page's one message of `kind` ('error' or 'info'),
 * with further buttons `actions` beside it; `role` names it for callers
 * that look for it. An info message goes after six seconds unless it
 * offers actions.
 */
export function showNotice(text, kind, { actions = [], role = null } = {}) {
  clearNotice();
  const region = kind === 'error' ? alerts : statuses;
  region.replaceChildren(
    h('div', { class: `notice notice-${kind}`, 'data-role': role },
      h('p', { class: 'notice-text', text }),
      ...actions,
      dismiss(clearNotice)));
  if (kind === 'info' && actions.length === 0) noticeTimer = setTimeout(clearNotice, 6000);
}

export function clearNotice() {
  clearTimeout(noticeTimer);
  alerts.replaceChildren();
  statuses.replaceChildren();
}

/**
 * Why a call failed, in plain words: the server's own for a request it
 * refused (4xx), and what became of the request otherwise.
 */
export function reason(err) {
  const status = err?.status ?? 0;
  if (status === 0) return err?.message || 'the server cannot be reached';
  if (status === 408 || status === 504) return 'the server took too long to answer';
  if (status === 503) return 'the server is too busy to answer just now';
  if (status >= 500) return 'the server ran into a problem of its own and could not finish';
  return err.message;
}

/** Whether trying the same again later may succeed: the server was not reached or failed itself. */
export const passing = (err) => (err?.status ?? 0) === 0 || err.status === 408 || err.status >= 500;

/**
 * Says what failed and why, and, for a failure that may pass, what comes
 * next (`next`, or that the person may try again); a refusal for want of a
 * valid token is said by the sign-in form instead.
 */
export function showError(what, err, next = 'Try again once it answers.') {
  if (err.status === 401) return;
  const why = reason(err);
  showNotice(`${what}: ${why}.${passing(err) && next ? ` ${next}` : ''}`, 'error');
}

/** Says `text` politely, as a confirmation that goes by itself. */
export const announce = (text) => showNotice(text, 'info');

// Toasts: confirmations that offer to undo, in a polite region of their own
// in the same stack, each for `undoFor` milliseconds (longer while the
// pointer or focus is on it).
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
