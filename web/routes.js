// Routing: "/" is the list, "/todos/ID" the list with that todo open,
// "/deleted" the todos deleted lately; on each, `?show=` and `?q=` name the
// filter and search of the list (filter.js), kept as the path changes.

import { el, itemOf, todoPath } from '/dom.js';
import { render } from '/render.js';
import { findTodo, state } from '/state.js';
import { explainMissing, showTrash } from '/trash.js';
import { takeView } from '/views.js';

export const trashPath = '/deleted';
const inTrash = () => location.pathname === trashPath;

export function routeId() {
  const m = /^\/todos\/([^/]+)\/?$/.exec(location.pathname);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

export function navigate(id, path = id === null ? '/' : todoPath(id)) {
  if (location.pathname !== path) history.pushState(null, '', path + location.search);
  applyRoute(true);
}

/** Opens the todo the address names; with `focus`, moves focus to it. */
export function applyRoute(focus) {
  state.openId = routeId();
  takeView();
  const trash = inTrash();
  if (trash !== !el.trash.hidden) showTrash(trash);
  render();
  if (!state.loaded || trash) return;
  const todo = state.openId === null ? null : findTodo(state.openId);
  if (state.openId !== null && !todo) {
    explainMissing(state.openId);
    return;
  }
  const li = todo && focus ? itemOf(todo.id) : null;
  if (li) {
    li.scrollIntoView({ block: 'nearest' });
    li.querySelector('[data-role="open"]')?.focus({ preventScroll: true });
  }
}
