// Rendering: the list on the page follows `state`, item by item, keyed by
// todo id. Only the todos near the viewport have items in the page (a
// window of the list, some screens tall); the space of the others above and
// below is the list's padding, from the heights the items had when last
// shown (or an estimate). A change, an addition or a deletion touches only
// its own items: items that left are removed first, and only those out of
// place are moved (the fewest moves: all but the longest run already in
// order). The todo under the top of the viewport stays where it is through
// every change, the page's own or someone else's. Whatever must reach a todo
// without an item (keyboard, deep link, a new todo) asks `itemOf`, which
// scrolls the window to it.

import { formatDue, formatInstant, isOverdue } from '/dates.js';
import { renderConflict } from '/conflicts.js';
import { el, h, quoted, rows, setReveal, todoPath, uidFor } from '/dom.js';
import { shown } from '/filter.js';
import { state } from '/state.js';

/** How far beyond the viewport, above and below, todos have items (px). */
const overscan = 1000;
/** The height of a todo's item not yet shown (px), until one has been measured. */
let estimate = 46;
const heights = new Map(); // todo id -> the height its item had when last shown, with the space below it
const measured = { sum: 0, count: 0 }; // of the heights in `heights`: the estimate is their mean

/** The most characters of a title the server stores (it counts code points). */
export const titleLimit = 255;

/** Why `title` cannot be saved as it is, or null. */
export function titleProblem(title) {
  const length = [...title].length;
  if (length > titleLimit) {
    return `A title can have at most ${titleLimit} characters; this one has ${length}. Shorten it and save again.`;
  }
  return null;
}

function renderDue(todo) {
  if (!todo.dueAt) return null;
  const overdue = !todo.completed && isOverdue(todo.dueAt);
  return h('span', { class: overdue ? 'due due-overdue' : 'due' },
    overdue ? 'Overdue: ' : 'Due ',
    h('time', { datetime: todo.dueAt, text: formatDue(todo.dueAt) }));
}

/** The actions on one todo, shown while its menu is open. */
function renderMenu(todo, title, index, count) {
  const uid = uidFor(todo.id);
  const busy = state.busy.has(todo.id);
  return h('div', { class: 'todo-menu', id: `${uid}-menu`, role: 'group', 'aria-label': `Actions for ${title}` },
    h('button', {
      type: 'button', 'data-role': 'up', 'aria-label': `Move ${title} up`,
      title: 'Alt+Arrow Up', 'aria-disabled': String(index === 0), text: 'Up',
    }),
    h('button', {
      type: 'button', 'data-role': 'down', 'aria-label': `Move ${title} down`,
      title: 'Alt+Arrow Down', 'aria-disabled': String(index === count - 1), text: 'Down',
    }),
    h('button', {
      type: 'button', 'data-role': 'details', 'aria-label': `Details of ${title}`, 'aria-pressed': String(state.openId === todo.id),
      text: 'Details',
    }),
    h('button', { type: 'button', 'data-role': 'edit', 'aria-label': `Edit ${title}`, text: 'Edit' }),
    h('button', {
      type: 'button', class: 'button-danger', 'data-role': 'delete', 'aria-label': `Delete ${title}`,
      title: 'Delete', disabled: busy, text: 'Delete',
    }));
}

function renderDetails(todo, uid) {
  return h('div', { class: 'todo-details', id: `${uid}-details` },
    todo.content
      ? h('p', { class: 'todo-notes', dir: 'auto', text: todo.content })
      : h('p', { class: 'todo-notes todo-notes-none', text: 'No notes.' }),
    h('p', { class: 'todo-times' },
      formatInstant(todo.createdAt) && `Created ${formatInstant(todo.createdAt)}`,
      formatInstant(todo.updatedAt) && ` · Changed ${formatInstant(todo.updatedAt)}`),
    h('button', { type: 'button', class: 'button-quiet', 'data-role': 'close', text: 'Close' }));
}

/** The title edited in place: Enter saves, Escape cancels, leaving it saves (app.js). */
function renderInline(todo, draft, uid) {
  const busy = state.busy.has(todo.id);
  return h('form', { class: 'todo-inline', 'data-role': 'edit-form', 'aria-label': `Edit ${quoted(todo.title)}` },
    h('input', {
      id: `${uid}-edit-title`, name: 'title', type: 'text', dir: 'auto', value: draft.title, 'data-role': 'edit-title',
      'aria-label': 'Title', readOnly: busy, 'aria-invalid': draft.error ? 'true' : null,
      'aria-describedby': draft.error ? `${uid}-edit-error` : null,
    }),
    draft.error ? h('p', { class: 'form-error', id: `${uid}-edit-error`, text: draft.error }) : null);
}

function renderView(todo, index, count) {
  const uid = uidFor(todo.id);
  const open = state.openId === todo.id;
  const title = todo.title.trim() || '(untitled)';
  const draft = state.drafts.get(todo.id);
  const menu = state.menuId === todo.id && !state.readOnly;
  const main = h('div', { class: 'todo-main' },
    draft
      ? renderInline(todo, draft, uid)
      : h('a', {
          class: 'todo-title', href: todoPath(todo.id), 'data-role': 'open', id: `${uid}-title`, dir: 'auto',
          tabindex: '-1', 'aria-expanded': String(open), 'aria-controls': open ? `${uid}-details` : null, text: title,
        }),
    todo.dueAt || (todo.content && !open)
      ? h('span', { class: 'todo-meta' },
          renderDue(todo),
          todo.content && !open ? h('span', { class: 'has-notes', title: 'Has notes', text: 'Notes' }) : null)
      : null);
  const row = state.readOnly
    ? h('div', { class: 'todo-row' },
        h('span', {
          class: 'todo-state', 'data-role': 'state', role: 'img', 'aria-label': todo.completed ? 'Done' : 'Not done',
        }),
        main)
    : h('div', { class: 'todo-row' },
        h('span', { class: 'handle', 'data-role': 'handle', title: 'Drag to move', 'aria-hidden': 'true' }),
        h('input', {
          type: 'checkbox', class: 'todo-done', 'data-role': 'done', checked: todo.completed, tabindex: '-1',
          'aria-busy': state.busy.has(todo.id) ? 'true' : null, id: `${uid}-done`, 'aria-label': `Done: ${title}`,
        }),
        main,
        h('button', {
          type: 'button', class: 'button-quiet todo-menu-button', 'data-role': 'menu', tabindex: '-1',
          'aria-label': `Actions for ${title}`, 'aria-expanded': String(menu), 'aria-controls': menu ? `${uid}-menu` : null,
          title: 'Actions', text: '⋯',
        }),
        menu ? renderMenu(todo, title, index, count) : null);
  return [row, open ? renderDetails(todo, uid) : null];
}

function renderEditor(todo) {
  const uid = uidFor(todo.id);
  const draft = state.drafts.get(todo.id);
  const busy = state.busy.has(todo.id);
  return h('form', { class: 'todo-form edit-form', 'data-role': 'edit-form', 'aria-label': `Edit ${quoted(todo.title)}` },
    renderConflict(draft),
    // Repeats the announced error where the person is looking; not a live region itself.
    draft.error ? h('p', { class: 'form-error', id: `${uid}-edit-error`, text: draft.error }) : null,
    h('div', { class: 'field field-title' },
      h('label', { for: `${uid}-edit-title`, text: 'Title' }),
      h('input', {
        id: `${uid}-edit-title`, name: 'title', type: 'text', required: true, dir: 'auto',
        value: draft.title, 'data-role': 'edit-title', 'aria-describedby': draft.error ? `${uid}-edit-error` : null,
      })),
    h('div', { class: 'field field-due' },
      h('label', { for: `${uid}-edit-due`, text: 'Due date' }),
      h('input', { id: `${uid}-edit-due`, name: 'dueAt', type: 'date', value: draft.dueAt, 'data-role': 'edit-due' })),
    h('div', { class: 'field field-notes' },
      h('label', { for: `${uid}-edit-notes`, text: 'Notes' }),
      h('textarea', {
        id: `${uid}-edit-notes`, name: 'content', rows: '3', dir: 'auto', value: draft.content, 'data-role': 'edit-notes',
      })),
    h('div', { class: 'form-actions' },
      h('button', {
        type: 'submit', class: 'button-primary', 'data-role': 'save', disabled: busy || Boolean(draft.conflict),
        text: busy ? 'Saving…' : 'Save',
      }),
      h('button', { type: 'button', 'data-role': 'cancel', text: 'Cancel' })));
}

/** Whether a draft is edited in place of the title (a conflict needs the whole editor). */
const inlineDraft = (draft) => Boolean(draft?.inline && !draft.conflict);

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
  const li = rows.get(saved.id);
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

/**
 * What an item shows besides its todo: an item whose todo and look are
 * unchanged is kept as it is, with its focus and caret. Its place in the
 * list matters only to an open menu (Move up at the top is unavailable).
 */
function itemLook(todo, index, count) {
  const draft = state.drafts.get(todo.id);
  const open = state.openId === todo.id;
  const menu = state.menuId === todo.id;
  const busy = state.busy.has(todo.id);
  if (!draft && !open && !menu && !busy) return state.readOnly ? 'read' : 'plain'; // most items, at little cost
  const look = [open, busy, state.readOnly, menu, menu && index === 0, menu && index === count - 1];
  // An editor shows its draft, not the todo: changes to the todo alone leave it alone.
  if (draft) look.push(inlineDraft(draft), draft.conflict, draft.theirs ?? null, draft.asked ?? [], draft.error, draft.version);
  return JSON.stringify(look);
}

/** Whether an item built for `old` shows `todo` the same (the times only when its details are open). */
function sameShown(old, todo, open) {
  return old === todo || (old.title === todo.title && old.completed === todo.completed &&
    (old.dueAt ?? null) === (todo.dueAt ?? null) && (old.content ?? '') === (todo.content ?? '') &&
    (!open || (old.createdAt === todo.createdAt && old.updatedAt === todo.updatedAt)));
}

function buildItem(todo, index, count, look) {
  const draft = state.drafts.get(todo.id);
  const full = draft && !inlineDraft(draft);
  const li = h('li', {
    class: ['todo', todo.completed && 'is-done', state.openId === todo.id && 'is-open', draft && 'is-editing']
      .filter(Boolean).join(' '),
    'data-id': todo.id,
    // An open editor is labelled by its own form.
    'aria-labelledby': full ? null : `${uidFor(todo.id)}-title`,
  }, full ? renderEditor(todo) : renderView(todo, index, count));
  li.todo = todo;
  li.look = look;
  return li;
}

/** Indices into `seq` of its longest increasing run (not necessarily adjacent). */
function longestIncreasing(seq) {
  const tails = []; // tails[k]: index in seq of the smallest tail of a run of length k + 1
  const prev = new Array(seq.length);
  for (let i = 0; i < seq.length; i += 1) {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (seq[tails[mid]] < seq[i]) lo = mid + 1;
      else hi = mid;
    }
    prev[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  }
  const keep = new Set();
  for (let i = tails.length ? tails[tails.length - 1] : -1; i >= 0; i = prev[i]) keep.add(i);
  return keep;
}

/** Puts `items` in the list in that order, moving the fewest; the list holds no other items. */
function placeItems(items) {
  let child = el.list.firstElementChild;
  let inOrder = true;
  for (const li of items) {
    if (child !== li) {
      inOrder = false;
      break;
    }
    child = child.nextElementSibling;
  }
  if (inOrder && child === null) return;
  const at = new Map(items.map((li, i) => [li, i]));
  const present = [...el.list.children];
  const stay = new Set([...longestIncreasing(present.map((li) => at.get(li)))].map((k) => present[k]));
  let next = null;
  for (let i = items.length - 1; i >= 0; i -= 1) {
    const li = items[i];
    if (!stay.has(li)) el.list.insertBefore(li, next);
    next = li;
  }
}

let rovingId = null; // the todo whose title is the list's one tab stop
let shownList = []; // the todos the list shows, in order, as last rendered
let from = 0; // the window: shownList[from, to) have items
let to = 0;

/** The todos the list shows, in order, as last rendered. */
export const shownTodos = () => shownList;

/** The todo whose title takes the list's tab stop (app.js calls it as focus moves). */
export function setRoving(id) {
  if (id === rovingId && rows.get(id)?.querySelector('[data-role="open"]')?.tabIndex === 0) return;
  rows.get(rovingId)?.querySelector('[data-role="open"]')?.setAttribute('tabindex', '-1');
  rovingId = id;
  rows.get(id)?.querySelector('[data-role="open"]')?.setAttribute('tabindex', '0');
}

const heightOf = (todo) => heights.get(todo.id) ?? estimate;

/** The window of `list` that covers the viewport and `overscan` around it: [start, end). */
function windowOf(list) {
  const box = el.list.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return [0, Math.min(list.length, 40)]; // not shown: a first screen
  const top = -box.top - overscan;
  const bottom = -box.top + window.innerHeight + overscan;
  let y = 0;
  let start = list.length;
  for (let i = 0; i < list.length; i += 1) {
    const next = y + heightOf(list[i]);
    if (next > top) {
      start = i;
      break;
    }
    y = next;
  }
  let end = start;
  while (end < list.length && y < bottom) {
    y += heightOf(list[end]);
    end += 1;
  }
  // Scrolled past the end (the list became shorter): the last screen's worth.
  if (start === list.length) {
    start = list.length;
    for (let h = 0; start > 0 && h < window.innerHeight + overscan; start -= 1) h += heightOf(list[start - 1]);
    end = list.length;
  }
  return [start, end];
}

/** The first item whose bottom is below the top of the viewport, and where it is. */
function viewAnchor() {
  for (let li = el.list.firstElementChild; li; li = li.nextElementSibling) {
    const box = li.getBoundingClientRect();
    if (box.bottom > 0) return { li, top: box.top };
  }
  return null;
}

/**
 * Brings the list on the page in line with the state, changing only the
 * items that differ and moving only those out of place, so that the page
 * keeps focus, carets, the view and a dragged item.
 */
export function render() {
  const focus = focusedControl();
  const anchor = viewAnchor();
  const list = state.todos.filter(shown);
  shownList = list;
  const count = list.length;
  [from, to] = windowOf(list);
  const items = [];
  const wanted = new Set();
  for (let index = from; index < to; index += 1) {
    const todo = list[index];
    const kept = rows.get(todo.id);
    const look = itemLook(todo, index, count);
    if (kept && kept.look === look && sameShown(kept.todo, todo, state.openId === todo.id)) {
      kept.todo = todo;
      items.push(kept);
      wanted.add(todo.id);
      continue;
    }
    const li = buildItem(todo, index, count, look);
    if (kept) kept.replaceWith(li);
    rows.set(todo.id, li);
    items.push(li);
    wanted.add(todo.id);
  }
  for (const [id, li] of rows) {
    if (wanted.has(id)) continue;
    li.remove();
    rows.delete(id);
  }
  placeItems(items);

  // The items' heights as shown, and the space of the todos without items.
  if (items.length > 0) {
    const gap = parseFloat(getComputedStyle(items[0]).marginBottom) || 0;
    for (const li of items) {
      const height = li.getBoundingClientRect().height + gap;
      const old = heights.get(li.dataset.id);
      if (height === old || height === gap) continue; // unchanged, or not laid out (a hidden list)
      measured.sum += height - (old ?? 0);
      if (old === undefined) measured.count += 1;
      heights.set(li.dataset.id, height);
    }
    if (measured.count > 0) estimate = measured.sum / measured.count;
  }
  let above = 0;
  for (let i = 0; i < from; i += 1) above += heightOf(list[i]);
  let below = 0;
  for (let i = to; i < count; i += 1) below += heightOf(list[i]);
  const padding = [`${Math.round(above)}px`, `${Math.round(below)}px`];
  if (el.list.style.paddingTop !== padding[0]) el.list.style.paddingTop = padding[0];
  if (el.list.style.paddingBottom !== padding[1]) el.list.style.paddingBottom = padding[1];
  if (anchor?.li.isConnected) {
    const moved = anchor.li.getBoundingClientRect().top - anchor.top;
    if (Math.abs(moved) >= 1) window.scrollBy(0, moved);
  }

  if (!rows.has(rovingId)) rovingId = null;
  setRoving(rovingId ?? list[from]?.id ?? null);
  el.loading.hidden = state.loaded;
  el.empty.hidden = !state.loaded || state.todos.length > 0;
  const total = state.todos.length;
  const done = state.todos.reduce((n, t) => n + (t.completed ? 1 : 0), 0);
  const summary = state.loaded && total > 0 ? `${total} ${total === 1 ? 'todo' : 'todos'}, ${done} done` : '';
  if (el.summary.textContent !== summary) el.summary.textContent = summary;
  restoreFocus(focus);
}

/** Gives the todo `id`, if the list shows it, an item: the page scrolls to where it would be. */
function reveal(id) {
  const index = shownList.findIndex((t) => t.id === id);
  if (index < 0) return;
  const box = el.list.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return; // the list is not shown (the trash is): nowhere to scroll
  let y = 0;
  for (let i = 0; i < index; i += 1) y += heightOf(shownList[i]);
  // Where the todo is on the page: the list's top, and the space of those above it.
  const offset = box.top + window.scrollY + y;
  window.scrollTo(0, Math.max(0, offset - window.innerHeight / 3));
  render();
}

setReveal(reveal);

// Scrolling moves the window, once a frame; a drag in progress keeps it.
let frame = 0;
function follow() {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    if (!state.dragging) render();
  });
}
window.addEventListener('scroll', follow, { passive: true });
window.addEventListener('resize', follow);
