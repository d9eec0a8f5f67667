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
