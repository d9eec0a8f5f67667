// The todo list page: renders the shared list from the JSON API and turns a
// person's actions (add, complete, edit, delete, reorder, open) into API calls.
//
// The page keeps what the person types: the add form is never re-rendered and
// the contents of open edit forms live in `state.drafts` until a save succeeds,
// so a failed save leaves every field as it was and says why in words.

import * as api from '/api.js';
import { formatDue, formatInstant, isOverdue } from '/dates.js';

const state = {
  todos: [], // display order, as the server gave it or as the person arranged it
  loaded: false,
  openId: null, // the todo named by the route /todos/ID
  drafts: new Map(), // id -> { title, dueAt, content } of an open edit form
  busy: new Set(), // ids with a save or delete in flight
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
      h('button', { type: 'submit', class: 'button-primary', 'data-role': 'save', disabled: busy, text: busy ? 'Saving…' : 'Save' }),
      h('button', { type: 'button', 'data-role': 'cancel', text: 'Cancel' })));
}

/** Describes the focused control inside the list so a re-render can give focus back. */
function focusedControl() {
  const active = document.activeElement;
  if (!active || !el.list.contains(active)) return null;
  const li = active.closest('li[data-id]');
  return li ? { id: li.dataset.id, role: active.dataset.role, active } : null;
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
}

function render() {
  const focus = focusedControl();
  const count = state.todos.length;
  const items = state.todos.map((todo, index) => {
    const editing = state.drafts.has(todo.id);
    return h('li', {
      class: ['todo', todo.completed && 'is-done', state.openId === todo.id && 'is-open', editing && 'is-editing']
        .filter(Boolean).join(' '),
      'data-id': todo.id,
      // An open editor is labelled by its own form.
      'aria-labelledby': editing ? null : `${uidFor(todo.id)}-title`,
    }, editing ? renderEditor(todo) : renderView(todo, index, count));
  });
  el.list.replaceChildren(...items);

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
  try {
    state.todos = await api.listTodos();
    state.loaded = true;
    for (const id of state.drafts.keys()) if (!findTodo(id)) state.drafts.delete(id);
  } catch (err) {
    showError('Could not load the list', err);
    if (!state.loaded) el.loading.textContent = 'The list could not be loaded. Press Refresh to try again.';
    return;
  }
  applyRoute(focus);
}

// ---------------------------------------------------------------------------
// Actions

function replaceTodo(saved) {
  const i = state.todos.findIndex((t) => t.id === saved.id);
  if (i >= 0) state.todos[i] = saved;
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
    const saved = await api.createTodo(fields);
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

async function setDone(id, completed) {
  const todo = findTodo(id);
  if (!todo) return;
  state.busy.add(id);
  replaceTodo({ ...todo, completed }); // shown at once; put back if the save fails
  render();
  try {
    replaceTodo(await api.saveTodo({ ...todo, completed }));
  } catch (err) {
    replaceTodo(todo);
    showError(`Could not mark ${quoted(todo.title)} as ${completed ? 'done' : 'not done'}`, err);
  } finally {
    state.busy.delete(id);
    render();
  }
}

function startEdit(id) {
  const todo = findTodo(id);
  if (!todo) return;
  state.drafts.set(id, { title: todo.title, dueAt: todo.dueAt ?? '', content: todo.content ?? '' });
  render();
  itemOf(id)?.querySelector('[data-role="edit-title"]')?.focus();
}

function cancelEdit(id) {
  state.drafts.delete(id);
  render();
  itemOf(id)?.querySelector('[data-role="edit"]')?.focus();
}

async function saveEdit(id) {
  const todo = findTodo(id);
  const draft = state.drafts.get(id);
  if (!todo || !draft || state.busy.has(id)) return;
  state.busy.add(id);
  render();
  try {
    const saved = await api.saveTodo({ ...todo, title: draft.title, dueAt: draft.dueAt || null, content: draft.content });
    replaceTodo(saved);
    state.drafts.delete(id);
    state.busy.delete(id);
    render();
    itemOf(id)?.querySelector('[data-role="edit"]')?.focus();
    announce(`Saved ${quoted(saved.title)}.`);
  } catch (err) {
    state.busy.delete(id);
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
    await api.deleteTodo(id);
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
  const index = state.todos.findIndex((t) => t.id === id);
  state.todos.splice(index, 1);
  state.drafts.delete(id);
  if (state.openId === id) history.replaceState(null, '', '/');
  state.openId = routeId();
  document.title = 'Todos';
  render();
  const next = state.todos[Math.min(index, state.todos.length - 1)];
  (next ? itemOf(next.id).querySelector('[data-role="open"]') : el.addTitle)?.focus();
}

// Reordering. The order is saved as one batch in which every todo carries its
// position, counted from 1, as its sort order. Moves made while a save is in
// flight are saved by a further batch once it ends.
let orderSave = null;
let orderDirty = false;

function saveOrder() {
  orderDirty = true;
  if (orderSave) return;
  orderSave = (async () => {
    while (orderDirty) {
      orderDirty = false;
      const batch = state.todos.map((t, i) => ({ ...t, sortOrder: i + 1 }));
      try {
        await api.saveAllTodos(batch);
        const positions = new Map(batch.map((t) => [t.id, t.sortOrder]));
        for (const t of state.todos) if (positions.has(t.id)) t.sortOrder = positions.get(t.id);
      } catch (err) {
        showError('Could not save the new order', err);
        orderDirty = false;
        await reload(); // show the order the server kept
      }
    }
    orderSave = null;
  })();
}

function moveTo(id, target) {
  const from = state.todos.findIndex((t) => t.id === id);
  if (from < 0 || target < 0 || target >= state.todos.length || target === from) return;
  const [todo] = state.todos.splice(from, 1);
  state.todos.splice(target, 0, todo);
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

reload(true);
