// Routing: "/" is the list, "/todos/ID" the list with that todo open.

import { itemOf, todoPath } from '/dom.js';
import { showNotice } from '/notice.js';
import { render } from '/render.js';
import { findTodo, state } from '/state.js';

export function routeId() {
  const m = /^\/todos\/([^/]+)\/?$/.exec(location.pathname);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

export function navigate(id) {
  const path = id === null ? '/' : todoPath(id);
  if (location.pathname !== path) history.pushState(null, '', path);
  applyRoute(true);
}

/** Opens the todo the address names; with `focus`, moves focus to it. */
export function applyRoute(focus) {
  state.openId = routeId();
  render();
  if (!state.loaded) return;
  const todo = state.openId === null ? null : findTodo(state.openId);
  document.title = todo ? `${todo.title.trim() || 'Todo'} · Todos` : 'Todos';
  if (state.openId !== null && !todo) {
    showNotice(`There is no todo with the id ${state.openId}.`, 'error');
    return;
  }
  if (todo && focus) {
    const li = itemOf(todo.id);
    li.scrollIntoView({ block: 'nearest' });
    li.querySelector('[data-role="open"]')?.focus({ preventScroll: true });
  }
}
