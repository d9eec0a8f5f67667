// Reordering. A move changes the moved todo alone: its sort order becomes a
// value between its new neighbours' (positions.js), saved with the todo's
// own tag as the condition, so that two people moving different todos both
// succeed and editors open elsewhere meet no conflict. Only where the
// neighbours leave no room is the smallest run around it renumbered, as one
// batch on condition that the stored list is the one the page holds. A move
// is kept as "after this todo, before that one": when the todo, or the list,
// changed meanwhile, the page takes the fresh list and makes the move again
// on it, so a move never brings back a deleted todo or an old version of an
// edited one. A move that cannot be saved is put back at once. Moves are
// saved one after another, in the order they were made.

import * as api from '/api.js';
import { quoted } from '/dom.js';
import { shown } from '/filter.js';
import { announce, showError, showNotice } from '/notice.js';
import { planMove } from '/positions.js';
import { render } from '/render.js';
import { findTodo, replaceTodo, state } from '/state.js';
import { current, takeList, writing } from '/sync.js';

let queue = Promise.resolve();

/** Makes `move` on `list` in place; false when its todo is no longer there. */
function makeMove(list, move) {
  const from = list.findIndex((t) => t.id === move.id);
  if (from < 0) return false;
  const [todo] = list.splice(from, 1);
  const after = move.after === null ? -1 : list.findIndex((t) => t.id === move.after);
  const before = move.before === null ? -1 : list.findIndex((t) => t.id === move.before);
  let at = from;
  if (after >= 0) at = after + 1;
  else if (before >= 0) at = before;
  else if (move.after === null) at = 0;
  else if (move.before === null) at = list.length;
  list.splice(Math.min(at, list.length), 0, todo);
  return true;
}

/** Saves the sort orders `changes` plans; rejects with the API's error. */
async function saveChanges(changes) {
  if (changes.length === 1) {
    const [{ id, sortOrder }] = changes;
    const { todo: stored, etag } = await current(id);
    const saved = await api.saveTodo({ ...stored, sortOrder }, etag ?? undefined);
    if (saved.etag) state.tags.set(id, saved.etag);
    else state.tags.delete(id);
    replaceTodo(saved.todo);
    return;
  }
  // A run renumbered: all or none, on the list as the page holds it.
  const batch = changes.map(({ id, sortOrder }) => ({ ...findTodo(id), sortOrder }));
  await api.saveAllTodos(batch, state.listTag ?? undefined);
  for (const t of batch) {
    replaceTodo(t);
    state.tags.delete(t.id);
  }
}

/** Saves `move`, already made on the page; makes it again on the fresh list when someone else got there first. */
async function saveMove(move) {
  for (let attempt = 1; ; attempt += 1) {
    const index = state.todos.findIndex((t) => t.id === move.id);
    if (index < 0) return;
    const kept = state.todos.filter((t) => !state.gone.has(t.id) || t.id === move.id);
    const changes = planMove(kept, kept.findIndex((t) => t.id === move.id));
    try {
      if (changes.length > 0) await saveChanges(changes);
      return;
    } catch (err) {
      if ((!api.isConflict(err) && err.status !== 404) || attempt === 3) throw err;
    }
    // Someone else changed the todo or the list: the same move on the fresh one.
    const { todos, etag } = await api.listTodos();
    const title = findTodo(move.id)?.title;
    takeList(todos, etag);
    if (!makeMove(state.todos, move)) {
      showNotice(`${quoted(title ?? 'The todo')} was deleted by someone else; it was not moved.`, 'info');
      render();
      return;
    }
    render();
  }
}

export function moveTo(id, target) {
  const from = state.todos.findIndex((t) => t.id === id);
  if (from < 0 || target < 0 || target >= state.todos.length || target === from) return;
  const [todo] = state.todos.splice(from, 1);
  state.todos.splice(target, 0, todo);
  const move = { id, after: state.todos[target - 1]?.id ?? null, before: state.todos[target + 1]?.id ?? null };
  render();
  announce(`Moved ${quoted(todo.title)} to position ${target + 1} of ${state.todos.length}.`);
  // Polls wait while a move waits for the one before it, so none undoes it on the page meanwhile.
  const previous = queue;
  queue = writing(async () => {
    await previous;
    try {
      await saveMove(move);
    } catch (err) {
      // Back where it was, whatever the reason: the page shows what the server keeps.
      const i = state.todos.findIndex((t) => t.id === id);
      if (i >= 0) {
        const [moved] = state.todos.splice(i, 1);
        state.todos.splice(Math.min(from, state.todos.length), 0, moved);
      }
      render();
      showError(`Could not save the new place of ${quoted(todo.title)}; it was put back`, err);
    }
  });
}

/** Moves `id` past its neighbour in the list as shown, `delta` -1 (above) or 1 (below). */
export function moveBy(id, delta) {
  const list = state.todos.filter(shown);
  const neighbour = list[list.findIndex((t) => t.id === id) + delta];
  if (neighbour) moveTo(id, state.todos.indexOf(neighbour));
}
