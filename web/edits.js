// Changes to single todos: add, complete, edit (and the answer to a conflict
// with someone else's change) and delete. The page keeps what the person
// types: the add form is never re-rendered and the contents of open edit
// forms live in `state.drafts` until a save succeeds, so a failed save leaves
// every field as it was and says why in words.

import * as api from '/api.js';
import { setConflict } from '/conflicts.js';
import { el, itemOf, quoted } from '/dom.js';
import { announce, showError, showNotice } from '/notice.js';
import { render } from '/render.js';
import { routeId } from '/routes.js';
import { findTodo, forgetTodo, replaceTodo, sameEdit, state } from '/state.js';
import { current, writing } from '/sync.js';

export async function addTodo(event) {
  event.preventDefault();
  const fields = {
    title: el.addTitle.value,
    dueAt: el.addDue.value || null,
    content: el.addNotes.value,
  };
  const submit = el.addForm.querySelector('[type="submit"]');
  submit.disabled = true;
  try {
    const { todo: saved, etag } = await writing(() => api.createTodo(fields));
    if (etag) state.tags.set(saved.id, etag);
    // The server orders by sort order; among equals the newest comes first.
    const at = state.todos.findIndex((t) => t.sortOrder >= saved.sortOrder);
    state.todos.splice(at < 0 ? state.todos.length : at, 0, saved);
    state.loaded = true;
    el.addForm.reset();
    render();
    announce(`Added ${quoted(saved.title)}.`);
  } catch (err) {
    showError('Could not add the todo', err);
  } finally {
    submit.disabled = false;
    el.addTitle.focus();
  }
}

/** Says that someone else deleted `todo` and takes it off the page. */
function deletedElsewhere(todo, what) {
  forgetTodo(todo.id);
  render();
  showNotice(`${quoted(todo.title)} was deleted by someone else${what ? `; ${what}` : ''}.`, 'info');
}

export async function setDone(id, completed) {
  const todo = findTodo(id);
  if (!todo) return;
  state.busy.add(id);
  replaceTodo({ ...todo, completed }); // shown at once; put back if the save fails
  render();
  try {
    await writing(async () => {
      // A completion is safe to make again on a todo someone else changed meanwhile.
      for (let attempt = 1; ; attempt += 1) {
        const { todo: stored, etag } = state.tags.has(id) ? { todo, etag: state.tags.get(id) } : await api.getTodo(id);
        try {
          const saved = await api.saveTodo({ ...stored, completed }, etag ?? undefined);
          if (saved.etag) state.tags.set(id, saved.etag);
          replaceTodo(saved.todo);
          return;
        } catch (err) {
          if (!api.isConflict(err) || attempt === 3) throw err;
          state.tags.delete(id);
        }
      }
    });
  } catch (err) {
    if (err.status === 404) {
      deletedElsewhere(todo, 'nothing was marked');
    } else {
      replaceTodo(todo);
      showError(`Could not mark ${quoted(todo.title)} as ${completed ? 'done' : 'not done'}`, err);
    }
  } finally {
    state.busy.delete(id);
    render();
  }
}

export function startEdit(id) {
  const todo = findTodo(id);
  if (!todo) return;
  state.drafts.set(id, { title: todo.title, dueAt: todo.dueAt ?? '', content: todo.content ?? '', base: todo, version: 0 });
  render();
  itemOf(id)?.querySelector('[data-role="edit-title"]')?.focus();
}

export function cancelEdit(id) {
  state.drafts.delete(id);
  if (state.gone.has(id)) forgetTodo(id);
  render();
  itemOf(id)?.querySelector('[data-role="edit"]')?.focus();
}

/** The person's answer to a conflict: keep their draft, or take the other version. */
export function resolveConflict(id, keepMine) {
  const draft = state.drafts.get(id);
  if (!draft?.conflict) return;
  if (draft.conflict === 'deleted') {
    if (!keepMine) {
      const todo = findTodo(id);
      forgetTodo(id);
      render();
      announce(`Let ${quoted(todo.title)} go.`);
      return;
    }
    draft.recreate = true; // the next save stores it again
  } else {
    draft.base = draft.theirs;
    if (!keepMine) {
      Object.assign(draft, { title: draft.theirs.title, dueAt: draft.theirs.dueAt ?? '', content: draft.theirs.content ?? '' });
      replaceTodo(draft.theirs);
    }
  }
  setConflict(draft, null);
  draft.version += 1; // a new editor, with the values now in the draft
  render();
  itemOf(id)?.querySelector('[data-role="edit-title"]')?.focus();
}

export async function saveEdit(id) {
  const todo = findTodo(id);
  const draft = state.drafts.get(id);
  if (!todo || !draft || state.busy.has(id)) return;
  if (draft.conflict) {
    itemOf(id)?.querySelector('[data-role="keep-mine"]')?.focus();
    return;
  }
  state.busy.add(id);
  render();
  const edit = { title: draft.title, dueAt: draft.dueAt || null, content: draft.content };
  try {
    const saved = await writing(async () => {
      // Stored again as it is when someone deleted it and the person kept theirs.
      if (draft.recreate) return api.saveTodo({ ...draft.base, ...edit });
      const { todo: stored, etag } = await current(id);
      if (!sameEdit(stored, draft.base)) throw Object.assign(new api.ApiError('changed', 412), { theirs: stored });
      return api.saveTodo({ ...stored, ...edit }, etag ?? undefined);
    });
    if (saved.etag) state.tags.set(id, saved.etag);
    state.gone.delete(id);
    replaceTodo(saved.todo);
    state.drafts.delete(id);
    state.busy.delete(id);
    render();
    itemOf(id)?.querySelector('[data-role="edit"]')?.focus();
    announce(`Saved ${quoted(saved.todo.title)}.`);
  } catch (err) {
    state.busy.delete(id);
    if (api.isConflict(err) || err.status === 404) {
      // Someone else changed or deleted it since the edit began: the person decides.
      let theirs = err.theirs;
      if (!theirs && err.status !== 404) theirs = await api.getTodo(id).then((r) => r.todo, () => null);
      state.tags.delete(id);
      if (theirs) {
        replaceTodo(theirs);
        setConflict(draft, 'changed', theirs);
      } else {
        state.gone.add(id);
        setConflict(draft, 'deleted');
      }
      render();
      itemOf(id)?.querySelector('[data-role="keep-mine"]')?.focus();
      return;
    }
    draft.error = err.message;
    render();
    showError(`Could not save ${quoted(todo.title)}`, err);
    itemOf(id)?.querySelector('[data-role="edit-title"]')?.focus();
  }
}

export async function removeTodo(id) {
  const todo = findTodo(id);
  if (!todo || !window.confirm(`Delete ${quoted(todo.title)}?`)) return;
  state.busy.add(id);
  render();
  let gone = false;
  try {
    await writing(() => api.deleteTodo(id));
    gone = true;
    announce(`Deleted ${quoted(todo.title)}.`);
  } catch (err) {
    showError(`Could not delete ${quoted(todo.title)}`, err);
    gone = err.status === 404; // someone else deleted it first
  }
  state.busy.delete(id);
  if (!gone) {
    render();
    return;
  }
  const index = forgetTodo(id);
  if (state.openId === id) history.replaceState(null, '', '/');
  state.openId = routeId();
  document.title = 'Todos';
  render();
  const next = state.todos[Math.min(index, state.todos.length - 1)];
  (next ? itemOf(next.id).querySelector('[data-role="open"]') : el.addTitle)?.focus();
}
