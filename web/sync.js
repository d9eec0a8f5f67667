// Loading and following the shared list, and the bookkeeping of this page's
// own writes that lets the two go together.

import * as api from '/api.js';
import { reveal } from '/auth.js';
import { withDrafts } from '/conflicts.js';
import { el } from '/dom.js';
import { reason, showError } from '/notice.js';
import { render } from '/render.js';
import { applyRoute } from '/routes.js';
import { findTodo, sameTodo, state } from '/state.js';

/** Fetches the list again; with `focus`, moves focus to the todo the address names. */
export async function reload(focus = false) {
  const writes = state.writes;
  try {
    const { todos, etag } = await api.listTodos();
    showSyncError(null);
    if (state.writing === 0 && writes === state.writes) takeList(todos, etag);
  } catch (err) {
    if (err.status === 401) return; // the sign-in form asks for a token and loads the list again
    showError('Could not load the list', err, state.loaded ? 'The list shown may be out of date.' : 'The page tries again by itself.');
    if (!state.loaded) el.loading.textContent = 'The list could not be loaded yet. Trying again…';
    reveal();
    return;
  }
  reveal();
  applyRoute(focus);
}

/**
 * Takes the server's list, and its tag, as the page's: todo tags stay only for
 * todos that did not change; an open editor whose todo someone else changed
 * or deleted says so, and keeps its todo on the page meanwhile.
 */
export function takeList(todos, etag) {
  const fresh = new Map(todos.map((t) => [t.id, t]));
  for (const old of state.todos) {
    const now = fresh.get(old.id);
    if (!now || !sameTodo(old, now)) state.tags.delete(old.id);
  }
  state.todos = withDrafts(todos);
  state.listTag = etag;
  state.loaded = true;
  render();
}

// Following the list: the server's stream of changes (live.js) while it can
// be had. Without it, a conditional GET every two seconds while the page is
// visible, at once when it becomes visible or the connection comes back, and
// none while hidden or waiting for a token. Either way one conditional GET
// follows each save of this page. An answer that may predate a save of this
// page (one was in flight or ended meanwhile) is dropped and asked again; so
// is a list from the stream that arrives meanwhile, which the GET after the
// save brings.
const pollEvery = 2000;
let pollTimer = 0;
let polling = false;
let live = false;

/** The stream is had (true) or lost (false): polling stops or starts again. */
export function setLive(value) {
  live = value;
  if (live) stopPolling();
  else schedulePoll();
}

/** A list the stream reached, at `version` (the list's tag without quotes). */
export function takeLive(todos, version) {
  const etag = `"${version}"`;
  if (!state.loaded || state.locked || state.writing > 0 || state.dragging || polling) return;
  if (state.listTag === etag || state.listTag === `"${version}-gzip"`) return;
  takeList(todos, etag);
}

export function schedulePoll(delay = pollEvery) {
  clearTimeout(pollTimer);
  if (document.visibilityState === 'visible') pollTimer = setTimeout(poll, delay);
}

export const stopPolling = () => clearTimeout(pollTimer);

export async function poll() {
  clearTimeout(pollTimer);
  if (document.visibilityState !== 'visible' || polling || state.locked) return;
  if (state.dragging || !state.loaded || state.writing > 0) {
    schedulePoll();
    return;
  }
  polling = true;
  const writes = state.writes;
  try {
    const { todos, etag } = await api.listTodos(state.listTag);
    showSyncError(null);
    const stale = state.writing > 0 || writes !== state.writes || state.dragging;
    if (todos && !stale) takeList(todos, etag);
    if (stale) {
      polling = false;
      schedulePoll(200);
      return;
    }
  } catch (err) {
    if (err.status !== 401) showSyncError(err);
  }
  polling = false;
  if (!live) schedulePoll();
}

/** Says once, politely, that the list can't be followed; clears when the server answers again. */
function showSyncError(err) {
  const text = err ? `The list may be out of date: ${reason(err)}. The page keeps trying.` : '';
  if (el.sync.textContent !== text) el.sync.textContent = text;
}

/** Runs a save, delete or move: polls wait for it, and ask again at once after it. */
export async function writing(action) {
  state.writing += 1;
  try {
    return await action();
  } finally {
    state.writing -= 1;
    state.writes += 1;
    schedulePoll(100);
  }
}

/** The stored todo and its tag: the page's copy when it holds the tag, else read from the server. */
export async function current(id) {
  const todo = findTodo(id);
  if (todo && state.tags.has(id) && !state.gone.has(id)) return { todo, etag: state.tags.get(id) };
  return api.getTodo(id);
}
