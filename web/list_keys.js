// The list by keyboard. The list is one tab stop: the title of one todo
// (render.js keeps it, a roving tab index); the arrow keys go from todo to
// todo (Home and End to the first and last), Left and Right between a
// todo's done box, title and menu; Space completes, Enter or F2 edits the
// title in place, Delete deletes, Alt+Arrow Up and Down move. "?" opens the
// dialog that lists these keys.

import { el, itemOf } from '/dom.js';
import { removeTodo, setDone, startEdit } from '/edits.js';
import { moveBy } from '/order.js';
import { setRoving, shownTodos } from '/render.js';
import { findTodo, state } from '/state.js';

const helpDialog = document.getElementById('list-keys');

/** Focuses the todo item `li`: its title, or what it is edited in. */
export function focusItem(li) {
  if (!li) return;
  const target = li.querySelector('[data-role="open"], [data-role="edit-title"]');
  target?.focus();
  target?.scrollIntoView({ block: 'nearest' });
}

/** The controls of a row that Left and Right go between, in order. */
const rowControls = (li) =>
  [...li.querySelectorAll('.todo-row > [data-role="done"], .todo-row [data-role="open"], .todo-row > [data-role="menu"]')];

/** The todo the `key` goes to from `id`, in the list as shown (which may have no item for it yet), or null. */
function todoFrom(id, key) {
  const list = shownTodos();
  const at = list.findIndex((t) => t.id === id);
  const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: list.length - 1 }[key];
  return list[to]?.id ?? null;
}

/** Handles a key pressed in the list; true when it was one of the list's. */
export function listKey(event) {
  const li = event.target.closest('li[data-id]');
  if (!li || event.target.closest('form, .todo-details, .todo-menu')) return false; // inside, keys type or press buttons
  const id = li.dataset.id;
  const plain = !event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey;
  if (event.altKey && !event.ctrlKey && !event.metaKey && (event.key === 'ArrowUp' || event.key === 'ArrowDown')) {
    if (!state.readOnly) moveBy(id, event.key === 'ArrowUp' ? -1 : 1);
    return true;
  }
  if (!plain) return false;
  if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) {
    const next = todoFrom(id, event.key);
    if (next) focusItem(itemOf(next));
    return true;
  }
  if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
    const controls = rowControls(li);
    const at = controls.indexOf(event.target);
    controls[at + (event.key === 'ArrowLeft' ? -1 : 1)]?.focus();
    return true;
  }
  if (state.readOnly) return false;
  const role = event.target.dataset.role;
  switch (event.key) {
    case ' ':
      if (role === 'done') return false; // the box itself takes Space
      if (!state.busy.has(id)) setDone(id, !findTodo(id)?.completed);
      return true;
    case 'Enter':
      if (role !== 'open') return false; // Enter presses the menu button
      startEdit(id, true);
      return true;
    case 'F2':
      startEdit(id, true);
      return true;
    case 'Delete':
      removeTodo(id);
      return true;
    default:
      return false;
  }
}

/** A control of the list got focus: its todo takes the list's tab stop. */
export function listFocus(event) {
  const li = event.target.closest('li[data-id]');
  if (li) setRoving(li.dataset.id);
}

/** The list itself got focus (skip link, a deleted todo's focus): on to the todo with its tab stop. */
export function listSelfFocus(event) {
  if (event.target !== el.list) return;
  const li = el.list.querySelector('[data-role="open"][tabindex="0"]')?.closest('li') ?? el.list.firstElementChild;
  if (li) focusItem(li);
}

const typing = (target) => target.closest?.('input, textarea, select, [contenteditable="true"]');

/** "?" outside a field opens the dialog of the list's keys. */
export function helpKey(event) {
  if (event.key !== '?' || event.ctrlKey || event.metaKey || event.altKey || typing(event.target) || helpDialog.open) return;
  event.preventDefault();
  openHelp();
}

export function openHelp() {
  if (!helpDialog.open) helpDialog.showModal();
}
