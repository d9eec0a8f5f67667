// The todo list page: renders the shared list from the JSON API and turns a
// person's actions (add, complete, edit, delete, reorder, open) into API calls.
// This module wires the page's events to them; each concern has a module of
// its own:
//
//   state.js      what the page holds of the list
//   render.js     the list on the page, following the state
//   list_keys.js  the list by keyboard, and the dialog of its keys
//   sync.js       loading and following the list, and the page's own writes
//   live.js       the server's stream of changes, one per browser for all its tabs
//   stream_events.js  reading that stream, and applying its changes
//   edits.js      adding, completing, editing and deleting single todos
//   conflicts.js  an edit meeting someone else's change or delete
//   merge.js      the field-by-field merge of two changes to a todo
//   order.js      reordering: the moved todo alone gets a new sort order
//   positions.js  the sort order between two neighbours
//   drag.js       drag and drop by the handle
//   trash.js      undoing a deletion, and the "Recently deleted" view
//   routes.js     "/", "/todos/ID" and "/deleted"
//   auth.js       signing in to a server that wants a token
//   filter.js     which todos the list shows: a filter and a search, in the address
//   views.js      the bar of filters, search and counts, and the tab's title
//   add_form.js   the add form, its date and notes behind "More"
//   notice.js     messages and undo toasts, fixed at the foot of the window
//
// The list is shared. The page follows the server's stream of its changes
// (and, while no stream can be had and the page is visible, asks every two
// seconds whether the list changed, a conditional GET with the list's tag)
// and takes the changes in place: open editors, focus, scroll position and a drag in
// progress stay as they are. Every save is conditional on the tags the page
// holds, so it never overwrites what it did not see: a refused completion or
// move is made again on the fresh version; an edit whose todo someone else
// changed meanwhile is merged field by field, asking only about a field both
// changed, and one whose todo was deleted offers to restore it.

import '/frame_guard.js';
import * as auth from '/auth.js';
import { el, itemIfShown, itemOf } from '/dom.js';
import { startDrag } from '/drag.js';
import { addTodo, cancelEdit, focusTitle, removeTodo, resolveConflict, saveEdit, setDone, startEdit } from '/edits.js';
import { helpKey, listFocus, listKey, listSelfFocus, openHelp } from '/list_keys.js';
import { moveBy } from '/order.js';
import { render } from '/render.js';
import { applyRoute, navigate, trashPath } from '/routes.js';
import { state } from '/state.js';
import * as live from '/live.js';
import { poll, reload, schedulePoll, setLive, stopPolling, takeLive } from '/sync.js';
import * as views from '/views.js';
import * as addForm from '/add_form.js';

function onListClick(event) {
  const control = event.target.closest('[data-role]');
  const li = event.target.closest('li[data-id]');
  if (!control || !li) return;
  const id = li.dataset.id;
  switch (control.dataset.role) {
    case 'open':
      if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      event.preventDefault();
      if (event.detail > 1) return; // the second click of a double-click, which edits
      navigate(state.openId === id ? null : id);
      break;
    case 'close':
      navigate(null);
      focusTitle(id);
      break;
    case 'menu':
      state.menuId = state.menuId === id ? null : id;
      render();
      itemOf(id)?.querySelector(state.menuId ? '.todo-menu button' : '[data-role="menu"]')?.focus();
      break;
    case 'details':
      state.menuId = null;
      navigate(state.openId === id ? null : id);
      focusTitle(id);
      break;
    case 'up':
      if (control.getAttribute('aria-disabled') !== 'true') moveBy(id, -1);
      break;
    case 'down':
      if (control.getAttribute('aria-disabled') !== 'true') moveBy(id, 1);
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
      state.menuId = null;
      removeTodo(id);
      break;
    default:
  }
}

/** A double-click on a title edits it in place. */
function onListDblclick(event) {
  const li = event.target.closest('li[data-id]');
  if (!li || !event.target.closest('[data-role="open"]')) return;
  event.preventDefault();
  if (state.openId === li.dataset.id) {
    // The first click opened it: the list's address takes the place of the
    // todo's, and the editor's render shows the todo closed, in one render.
    history.replaceState(null, '', `/${location.search}`);
    state.openId = null;
  }
  startEdit(li.dataset.id, true);
}

function onListKeydown(event) {
  const li = event.target.closest('li[data-id]');
  if (!li) return;
  const id = li.dataset.id;
  if (event.key === 'Escape') {
    if (state.drafts.get(id)?.inline && event.target.closest('.todo-inline')) {
      event.preventDefault();
      cancelEdit(id);
    } else if (state.menuId === id) {
      event.preventDefault();
      state.menuId = null;
      render();
      itemOf(id)?.querySelector('[data-role="menu"]')?.focus();
    }
    return;
  }
  if (listKey(event)) event.preventDefault();
}

/**
 * Focus left a row: an open menu closes, and a title edited in place is
 * saved, once focus has settled (a re-render gives it back to the editor).
 */
function onListFocusout(event) {
  const li = event.target.closest('li[data-id]');
  if (!li) return;
  const id = li.dataset.id;
  setTimeout(() => {
    const row = itemIfShown(id);
    const here = row?.contains(document.activeElement);
    if (state.menuId === id && !here) {
      state.menuId = null;
      render();
    }
    const draft = state.drafts.get(id);
    if (draft?.inline && !draft.conflict && !state.busy.has(id) && !row?.querySelector('.todo-inline')?.contains(document.activeElement)) {
      saveEdit(id);
    }
  }, 0);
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

// A page that could not load its list tries again by itself, waiting
// longer each time (with jitter), up to half a minute.
let retryTimer = 0;
let retries = 0;
let following = false; // the stream of changes is followed (live.js)

/** Loads the list once the page may ask for it, then follows it. */
async function open(focus) {
  clearTimeout(retryTimer);
  if (await auth.ready()) await reload(focus);
  auth.reveal();
  schedulePoll();
  if (state.loaded && !following) {
    following = true;
    live.start({ list: takeLive, live: setLive });
  }
  if (state.loaded || state.locked) {
    retries = 0;
    return;
  }
  const wait = Math.min(30000, 1000 * 2 ** retries) * (0.75 + Math.random() / 2);
  retries += 1;
  retryTimer = setTimeout(() => open(focus), wait);
}

/** Follows a link of the page's own with the router instead of loading the page again. */
function routeLink(event, path) {
  if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  event.preventDefault();
  navigate(null, path);
}

el.list.addEventListener('click', onListClick);
el.list.addEventListener('dblclick', onListDblclick);
el.list.addEventListener('keydown', onListKeydown);
el.list.addEventListener('focusin', listFocus);
el.list.addEventListener('focus', listSelfFocus);
el.list.addEventListener('focusout', onListFocusout);
el.listKeys.addEventListener('click', openHelp);
document.addEventListener('keydown', helpKey);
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
el.trashLink.addEventListener('click', (event) => routeLink(event, trashPath));
el.trash.addEventListener('click', (event) => {
  if (event.target.closest('[data-role="back"]')) routeLink(event, '/');
});
window.addEventListener('popstate', () => applyRoute(true));
document.addEventListener('visibilitychange', () => (document.visibilityState === 'visible' ? poll() : stopPolling()));
window.addEventListener('online', () => (state.loaded ? poll() : open(false)));

views.start();
addForm.start();
auth.start(() => open(true));
open(true);
