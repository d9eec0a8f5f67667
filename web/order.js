// Reordering. A move is kept as "after this todo, before that one", which
// can be made again on a list that changed meanwhile. The order is saved as
// one batch of the todos whose position changed, each with its position
// counted from 1 as its sort order, on condition that the stored list is the
// one the page holds; when someone else changed it, the page takes the fresh
// list and makes the same moves on it, so a move never brings back a deleted
// todo or an old version of an edited one. Moves made while a save is in
// flight are saved by a further batch once it ends.

import * as api from '/api.js';
import { quoted } from '/dom.js';
import { announce, showError, showNotice } from '/notice.js';
import { render } from '/render.js';
import { findTodo, state } from '/state.js';
import { takeList, writing } from '/sync.js';

let orderSave = null;
const pendingMoves = [];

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

/** The todos whose position differs from their sort order, carrying their position. */
function changedPositions() {
  return state.todos
    .filter((t) => !state.gone.has(t.id))
    .map((t, i) => ({ ...t, sortOrder: i + 1 }))
    .filter((t) => t.sortOrder !== findTodo(t.id).sortOrder);
}

async function saveMoves(moves) {
  for (let attempt = 1; ; attempt += 1) {
    const batch = changedPositions();
    try {
      if (batch.length > 0) await api.saveAllTodos(batch, state.listTag ?? undefined);
      for (const t of batch) findTodo(t.id).sortOrder = t.sortOrder;
      return;
    } catch (err) {
      if (!api.isConflict(err) || attempt === 3) throw err;
    }
    // Someone else changed the list: make the same moves on the fresh one.
    const { todos, etag } = await api.listTodos();
    const mine = new Map(state.todos.map((t) => [t.id, t]));
    takeList(todos, etag);
    for (const move of [...moves, ...pendingMoves]) {
      if (!makeMove(state.todos, move) && mine.has(move.id)) {
        showNotice(`${quoted(mine.get(move.id).title)} was deleted by someone else; it was not moved.`, 'info');
      }
    }
    render();
  }
}

function saveOrder() {
  if (orderSave) return;
  orderSave = writing(async () => {
    while (pendingMoves.length > 0) {
      const moves = pendingMoves.splice(0);
      try {
        await saveMoves(moves);
        // The list's new tag, for the next move.
        const { todos, etag } = await api.listTodos(state.listTag);
        if (todos) {
          takeList(todos, etag);
          for (const move of pendingMoves) makeMove(state.todos, move);
          render();
        }
      } catch (err) {
        showError('Could not save the new order', err);
        pendingMoves.length = 0;
        const { todos, etag } = await api.listTodos().catch(() => ({}));
        if (todos) takeList(todos, etag); // show the order the server kept
      }
    }
  }).finally(() => {
    orderSave = null;
    if (pendingMoves.length > 0) saveOrder(); // a move made just as the last batch ended
  });
}

export function moveTo(id, target) {
  const from = state.todos.findIndex((t) => t.id === id);
  if (from < 0 || target < 0 || target >= state.todos.length || target === from) return;
  const [todo] = state.todos.splice(from, 1);
  state.todos.splice(target, 0, todo);
  pendingMoves.push({ id, after: state.todos[target - 1]?.id ?? null, before: state.todos[target + 1]?.id ?? null });
  render();
  announce(`Moved ${quoted(todo.title)} to position ${target + 1} of ${state.todos.length}.`);
  saveOrder();
}

export function moveBy(id, delta) {
  moveTo(id, state.todos.findIndex((t) => t.id === id) + delta);
}
