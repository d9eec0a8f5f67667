// The todo list page: renders the shared list from the JSON API and turns a
// person's actions (add, complete, edit, delete, reorder, open) into API calls.
//
// The page keeps what the person types: the add form is never re-rendered and
// the contents of open edit forms live in `state.drafts` until a save succeeds,
// so a failed save leaves every field as it was and says why in words.
//
// The list is shared. While the page is visible it asks every two seconds
// whether the list changed (a conditional GET with the list's tag) and takes
// the changes in place: open editors, focus, scroll position and a drag in
// progress stay as they are. Every save is conditional on the tags the page
// holds, so it never overwrites what it did not see: a refused completion or
// move is made again on the fresh list; an edit whose todo someone else
// changed or deleted meanwhile asks the person to keep theirs or take the
// other one.

import * as api from '/api.js';
import { formatDue, formatInstant, isOverdue } from '/dates.js';

const state = {
  todos: [], // display order, as the server gave it or as the person arranged it
  loaded: false,
  listTag: null, // the server's tag of the list the page last loaded
  tags: new Map(), // id -> the server's tag of the todo as the page holds it
  openId: null, // the todo named by the route /todos/ID
  // id -> { title, dueAt, content, base, conflict, theirs, recreate, error } of an open edit form:
  // `base` is the todo the edit applies to; `conflict` is 'changed' (their version in `theirs`)
  // or 'deleted' when someone else changed or deleted it meanwhile.
  drafts: new Map(),
  gone: new Set(), // ids deleted by someone else, kept on the page while their editor is open
  busy: new Set(), // ids with a save or delete in flight
  writing: 0, // saves, deletes and moves in flight
  writes: 0, // saves, deletes and moves ended so far
};

const el = {
  list: document.getElementById('todo-list'),
  empty: document.getElementById('list-empty'),
  loading: document.getElementById('list-loading'),
  summary: document.getElementById('list-summary'),
  notice: document.getElementById('notice'),
  addForm: document.getElementById('add-form'),
  addTitle: document.getElementById('add-title'),
  addDue: document.getElementById('add-due'),
  addNotes: document.getElementById('add-notes'),
  refresh: document.getElementById('refresh'),
  home: document.getElementById('home-link'),
  sync: document.getElementById('sync-status'),
};

// ---------------------------------------------------------------------------
// Small helpers

/** Creates an element; attributes named on* become listeners, false/null ones are left out. */
function h(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name === 'value') node.value = value;
    else if (name in node && typeof value !== 'string') node[name] = value;
    else node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined && child !== false) node.append(child);
  }
  return node;
}

const quoted = (title) => `“${title.trim() || '(untitled)'}”`;
const findTodo = (id) => state.todos.find((t) => t.id === id);
const todoPath = (id) => `/todos/${encodeURIComponent(id)}`;

// Stable element ids per todo id, for aria-controls and labels.
const uids = new Map();
function uidFor(id) {
  if (!uids.has(id)) uids.set(id, `t${uids.size + 1}`);
  return uids.get(id);
}

function itemOf(id) {
  for (const li of el.list.children) if (li.dataset.id === id) return li;
  return null;
}

// ---------------------------------------------------------------------------
// Messages: one live region; errors stay until dismissed or replaced.

let noticeTimer = 0;

function showNotice(text, kind) {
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

const showError = (what, err) => showNotice(`${what}: ${err.message}`, 'error');
const announce = (text) => showNotice(text, 'info');

// ---------------------------------------------------------------------------
// Routing: "/" is the list, "/todos/ID" the list with that todo open.

function routeId() {
  const m = /^\/todos\/([^/]+)\/?$/.exec(location.pathname);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

function navigate(id) {
  const path = id === null ? '/' : todoPath(id);
  if (location.pathname !== path) history.pushState(null, '', path);
  applyRoute(true);
}

/** Opens the todo the address names; with `focus`, moves focus to it. */
function applyRoute(focus) {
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

// ---------------------------------------------------------------------------
// Rendering

function renderDue(todo) {
  if (!todo.dueAt) return null;
  const overdue = !todo.completed && isOverdue(todo.dueAt);
  return h('span', { class: overdue ? 'due due-overdue' : 'due' },
    overdue ? 'Overdue: ' : 'Due ',
    h('time', { datetime: todo.dueAt, text: formatDue(todo.dueAt) }));
}

function renderView(todo, index, count) {
  const uid = uidFor(todo.id);
  const open = state.openId === todo.id;
  const busy = state.busy.has(todo.id);
  const title = todo.title.trim() || '(untitled)';
  const details = open
    ? h('div', { class: 'todo-details', id: `${uid}-details` },
        todo.content
          ? h('p', { class: 'todo-notes', text: todo.content })
          : h('p', { class: 'todo-notes todo-notes-none', text: 'No notes.' }),
        h('p', { class: 'todo-times' },
          formatInstant(todo.createdAt) && `Created ${formatInstant(todo.createdAt)}`,
          formatInstant(todo.updatedAt) && ` · Changed ${formatInstant(todo.updatedAt)}`),
        h('button', { type: 'button', class: 'button-quiet', 'data-role': 'close', text: 'Close' }))
    : null;

  return [
    h('div', { class: 'todo-row' },
      h('span', { class: 'handle', 'data-role': 'handle', title: 'Drag to move', 'aria-hidden': 'true' }),
      h('input', {
        type: 'checkbox', class: 'todo-done', 'data-role': 'done', checked: todo.completed,
        'aria-busy': busy ? 'true' : null,
        id: `${uid}-done`, 'aria-label': `Done: ${title}`,
      }),
      h('div', { class: 'todo-main' },
        h('a', {
          class: 'todo-title', href: todoPath(todo.id), 'data-role': 'open', id: `${uid}-title`,
          'aria-expanded': String(open), 'aria-controls': open ? `${uid}-details` : null, text: title,
        }),
        h('div', { class: 'todo-meta' },
          renderDue(todo),
          todo.content && !open ? h('span', { class: 'has-notes', text: 'Notes' }) : null)),
      h('div', { class: 'todo-actions' },
        h('button', {
          type: 'button', class: 'button-icon', 'data-role': 'up', 'aria-label': `Move ${title} up`,
          title: 'Move up (Alt+Arrow Up)', 'aria-disabled': String(index === 0), text: '↑',
        }),
        h('button', {
          type: 'button', class: 'button-icon', 'data-role': 'down', 'aria-label': `Move ${title} down`,
          title: 'Move down (Alt+Arrow Down)', 'aria-disabled': String(index === count - 1), text: '↓',
        }),
        h('button', { type: 'button', 'data-role': 'edit', 'aria-label': `Edit ${title}`, text: 'Edit' }),
        h('button', {
          type: 'button', class: 'button-danger', 'data-role': 'delete', 'aria-label': `Delete ${title}`,
          disabled: busy, text: 'Delete',
        }))),
    details,
  ];
}

function renderEditor(todo) {
  const uid = uidFor(todo.id);
  const draft = state.drafts.get(todo.id);
  const busy = state.busy.has(todo.id);
  return h('form', { class: 'todo-form edit-form', 'data-role': 'edit-form', 'aria-label': `Edit ${quoted(todo.title)}` },
    renderConflict(draft),
    // Repeats the announced error where the person is looking; not a live region itself.
    draft.error ? h('p', { class: 'form-error', text: draft.error }) : null,
    h('div', { class: 'field field-title' },
      h('label', { for: `${uid}-edit-title`, text: 'Title' }),
      h('input', {
        id: `${uid}-edit-title`, name: 'title', type: 'text', required: true, maxlength: '255',
        value: draft.title, 'data-role': 'edit-title',
      })),
    h('div', { class: 'field field-due' },
      h('label', { for: `${uid}-edit-due`, text: 'Due date' }),
      h('input', { id: `${uid}-edit-due`, name: 'dueAt', type: 'date', value: draft.dueAt, 'data-role': 'edit-due' })),
    h('div', { class: 'field field-notes' },
      h('label', { for: `${uid}-edit-notes`, text: 'Notes' }),
      h('textarea', { id: `${uid}-edit-notes`, name: 'content', rows: '3', value: draft.content, 'data-role': 'edit-notes' })),
    h('div', { class: 'form-actions' },
      h('button', {
        type: 'submit', class: 'button-primary', 'data-role': 'save', disabled: busy || Boolean(draft.conflict),
        text: busy ? 'Saving…' : 'Save',
      }),
      h('button', { type: 'button', 'data-role': 'cancel', text: 'Cancel' })));
}

/** Tells, in the editor, that someone else changed or deleted the todo meanwhile, and offers the two ways on. */
function renderConflict(draft) {
  if (!draft.conflict) return null;
  const text = draft.conflict === 'deleted'
    ? 'Someone else deleted this todo while you were editing it. Keep yours to save it again, or take theirs to let it go.'
    : `Someone else changed this todo while you were editing it (now ${quoted(draft.theirs.title)}). Keep yours to save over theirs, or take theirs to drop your changes.`;
  return h('div', { class: 'edit-conflict', role: 'alert', 'data-role': 'conflict' },
    h('p', { class: 'edit-conflict-text', text }),
    h('div', { class: 'form-actions' },
      h('button', { type: 'button', 'data-role': 'keep-mine', text: 'Keep mine' }),
      h('button', { type: 'button', 'data-role': 'take-theirs', text: 'Take theirs' })));
}

/** Describes the focused control inside the list so a re-render can give focus, and the caret, back. */
function focusedControl() {
  const active = document.activeElement;
  if (!active || !el.list.contains(active)) return null;
  const li = active.closest('li[data-id]');
  if (!li) return null;
  const caret = typeof active.selectionStart === 'number'
    ? [active.selectionStart, active.selectionEnd, active.selectionDirection]
    : null;
  return { id: li.dataset.id, role: active.dataset.role, active, caret };
}

function restoreFocus(saved) {
  if (!saved) return;
  if (saved.active.isConnected && el.list.contains(saved.active)) {
    if (document.activeElement !== saved.active) saved.active.focus({ preventScroll: true });
    return;
  }
  const li = itemOf(saved.id);
  if (!li) return;
  const target = (saved.role && li.querySelector(`[data-role="${saved.role}"]`)) ||
    li.querySelector('[data-role="open"], [data-role="edit-title"]');
  target?.focus({ preventScroll: true });
  if (saved.caret && target && typeof target.setSelectionRange === 'function') {
    try {
      target.setSelectionRange(...saved.caret);
    } catch {
      // Date inputs have no caret.
    }
  }
}

/** What an item shows: an item whose key is unchanged is kept as it is, with its focus and caret. */
function itemKey(todo, index, count) {
  const draft = state.drafts.get(todo.id);
  const shared = [state.openId === todo.id, state.busy.has(todo.id)];
  // An editor shows its draft, not the todo: changes to the todo alone leave it alone.
  if (draft) return JSON.stringify(['edit', ...shared, draft.conflict, draft.theirs?.title, draft.error, draft.version]);
  return JSON.stringify(['view', ...shared, todo, index === 0, index === count - 1]);
}

/**
 * Brings the list on the page in line with the state, changing only the items
 * that differ and moving only those out of place, so that the page keeps
 * focus, carets, scroll position and a dragged item.
 */
function render() {
  const focus = focusedControl();
  const count = state.todos.length;
  const old = new Map([...el.list.children].map((li) => [li.dataset.id, li]));
  const items = state.todos.map((todo, index) => {
    const key = itemKey(todo, index, count);
    const kept = old.get(todo.id);
    if (kept && kept.dataset.key === key) return kept;
    const editing = state.drafts.has(todo.id);
    const li = h('li', {
      class: ['todo', todo.completed && 'is-done', state.openId === todo.id && 'is-open', editing && 'is-editing']
        .filter(Boolean).join(' '),
      'data-id': todo.id,
      // An open editor is labelled by its own form.
      'aria-labelledby': editing ? null : `${uidFor(todo.id)}-title`,
    }, editing ? renderEditor(todo) : renderView(todo, index, count));
    li.dataset.key = key;
    if (kept) kept.replaceWith(li);
    return li;
  });
  items.forEach((li, i) => {
    if (el.list.children[i] !== li) el.list.insertBefore(li, el.list.children[i] ?? null);
  });
  while (el.list.children.length > items.length) el.list.lastElementChild.remove();

  el.loading.hidden = state.loaded;
  el.empty.hidden = !state.loaded || count > 0;
  const done = state.todos.filter((t) => t.completed).length;
  el.summary.textContent = state.loaded && count > 0 ? `${count} ${count === 1 ? 'todo' : 'todos'}, ${done} done` : '';
  restoreFocus(focus);
}

// ---------------------------------------------------------------------------
// Loading

/** Fetches the list again; with `focus`, moves focus to the todo the address names. */
async function reload(focus = false) {
  const writes = state.writes;
  try {
    const { todos, etag } = await api.listTodos();
    showSyncError(null);
    if (state.writing === 0 && writes === state.writes) takeList(todos, etag);
  } catch (err) {
    showError('Could not load the list', err);
    if (!state.loaded) el.loading.textContent = 'The list could not be loaded. Press Refresh to try again.';
    return;
  }
  applyRoute(focus);
}

/** Whether two versions of a todo are the same as far as the person can tell. */
function sameTodo(a, b) {
  const second = (t) => Math.floor(Date.parse(t) / 1000);
  return a.id === b.id && a.title === b.title && a.completed === b.completed && (a.dueAt ?? null) === (b.dueAt ?? null) &&
    a.content === b.content && a.sortOrder === b.sortOrder && second(a.createdAt) === second(b.createdAt) &&
    second(a.updatedAt) === second(b.updatedAt);
}

/** Whether two versions of a todo agree in what its editor changes. */
const sameEdit = (a, b) => a.title === b.title && (a.dueAt ?? '') === (b.dueAt ?? '') && (a.content ?? '') === (b.content ?? '');

/**
 * Takes the server's list, and its tag, as the page's: todo tags stay only for
 * todos that did not change; an open editor whose todo someone else changed
 * or deleted says so, and keeps its todo on the page meanwhile.
 */
function takeList(todos, etag) {
  const before = new Map(state.todos.map((t) => [t.id, t]));
  const fresh = new Map(todos.map((t) => [t.id, t]));
  for (const [id, old] of before) {
    const now = fresh.get(id);
    if (!now || !sameTodo(old, now)) state.tags.delete(id);
  }
  const next = [...todos];
  state.gone.clear();
  state.todos.forEach((old, index) => {
    const draft = state.drafts.get(old.id);
    if (!draft || fresh.has(old.id)) return;
    state.gone.add(old.id);
    next.splice(Math.min(index, next.length), 0, old);
    if (!draft.conflict && !draft.recreate) setConflict(draft, 'deleted');
  });
  for (const [id, draft] of state.drafts) {
    const now = fresh.get(id);
    if (!now) continue;
    draft.recreate = false;
    if (sameEdit(now, draft.base) || sameEdit(now, draft)) {
      // Their change is not one the editor makes (a completion, a move), or is the same as ours.
      draft.base = now;
      if (draft.conflict === 'deleted' || (draft.conflict === 'changed' && sameEdit(now, draft))) setConflict(draft, null);
    } else if (draft.theirs === undefined || !sameTodo(draft.theirs, now)) {
      setConflict(draft, 'changed', now);
    }
  }
  state.todos = next;
  state.listTag = etag;
  state.loaded = true;
  render();
}

function setConflict(draft, conflict, theirs) {
  draft.conflict = conflict;
  draft.theirs = conflict === 'changed' ? theirs : undefined;
}

// Following the list: a conditional GET every two seconds while the page is
// visible, at once when it becomes visible or the connection comes back, and
// none while hidden. An answer that may predate a save of this page (one was
// in flight or ended meanwhile) is dropped and asked again.
const pollEvery = 2000;
let pollTimer = 0;
let polling = false;

function schedulePoll(delay = pollEvery) {
  clearTimeout(pollTimer);
  if (document.visibilityState === 'visible') pollTimer = setTimeout(poll, delay);
}

async function poll() {
  clearTimeout(pollTimer);
  if (document.visibilityState !== 'visible' || polling) return;
  if (drag || !state.loaded || state.writing > 0) {
    schedulePoll();
    return;
  }
  polling = true;
  const writes = state.writes;
  try {
    const { todos, etag } = await api.listTodos(state.listTag);
    showSyncError(null);
    const stale = state.writing > 0 || writes !== state.writes || drag;
    if (todos && !stale) takeList(todos, etag);
    if (stale) {
      polling = false;
      schedulePoll(200);
      return;
    }
  } catch (err) {
    showSyncError(err);
  }
  polling = false;
  schedulePoll();
}

/** Says once, quietly, that the list can't be followed; clears when the server answers again. */
function showSyncError(err) {
  const text = err ? `The list may be out of date: ${err.message}. Trying again…` : '';
  if (el.sync.textContent !== text) el.sync.textContent = text;
}

/** Runs a save, delete or move: polls wait for it, and ask again at once after it. */
async function writing(action) {
  state.writing += 1;
  try {
    return await action();
  } finally {
    state.writing -= 1;
    state.writes += 1;
    schedulePoll(100);
  }
}

// ---------------------------------------------------------------------------
// Actions

function replaceTodo(saved) {
  const i = state.todos.findIndex((t) => t.id === saved.id);
  if (i >= 0) state.todos[i] = saved;
}

function forgetTodo(id) {
  const index = state.todos.findIndex((t) => t.id === id);
  if (index >= 0) state.todos.splice(index, 1);
  state.drafts.delete(id);
  state.tags.delete(id);
  state.gone.delete(id);
  return index;
}

/** The stored todo and its tag: the page's copy when it holds the tag, else read from the server. */
async function current(id) {
  const todo = findTodo(id);
  if (todo && state.tags.has(id) && !state.gone.has(id)) return { todo, etag: state.tags.get(id) };
  return api.getTodo(id);
}

async function addTodo(event) {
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

async function setDone(id, completed) {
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

function startEdit(id) {
  const todo = findTodo(id);
  if (!todo) return;
  state.drafts.set(id, { title: todo.title, dueAt: todo.dueAt ?? '', content: todo.content ?? '', base: todo, version: 0 });
  render();
  itemOf(id)?.querySelector('[data-role="edit-title"]')?.focus();
}

function cancelEdit(id) {
  state.drafts.delete(id);
  if (state.gone.has(id)) forgetTodo(id);
  render();
  itemOf(id)?.querySelector('[data-role="edit"]')?.focus();
}

/** The person's answer to a conflict: keep their draft, or take the other version. */
function resolveConflict(id, keepMine) {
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

async function saveEdit(id) {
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

async function removeTodo(id) {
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

// Reordering. A move is kept as "after this todo, before that one", which
// can be made again on a list that changed meanwhile. The order is saved as
// one batch of the todos whose position changed, each with its position
// counted from 1 as its sort order, on condition that the stored list is the
// one the page holds; when someone else changed it, the page takes the fresh
// list and makes the same moves on it, so a move never brings back a deleted
// todo or an old version of an edited one. Moves made while a save is in
// flight are saved by a further batch once it ends.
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

function moveTo(id, target) {
  const from = state.todos.findIndex((t) => t.id === id);
  if (from < 0 || target < 0 || target >= state.todos.length || target === from) return;
  const [todo] = state.todos.splice(from, 1);
  state.todos.splice(target, 0, todo);
  pendingMoves.push({ id, after: state.todos[target - 1]?.id ?? null, before: state.todos[target + 1]?.id ?? null });
  render();
  announce(`Moved ${quoted(todo.title)} to position ${target + 1} of ${state.todos.length}.`);
  saveOrder();
}

function moveBy(id, delta) {
  moveTo(id, state.todos.findIndex((t) => t.id === id) + delta);
}

// Drag and drop with pointer events, so that mouse, pen and touch all work.
// While dragging, the item moves among its siblings, and the page scrolls when
// the pointer nears the top or bottom edge; the drop saves the order.
let drag = null;
const scrollEdge = 56; // px from the viewport's edge where dragging scrolls

function startDrag(event) {
  const handle = event.target.closest('[data-role="handle"]');
  if (!handle || event.button !== 0 || drag) return;
  event.preventDefault();
  const li = handle.closest('li[data-id]');
  drag = { id: li.dataset.id, li, pointerId: event.pointerId, startY: event.clientY, y: event.clientY, moved: false, frame: 0 };
  li.classList.add('is-dragging');
  el.list.classList.add('is-sorting');
  document.addEventListener('pointermove', dragMove);
  document.addEventListener('pointerup', dragEnd);
  document.addEventListener('pointercancel', dragEnd);
  drag.frame = requestAnimationFrame(autoScroll);
}

/** Puts the dragged item before the first other item whose middle lies below the pointer. */
function placeDragged() {
  const others = [...el.list.children].filter((li) => li !== drag.li);
  const before = others.find((li) => {
    const box = li.getBoundingClientRect();
    return drag.y < box.top + box.height / 2;
  });
  if (before ? drag.li.nextElementSibling !== before : el.list.lastElementChild !== drag.li) {
    el.list.insertBefore(drag.li, before ?? null);
  }
}

function dragMove(event) {
  if (!drag || event.pointerId !== drag.pointerId) return;
  event.preventDefault();
  drag.y = event.clientY;
  drag.moved ||= Math.abs(drag.y - drag.startY) > 4;
  placeDragged();
}

function autoScroll() {
  if (!drag) return;
  drag.frame = requestAnimationFrame(autoScroll);
  if (!drag.moved) return; // a press near the edge alone does not scroll
  const fromBottom = window.innerHeight - drag.y;
  let step = 0;
  if (drag.y < scrollEdge) step = -Math.ceil((scrollEdge - drag.y) / 4);
  else if (fromBottom < scrollEdge) step = Math.ceil((scrollEdge - fromBottom) / 4);
  if (step !== 0) {
    const before = window.scrollY;
    window.scrollBy(0, step);
    if (window.scrollY !== before) placeDragged();
  }
}

function dragEnd(event) {
  if (!drag || event.pointerId !== drag.pointerId) return;
  document.removeEventListener('pointermove', dragMove);
  document.removeEventListener('pointerup', dragEnd);
  document.removeEventListener('pointercancel', dragEnd);
  const { id, li, frame } = drag;
  cancelAnimationFrame(frame);
  drag = null;
  li.classList.remove('is-dragging');
  el.list.classList.remove('is-sorting');
  const target = [...el.list.children].indexOf(li);
  if (event.type === 'pointercancel' || target === state.todos.findIndex((t) => t.id === id)) {
    render(); // put the items back where the state has them
    return;
  }
  moveTo(id, target);
}

// ---------------------------------------------------------------------------
// Events

function onListClick(event) {
  const control = event.target.closest('[data-role]');
  const li = event.target.closest('li[data-id]');
  if (!control || !li) return;
  const id = li.dataset.id;
  switch (control.dataset.role) {
    case 'open':
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      navigate(state.openId === id ? null : id);
      break;
    case 'close':
      navigate(null);
      itemOf(id)?.querySelector('[data-role="open"]')?.focus();
      break;
    case 'up':
      moveBy(id, -1);
      break;
    case 'down':
      moveBy(id, 1);
      break;
    case 'edit':
      startEdit(id);
      break;
    case 'cancel':
      cancelEdit(id);
      break;
    case 'keep-mine':
      resolveConflict(id, true);
      break;
    case 'take-theirs':
      resolveConflict(id, false);
      break;
    case 'delete':
      removeTodo(id);
      break;
    default:
  }
}

function onListKeydown(event) {
  if (!event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
  const li = event.target.closest('li[data-id]');
  if (!li || event.target.closest('form')) return; // inside an editor the keys edit text
  event.preventDefault();
  moveBy(li.dataset.id, event.key === 'ArrowUp' ? -1 : 1);
}

function onListChange(event) {
  if (event.target.dataset.role !== 'done') return;
  const id = event.target.closest('li[data-id]').dataset.id;
  if (state.busy.has(id)) {
    event.target.checked = !event.target.checked; // one change at a time
    return;
  }
  setDone(id, event.target.checked);
}

function onListInput(event) {
  const li = event.target.closest('li[data-id]');
  const draft = li && state.drafts.get(li.dataset.id);
  if (draft && event.target.name in draft) draft[event.target.name] = event.target.value;
}

function onListSubmit(event) {
  event.preventDefault();
  const li = event.target.closest('li[data-id]');
  if (li) saveEdit(li.dataset.id);
}

el.list.addEventListener('click', onListClick);
el.list.addEventListener('keydown', onListKeydown);
el.list.addEventListener('change', onListChange);
el.list.addEventListener('input', onListInput);
el.list.addEventListener('submit', onListSubmit);
el.list.addEventListener('pointerdown', startDrag);
el.addForm.addEventListener('submit', addTodo);
el.refresh.addEventListener('click', () => reload(false));
el.home.addEventListener('click', (event) => {
  if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  event.preventDefault();
  navigate(null);
});
window.addEventListener('popstate', () => applyRoute(true));
document.addEventListener('visibilitychange', () => (document.visibilityState === 'visible' ? poll() : clearTimeout(pollTimer)));
window.addEventListener('online', () => poll());

reload(true).then(() => schedulePoll());
