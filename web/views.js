// The bar above the list: All / Active / Completed with their counts, the
// search over titles and notes, and "Clear completed" (undone from its
// toast); the message of a filter or search that shows nothing; the open
// todos' count in the tab's title. The filter and the search live in the
// address (filter.js), so that a link, a reload, back and forward show the
// same view.

import * as api from '/api.js';
import { el, quoted } from '/dom.js';
import { counts, filters, matches, onRender, readView, viewSearch } from '/filter.js';
import { announce, showError, showUndo } from '/notice.js';
import { render } from '/render.js';
import { findTodo, forgetTodo, state } from '/state.js';
import { writing } from '/sync.js';
import { restoreAll } from '/trash.js';

const bar = document.getElementById('view-bar');
const links = new Map(filters.map((f) => [f, bar.querySelector(`[data-filter="${f}"]`)]));
const search = document.getElementById('search');
const clear = document.getElementById('clear-completed');
const nothing = document.getElementById('view-empty');
const trashPath = '/deleted';

// The tab's title for a todo open at /todos/ID that is not in the list (set by trash.js).
let missingTitle = null;

/** Names the tab `text` while the todo `id`, named by the address, is not in the list. */
export function titleMissing(id, text) {
  missingTitle = { id, text };
  update();
}

function baseTitle() {
  if (location.pathname === trashPath) return 'Recently deleted · Todos';
  if (state.openId === null) return 'Todos';
  const todo = findTodo(state.openId);
  if (todo) return `${todo.title.trim() || 'Todo'} · Todos`;
  return missingTitle?.id === state.openId ? missingTitle.text : 'Todos';
}

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

function emptyText() {
  const among = state.filter === 'all' ? '' : ` among the ${state.filter} ones`;
  if (state.query !== '') return `No todos match ${quoted(state.query)}${among}.`;
  return state.filter === 'completed' ? 'No completed todos.' : 'No active todos: everything is done.';
}

/** Brings the bar, the empty message, the title and the address in line with the state. */
function update() {
  const n = counts();
  const inTrash = location.pathname === trashPath;
  bar.hidden = inTrash || !state.loaded;
  for (const [f, link] of links) {
    link.querySelector('.view-count').textContent = state.loaded ? String(n[f]) : '';
    if (f === state.filter) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
    link.href = location.pathname + viewSearch(location.search, f, state.query);
  }
  clear.hidden = state.readOnly || n.completed === 0;
  const none = state.loaded && !inTrash && n.all > 0 && !state.todos.some(matches);
  nothing.hidden = !none;
  const text = none ? emptyText() : '';
  if (nothing.textContent !== text) nothing.textContent = text;
  const base = baseTitle();
  const title = state.loaded && !state.locked && n.active > 0 ? `(${n.active}) ${base}` : base;
  if (document.title !== title) document.title = title;
  // Whoever changed the address kept the view in the state: the address says it again.
  const wanted = viewSearch(location.search, state.filter, state.query);
  if (wanted !== location.search) history.replaceState(history.state, '', location.pathname + wanted + location.hash);
}

let pending = false;
function soon() {
  if (pending) return;
  pending = true;
  queueMicrotask(() => {
    pending = false;
    update();
  });
}

/** Takes the filter and search the address names (on load, back and forward). */
export function takeView() {
  const view = readView(location.search);
  state.filter = view.filter;
  state.query = view.query;
  if (document.activeElement !== search && search.value.trim() !== view.query) search.value = view.query;
  soon();
}

function setView(filter, query, push) {
  state.filter = filter;
  state.query = query;
  const path = location.pathname + viewSearch(location.search, filter, query) + location.hash;
  if (push) history.pushState(null, '', path);
  else history.replaceState(history.state, '', path);
  render();
  soon();
}

function onFilterClick(event) {
  const link = event.target.closest('[data-filter]');
  if (!link || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  event.preventDefault();
  if (link.dataset.filter !== state.filter) setView(link.dataset.filter, state.query, true);
}

// Typing searches once the keys pause; the address follows without a history entry per key.
let searchTimer = 0;
function onSearchInput() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => setView(state.filter, search.value.trim(), false), 150);
}

// Deletions of "Clear completed" in flight at once.
const clearing = 4;

/** Deletes every completed todo; one toast undoes it, putting them all back through the trash. */
async function clearCompleted() {
  // One being saved or edited is left alone.
  const done = state.todos.filter((t) => t.completed && !state.busy.has(t.id) && !state.drafts.has(t.id));
  if (done.length === 0) return;
  clear.disabled = true;
  for (const todo of done) state.busy.add(todo.id);
  render();
  const deleted = [];
  let failure = null;
  let next = 0;
  const worker = async () => {
    while (next < done.length) {
      const todo = done[next++];
      try {
        await writing(() => api.deleteTodo(todo.id));
        deleted.push(todo);
      } catch (err) {
        // Deleted by someone else first: gone all the same, and not theirs to undo here.
        if (err.status === 404) forgetTodo(todo.id);
        else failure = err;
      } finally {
        state.busy.delete(todo.id);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(clearing, done.length) }, worker));
  for (const todo of deleted) forgetTodo(todo.id);
  if (state.openId !== null && !findTodo(state.openId)) {
    history.replaceState(null, '', `/${location.search}`);
    state.openId = null;
  }
  clear.disabled = false;
  render();
  soon();
  if (failure) showError(`Could not delete ${plural(done.length - deleted.length, 'completed todo')}`, failure);
  if (deleted.length === 0) return;
  showUndo(`Cleared ${plural(deleted.length, 'completed todo')}.`, async () => {
    const back = await restoreAll(deleted);
    if (back.length > 0) announce(`Restored ${plural(back.length, 'todo')}.`);
  });
}

/** Sets the bar up; from then on it follows every render of the list. */
export function start() {
  onRender(soon);
  // A render of an empty list asks nothing of filter.js: its items going are seen here.
  new MutationObserver(soon).observe(el.list, { childList: true });
  bar.addEventListener('click', onFilterClick);
  search.addEventListener('input', onSearchInput);
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && search.value !== '') {
      search.value = '';
      onSearchInput();
    }
  });
  clear.addEventListener('click', clearCompleted);
  takeView();
}
