// What the page holds of the shared list, and the few rules for comparing
// and changing it. Every other module reads and changes this one record.

export const state = {
  todos: [], // display order, as the server gave it or as the person arranged it
  loaded: false,
  listTag: null, // the server's tag of the list the page last loaded
  tags: new Map(), // id -> the server's tag of the todo as the page holds it
  openId: null, // the todo named by the route /todos/ID
  // id -> { title, dueAt, content, base, conflict, theirs, recreate, error, inline } of an open edit form
  // (`inline`: the title alone, edited in place of the row's title):
  // `base` is the todo the edit applies to; `conflict` is 'changed' (their version in `theirs`)
  // or 'deleted' when someone else changed or deleted it meanwhile.
  drafts: new Map(),
  gone: new Set(), // ids deleted by someone else, kept on the page while their editor is open
  busy: new Set(), // ids with a save or delete in flight
  writing: 0, // saves, deletes and moves in flight
  writes: 0, // saves, deletes and moves ended so far
  dragging: false, // a todo is being dragged
  locked: false, // the server wants a token the page does not have: nothing is asked of it
  readOnly: false, // the token may read the list but not change it
  menuId: null, // the todo whose menu of actions is open
  filter: 'all', // which todos the list shows: 'all', 'active' or 'completed'
  query: '', // words the shown todos' titles or notes must contain
};

export const findTodo = (id) => state.todos.find((t) => t.id === id);

export function replaceTodo(saved) {
  const i = state.todos.findIndex((t) => t.id === saved.id);
  if (i >= 0) state.todos[i] = saved;
}

export function forgetTodo(id) {
  const index = state.todos.findIndex((t) => t.id === id);
  if (index >= 0) state.todos.splice(index, 1);
  state.drafts.delete(id);
  state.tags.delete(id);
  state.gone.delete(id);
  return index;
}

/** Forgets the list and everything typed into it, as on a page not loaded yet. */
export function forgetList() {
  state.todos = [];
  state.loaded = false;
  state.listTag = null;
  state.tags.clear();
  state.drafts.clear();
  state.gone.clear();
}

/** Whether two versions of a todo are the same as far as the person can tell. */
export function sameTodo(a, b) {
  const second = (t) => Math.floor(Date.parse(t) / 1000);
  return a === b || a.id === b.id && a.title === b.title && a.completed === b.completed && (a.dueAt ?? null) === (b.dueAt ?? null) &&
    a.content === b.content && a.sortOrder === b.sortOrder && second(a.createdAt) === second(b.createdAt) &&
    second(a.updatedAt) === second(b.updatedAt);
}

/** Whether two versions of a todo agree in what its editor changes. */
export const sameEdit = (a, b) => a.title === b.title && (a.dueAt ?? '') === (b.dueAt ?? '') && (a.content ?? '') === (b.content ?? '');
