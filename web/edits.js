// Changes to single todos: add, complete, edit (merged with someone else's
// change, see conflicts.js) and delete. The page keeps what the person
// types: the add form is cleared as soon as a todo is sent, so the next can
// be typed while it saves, and gets its text back when the save fails; the
// contents of open edit forms live in `state.drafts` until a save succeeds.
// A deletion and a completion can be undone from a toast for a few seconds.

import * as api from '/api.js';
import { askedFields, setConflict } from '/conflicts.js';
import { el, itemIfShown, itemOf, quoted } from '/dom.js';
import { mergeEdit } from '/merge.js';
import { announce, showError, showNotice, showUndo } from '/notice.js';
import { render, titleProblem } from '/render.js';
import { routeId } from '/routes.js';
import { findTodo, forgetTodo, replaceTodo, sameEdit, state } from '/state.js';
import { current, writing } from '/sync.js';
import { placeTodo, restoreTodo } from '/trash.js';

/** How long a todo just added stands out in the list. */
const newFor = 2000;

/**
 * Shows the todo just added: its place is the shared list's order (where
 * everyone else sees it too), so the list scrolls it into view and it
 * stands out for a moment, while focus stays in the form for the next.
 */
function showAdded(id) {
  const li = itemOf(id);
  if (!li) return; // not in the view the list shows
  li.scrollIntoView({ block: 'nearest' });
  li.classList.add('is-new');
  setTimeout(() => li.classList.remove('is-new'), newFor);
}

export async function addTodo(event) {
  event.preventDefault();
  const fields = {
    title: el.addTitle.value,
    dueAt: el.addDue.value || null,
    content: el.addNotes.value,
  };
  const problem = titleProblem(fields.title);
  if (problem) {
    showNotice(problem, 'error');
    el.addTitle.focus();
    return;
  }
  // Sent: the form is the next todo's, at once.
  el.addForm.reset();
  el.addTitle.focus();
  try {
    const { todo: saved, etag } = await writing(() => api.createTodo(fields));
    if (etag) state.tags.set(saved.id, etag);
    placeTodo(saved);
    state.loaded = true;
    render();
    showAdded(saved.id);
    announce(`Added ${quoted(saved.title)}.`);
  } catch (err) {
    // What was typed comes back, unless the next todo is being typed.
    const untouched = !el.addTitle.value && !el.addDue.value && !el.addNotes.value;
    if (untouched) {
      el.addTitle.value = fields.title;
      el.addDue.value = fields.dueAt ?? '';
      el.addNotes.value = fields.content;
    }
    showError(untouched ? 'Could not add the todo' : `Could not add ${quoted(fields.title)}`, err);
  }
}

/** Says that someone else deleted `todo` and takes it off the page. */
function deletedElsewhere(todo, what) {
  forgetTodo(todo.id);
  render();
  showNotice(`${quoted(todo.title)} was deleted by someone else${what ? `; ${what}` : ''}.`, 'info');
}

export async function setDone(id, completed, undoable = true) {
  const todo = findTodo(id);
  if (!todo) return;
  state.busy.add(id);
  replaceTodo({ ...todo, completed }); // shown at once; put back if the save fails
  render();
  let done = false;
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
    done = true;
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
  if (done && undoable) {
    showUndo(`Marked ${quoted(todo.title)} ${completed ? 'done' : 'not done'}.`, () => setDone(id, !completed, false));
  }
}

/** Opens the editor of `id`: with `inline`, its title alone in place of the row's title; else every field. */
export function startEdit(id, inline = false) {
  const todo = findTodo(id);
  if (!todo || state.readOnly) return;
  const open = state.drafts.get(id);
  if (open) {
    if (!inline) open.inline = false; // the whole editor, with what was typed
  } else {
    state.drafts.set(id, {
      title: todo.title, dueAt: todo.dueAt ?? '', content: todo.content ?? '', base: todo, version: 0, inline,
    });
  }
  state.menuId = null;
  render();
  const input = itemOf(id)?.querySelector('[data-role="edit-title"]');
  input?.focus();
  if (inline) input?.setSelectionRange(input.value.length, input.value.length);
}

/** Focuses the title of `id`, or the list when it has none. */
export function focusTitle(id) {
  (itemOf(id)?.querySelector('[data-role="open"]') ?? el.list).focus();
}

export function cancelEdit(id) {
  state.drafts.delete(id);
  if (state.gone.has(id)) forgetTodo(id);
  render();
  if (findTodo(id)) focusTitle(id);
}

/**
 * The person's answer to a conflict: for a change, keep their values or take
 * the other person's in the fields both changed (the rest stays merged); for
 * a delete, restore the todo with their changes or let it go.
 */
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
    draft.recreate = true; // the next save restores it first
  } else {
    const { merged, asked } = mergeEdit(draft.base, draft, draft.theirs);
    for (const name of asked) if (!keepMine) merged[name] = draft.theirs[name] ?? '';
    Object.assign(draft, { title: merged.title, dueAt: merged.dueAt ?? '', content: merged.content ?? '' });
    draft.base = draft.theirs;
    replaceTodo(draft.theirs);
  }
  setConflict(draft, null);
  draft.version += 1; // a new editor, with the values now in the draft
  render();
  itemOf(id)?.querySelector('[data-role="edit-title"]')?.focus();
}

/**
 * Saves `edit` over the stored todo `id`, merged field by field with any
 * change made since `base`: conditional on the tag of what it merged with,
 * and merged again when that changed meanwhile. Rejects with status 412 and
 * `theirs` and `asked` when a field both changed needs the person's word,
 * with 404 when the todo is gone.
 */
async function saveMerged(id, base, edit) {
  for (let attempt = 1; ; attempt += 1) {
    const { todo: stored, etag } = attempt === 1 ? await current(id) : await api.getTodo(id);
    let fields = edit;
    if (!sameEdit(stored, base)) {
      const { merged, asked } = mergeEdit(base, edit, stored);
      if (asked.length > 0) throw Object.assign(new api.ApiError('changed', 412), { theirs: stored, asked });
      fields = { ...merged, dueAt: merged.dueAt || null };
    }
    try {
      return await api.saveTodo({ ...stored, ...fields }, etag ?? undefined);
    } catch (err) {
      if (!api.isConflict(err) || attempt === 3) throw err;
    }
  }
}

export async function saveEdit(id) {
  const todo = findTodo(id);
  const draft = state.drafts.get(id);
  if (!todo || !draft || state.busy.has(id)) return;
  if (draft.conflict) {
    itemOf(id)?.querySelector('[data-role="keep-mine"]')?.focus();
    return;
  }
  if (draft.inline && !draft.recreate && draft.title === draft.base.title) {
    cancelEdit(id); // nothing changed: nothing to send
    return;
  }
  // Refused here rather than cut: the server stores no more of a title.
  const problem = titleProblem(draft.title);
  if (problem) {
    draft.error = problem;
    draft.version += 1;
    render();
    showNotice(problem, 'error');
    itemOf(id)?.querySelector('[data-role="edit-title"]')?.focus();
    return;
  }
  state.busy.add(id);
  render();
  const edit = { title: draft.title, dueAt: draft.dueAt || null, content: draft.content };
  try {
    if (draft.recreate) {
      // Deleted by someone else, and the person kept theirs: back from the
      // trash first (or stored again), then saved over what came back.
      const back = await restoreTodo(id, draft.base);
      if (!back) throw new api.ApiError('it could not be restored', 404);
      draft.base = back;
      draft.recreate = false;
      state.gone.delete(id);
    }
    const saved = await writing(() => saveMerged(id, draft.base, edit));
    if (saved.etag) state.tags.set(id, saved.etag);
    state.gone.delete(id);
    replaceTodo(saved.todo);
    const active = document.activeElement;
    const inEditor = active === document.body || Boolean(itemIfShown(id)?.contains(active));
    state.drafts.delete(id);
    state.busy.delete(id);
    render();
    if (inEditor) focusTitle(id); // focus that moved on when the editor was left stays where it went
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
        setConflict(draft, 'changed', theirs, err.asked ?? askedFields(draft, theirs));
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
  if (!todo || state.busy.has(id)) return;
  state.busy.add(id);
  render();
  let deleted = false;
  try {
    await writing(() => api.deleteTodo(id));
    deleted = true;
  } catch (err) {
    state.busy.delete(id);
    // Deleted by someone else first: gone all the same, nothing went wrong.
    if (err.status !== 404) {
      render();
      showError(`Could not delete ${quoted(todo.title)}`, err);
      return;
    }
  }
  state.busy.delete(id);
  const index = forgetTodo(id);
  if (state.openId === id) history.replaceState(null, '', '/');
  state.openId = routeId();
  document.title = 'Todos';
  render();
  const next = state.todos[Math.min(index, state.todos.length - 1)];
  if (next) focusTitle(next.id);
  else el.addTitle.focus();
  if (!deleted) {
    showNotice(`${quoted(todo.title)} was already deleted by someone else.`, 'info');
    return;
  }
  showUndo(`Deleted ${quoted(todo.title)}.`, async () => {
    const back = await restoreTodo(id, todo);
    if (!back) return;
    itemOf(id)?.querySelector('[data-role="open"]')?.focus();
    announce(`Restored ${quoted(back.title)}.`);
  });
}
