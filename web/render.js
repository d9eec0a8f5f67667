// Rendering: the list on the page follows `state`, item by item.

import { formatDue, formatInstant, isOverdue } from '/dates.js';
import { renderConflict } from '/conflicts.js';
import { el, h, itemOf, quoted, todoPath, uidFor } from '/dom.js';
import { shown } from '/filter.js';
import { state } from '/state.js';

function renderDue(todo) {
  if (!todo.dueAt) return null;
  const overdue = !todo.completed && isOverdue(todo.dueAt);
  return h('span', { class: overdue ? 'due due-overdue' : 'due' },
    overdue ? 'Overdue: ' : 'Due ',
    h('time', { datetime: todo.dueAt, text: formatDue(todo.dueAt) }));
}

/** The handle, the done box and the buttons that change a todo; for a read-only page, only whether it is done. */
function renderControls(todo, title, index, count) {
  const uid = uidFor(todo.id);
  const busy = state.busy.has(todo.id);
  if (state.readOnly) {
    return {
      before: [h('span', {
        class: 'todo-state', 'data-role': 'state', role: 'img', 'aria-label': todo.completed ? 'Done' : 'Not done',
      })],
      actions: null,
    };
  }
  return {
    before: [
      h('span', { class: 'handle', 'data-role': 'handle', title: 'Drag to move', 'aria-hidden': 'true' }),
      h('input', {
        type: 'checkbox', class: 'todo-done', 'data-role': 'done', checked: todo.completed,
        'aria-busy': busy ? 'true' : null,
        id: `${uid}-done`, 'aria-label': `Done: ${title}`,
      }),
    ],
    actions: h('div', { class: 'todo-actions' },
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
      })),
  };
}

function renderView(todo, index, count) {
  const uid = uidFor(todo.id);
  const open = state.openId === todo.id;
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
  const controls = renderControls(todo, title, index, count);

  return [
    h('div', { class: 'todo-row' },
      controls.before,
      h('div', { class: 'todo-main' },
        h('a', {
          class: 'todo-title', href: todoPath(todo.id), 'data-role': 'open', id: `${uid}-title`,
          'aria-expanded': String(open), 'aria-controls': open ? `${uid}-details` : null, text: title,
        }),
        h('div', { class: 'todo-meta' },
          renderDue(todo),
          todo.content && !open ? h('span', { class: 'has-notes', text: 'Notes' }) : null)),
      controls.actions),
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
  if (draft) return JSON.stringify(['edit', ...shared, draft.conflict, draft.theirs ?? null, draft.asked ?? [], draft.error, draft.version]);
  return JSON.stringify(['view', ...shared, state.readOnly, todo, index === 0, index === count - 1]);
}

/**
 * Brings the list on the page in line with the state, changing only the items
 * that differ and moving only those out of place, so that the page keeps
 * focus, carets, scroll position and a dragged item.
 */
export function render() {
  const focus = focusedControl();
  const list = state.todos.filter(shown);
  const count = list.length;
  const old = new Map([...el.list.children].map((li) => [li.dataset.id, li]));
  const items = list.map((todo, index) => {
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
  const total = state.todos.length;
  el.empty.hidden = !state.loaded || total > 0;
  const done = state.todos.filter((t) => t.completed).length;
  el.summary.textContent = state.loaded && total > 0 ? `${total} ${total === 1 ? 'todo' : 'todos'}, ${done} done` : '';
  restoreFocus(focus);
}
