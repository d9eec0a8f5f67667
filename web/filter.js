// Which of the list's todos the page shows: all, the active or the completed
// ones (`state.filter`), whose title or notes hold every word searched for
// (`state.query`): without regard to case or accents. The address carries
// both as `?show=active|completed` and `?q=words`, beside any path.

import { state } from '/state.js';

export const filters = ['all', 'active', 'completed'];

/** `text` folded for matching: lower case, without accents. */
export const fold = (text) => text.normalize('NFD').replace(/\p{M}+/gu, '').toLowerCase();

// A todo's folded title and notes, per version of the todo (a change brings a new object).
const folded = new WeakMap();
function searchText(todo) {
  let text = folded.get(todo);
  if (text === undefined) {
    text = fold(`${todo.title}\n${todo.content ?? ''}`);
    folded.set(todo, text);
  }
  return text;
}

let words = [];
let wordsOf = null;

// Told after each render that asked which todos are shown (see onRender).
let rendered = () => {};
let told = false;

/** Calls `listener` once after each render of the list, when what it drew is on the page. */
export function onRender(listener) {
  rendered = listener;
}

/**
 * Whether the filter and the search let `todo` through; the todo open at
 * /todos/ID and one being edited are always shown.
 */
export function matches(todo) {
  if (todo.id === state.openId || state.drafts.has(todo.id)) return true;
  if (state.filter === 'active' && todo.completed) return false;
  if (state.filter === 'completed' && !todo.completed) return false;
  if (state.query === '') return true;
  if (wordsOf !== state.query) {
    wordsOf = state.query;
    words = fold(state.query).split(/\s+/).filter(Boolean);
  }
  const text = searchText(todo);
  return words.every((word) => text.includes(word));
}

/** Whether the list on the page shows `todo`: what render.js asks of each todo as it draws the list. */
export function shown(todo) {
  if (!told) {
    told = true;
    queueMicrotask(() => {
      told = false;
      rendered();
    });
  }
  return matches(todo);
}

/** How many todos each filter shows, before any search. */
export function counts() {
  let completed = 0;
  for (const todo of state.todos) if (todo.completed) completed += 1;
  return { all: state.todos.length, active: state.todos.length - completed, completed };
}

/** The filter and search an address's query (`location.search`) names. */
export function readView(search) {
  const params = new URLSearchParams(search);
  const show = params.get('show');
  return { filter: filters.includes(show) ? show : 'all', query: (params.get('q') ?? '').trim() };
}

/** `search` with the filter and search given, other parameters kept; '' when there are none. */
export function viewSearch(search, filter, query) {
  const params = new URLSearchParams(search);
  if (filter === 'all') params.delete('show');
  else params.set('show', filter);
  if (query === '') params.delete('q');
  else params.set('q', query);
  const text = params.toString();
  return text ? `?${text}` : '';
}
