// The todo list page: renders the shared list from the JSON API and turns a
// person's actions (add, complete, edit, delete, reorder, open) into API calls.
// This module wires the page's events to them; each concern has a module of
// its own:
//
//   state.js      what the page holds of the list
//   render.js     the list on the page, following the state
//   sync.js       loading and following the list, and the page's own writes
//   live.js       the server's stream of changes, one per browser for all its tabs
//   stream_events.js  reading that stream, and applying its changes
//   edits.js      adding, completing, editing and deleting single todos
//   conflicts.js  an edit meeting someone else's change or delete
//   order.js      reordering, saved as one conditional batch
//   drag.js       drag and drop by the handle
//   routes.js     "/" and "/todos/ID"
//   auth.js       signing in to a server that wants a token
//
// The list is shared. The page follows the server's stream of its changes
// (and, while no stream can be had and the page is visible, asks every two
// seconds whether the list changed, a conditional GET with the list's tag)
// and takes the changes in place: open editors, focus, scroll position and a drag in
// progress stay as they are. Every save is conditional on the tags the page
// holds, so it never overwrites what it did not see: a refused completion or
// move is made again on the fresh list; an edit whose todo someone else
// changed or deleted meanwhile asks the person to keep theirs or take the
// other one.

import * as auth from '/auth.js';
import { el, itemOf } from '/dom.js';
import { startDrag } from '/drag.js';
import { addTodo, cancelEdit, removeTodo, resolveConflict, saveEdit, setDone, startEdit } from '/edits.js';
import { moveBy } from '/order.js';
import { applyRoute, navigate } from '/routes.js';
import { state } from '/state.js';
import * as live from '/live.js';
import { poll, reload, schedulePoll, setLive, stopPolling, takeLive } from '/sync.js';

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
  if (state.readOnly || !event.altKey || (event.key !== 'ArrowUp' && event.key !== 'ArrowDown')) return;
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

/** Loads the list once the page may ask for it, then follows it. */
let following = false;
async function open(focus) {
  if (await auth.ready()) await reload(focus);
  schedulePoll();
  if (state.loaded && !following) {
    following = true;
    live.start({ list: takeLive, live: setLive });
  }
}

el.list.addEventListener('click', onListClick);
el.list.addEventListener('keydown', onListKeydown);
el.list.addEventListener('change', onListChange);
el.list.addEventListener('input', onListInput);
el.list.addEventListener('submit', onListSubmit);
el.list.addEventListener('pointerdown', startDrag);
el.addForm.addEventListener('submit', addTodo);
el.refresh.addEventListener('click', async () => {
  if (await auth.ready()) await reload(false);
});
el.home.addEventListener('click', (event) => {
  if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  event.preventDefault();
  navigate(null);
});
window.addEventListener('popstate', () => applyRoute(true));
document.addEventListener('visibilitychange', () => (document.visibilityState === 'visible' ? poll() : stopPolling()));
window.addEventListener('online', () => poll());

auth.start(() => open(true));
open(true);
