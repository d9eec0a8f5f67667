// The trash the server keeps: a todo deleted here or elsewhere can be put
// back exactly as it was (the "Undo" of a deletion, the "Recently deleted"
// view at /deleted, and the todo open at /todos/ID that someone deleted).
// Against a server that keeps no deleted todos, the page's own copy of a
// todo it deleted is stored again under its identifier instead.

import * as api from '/api.js';
import { formatInstant } from '/dates.js';
import { el, h, itemOf, quoted } from '/dom.js';
import { announce, clearNotice, reason, showError, showNotice } from '/notice.js';
import { render } from '/render.js';
import { findTodo, state } from '/state.js';
import { writing } from '/sync.js';
import { titleMissing } from '/views.js';

/** Puts `todo` into the page's list where its sort order places it. */
export function placeTodo(todo) {
  if (findTodo(todo.id)) return;
  // The server orders by sort order; among equals the newest comes first.
  const at = state.todos.findIndex((t) => t.sortOrder > todo.sortOrder ||
    (t.sortOrder === todo.sortOrder && Date.parse(t.createdAt) <= Date.parse(todo.createdAt)));
  state.todos.splice(at < 0 ? state.todos.length : at, 0, todo);
}

/**
 * Brings the deleted todo `id` back, exactly as it was, and shows it;
 * `copy` is the page's own copy, stored again when the server keeps no
 * trash. Resolves with the todo put back, or null (and says why).
 */
export async function restoreTodo(id, copy) {
  try {
    const outcome = await writing(() => api.restoreTodos([id]));
    const [todo] = outcome.restored;
    if (todo) {
      state.tags.delete(id);
      placeTodo(todo);
      render();
      return todo;
    }
    const title = quoted(copy?.title ?? id);
    if (outcome.taken.length > 0) {
      showNotice(`${title} could not be restored: a todo with its identifier exists again.`, 'info');
    } else if (findTodo(id)) {
      return findTodo(id); // someone else restored it first
    } else {
      showNotice(`${title} is no longer in the trash; it may have been restored or kept too long.`, 'info');
    }
    return null;
  } catch (err) {
    if (err.status !== 404 || !copy) {
      showError(`Could not restore ${quoted(copy?.title ?? id)}`, err);
      return null;
    }
  }
  return storeCopy(copy);
}

/** No trash on this server: the page's copy of a deleted todo is stored again, under its own identifier. */
async function storeCopy(copy) {
  try {
    const { completed, content, createdAt, dueAt, id, sortOrder, title } = copy;
    const { todo } = await writing(() => api.saveTodo({ id, title, completed, dueAt, content, sortOrder, createdAt }));
    placeTodo(todo);
    render();
    return todo;
  } catch (err) {
    showError(`Could not restore ${quoted(copy.title)}`, err);
    return null;
  }
}

/**
 * Brings the deleted todos `copies` (the page's copies) back in one call,
 * exactly as they were, and shows them; resolves with the todos put back,
 * and says which could not be.
 */
export async function restoreAll(copies) {
  let outcome;
  try {
    outcome = await writing(() => api.restoreTodos(copies.map((t) => t.id)));
  } catch (err) {
    if (err.status !== 404) {
      showError(`Could not restore the ${copies.length === 1 ? 'todo' : `${copies.length} todos`}`, err);
      return [];
    }
    const back = [];
    for (const copy of copies) {
      const todo = await storeCopy(copy);
      if (todo) back.push(todo);
    }
    return back;
  }
  for (const todo of outcome.restored) {
    state.tags.delete(todo.id);
    placeTodo(todo);
  }
  render();
  const lost = outcome.missing.filter((id) => !findTodo(id)).length + outcome.taken.length;
  if (lost > 0) {
    showNotice(`${lost} of them could not be restored: no longer in the trash, or a todo with the identifier exists again.`, 'info');
  }
  return outcome.restored;
}

/** Says that the open todo `todo` was deleted by someone else, offering to restore it. */
export function openTodoDeleted(todo) {
  titleMissing(todo.id, `Deleted: ${todo.title.trim() || 'Todo'} · Todos`);
  offerRestore(`${quoted(todo.title)}, open here, was deleted by someone else.`, todo.id, todo);
}

/** Says that the todo `id` named by the address is not in the list: deleted, with a restore, or unknown. */
export async function explainMissing(id) {
  let entry = null;
  try {
    entry = (await api.listTrash()).find((t) => t.id === id) ?? null;
  } catch {
    // No trash to look in: the todo is simply not there.
  }
  if (state.openId !== id || findTodo(id)) return;
  if (!entry) {
    showNotice(`There is no todo with the id ${id}.`, 'error');
    return;
  }
  titleMissing(id, `Deleted: ${entry.title.trim() || 'Todo'} · Todos`);
  offerRestore(`${quoted(entry.title)} was deleted${byWhom(entry)}.`, id, null);
}

function byWhom(entry) {
  const when = formatInstant(entry.deletedAt);
  return `${entry.deletedBy ? ` by ${entry.deletedBy}` : ''}${when ? ` ${when}` : ''}`;
}

function offerRestore(text, id, copy) {
  showNotice(text, 'info', {
    role: 'deleted-open',
    actions: [h('button', {
      type: 'button', 'data-role': 'restore-open', text: 'Restore',
      onclick: async () => {
        const todo = await restoreTodo(id, copy);
        if (!todo) return;
        clearNotice();
        render();
        itemOf(id)?.querySelector('[data-role="open"]')?.focus();
        announce(`Restored ${quoted(todo.title)}.`);
      },
    })],
  });
}

// The "Recently deleted" view.

/** Shows or hides the view; shown, it loads the trash. */
export async function showTrash(shown) {
  el.trash.hidden = !shown;
  el.listSection.hidden = shown;
  el.trashLink.setAttribute('aria-current', shown ? 'page' : 'false');
  if (!shown) return;
  el.trashStatus.textContent = 'Loading…';
  el.trashList.replaceChildren();
  let entries;
  try {
    entries = await api.listTrash();
  } catch (err) {
    el.trashStatus.textContent = err.status === 404
      ? 'This server keeps no deleted todos.'
      : `The deleted todos could not be loaded: ${reason(err)}.`;
    return;
  }
  el.trashStatus.textContent = entries.length === 0
    ? 'Nothing was deleted lately.'
    : `${entries.length} deleted ${entries.length === 1 ? 'todo' : 'todos'}, the latest first.`;
  el.trashList.replaceChildren(...entries.map((entry) => h('li', { class: 'todo', 'data-id': entry.id },
    h('div', { class: 'todo-row' },
      h('div', { class: 'todo-main' },
        h('span', { class: 'todo-title', text: entry.title.trim() || '(untitled)' }),
        h('div', { class: 'todo-meta' }, h('span', { class: 'trash-when', text: `Deleted${byWhom(entry)}` }))),
      state.readOnly ? null : h('div', { class: 'todo-actions' },
        h('button', {
          type: 'button', 'data-role': 'restore', 'aria-label': `Restore ${entry.title}`, text: 'Restore',
          onclick: async (event) => {
            event.currentTarget.disabled = true;
            const todo = await restoreTodo(entry.id, null);
            event.target.closest('li')?.remove();
            if (todo) announce(`Restored ${quoted(todo.title)}.`);
          },
        }))))));
}
