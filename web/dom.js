// The page's fixed elements and small helpers for building and finding the
// list's items.

export const el = {
  list: document.getElementById('todo-list'),
  empty: document.getElementById('list-empty'),
  loading: document.getElementById('list-loading'),
  summary: document.getElementById('list-summary'),
  notice: document.getElementById('notice'),
  toasts: document.getElementById('toasts'),
  trash: document.getElementById('trash'),
  trashList: document.getElementById('trash-list'),
  trashStatus: document.getElementById('trash-status'),
  trashLink: document.getElementById('trash-link'),
  listSection: document.getElementById('list-section'),
  addSection: document.getElementById('add-section'),
  addForm: document.getElementById('add-form'),
  addTitle: document.getElementById('add-title'),
  addDue: document.getElementById('add-due'),
  addNotes: document.getElementById('add-notes'),
  refresh: document.getElementById('refresh'),
  home: document.getElementById('home-link'),
  sync: document.getElementById('sync-status'),
  reorderHelp: document.getElementById('reorder-help'),
  listKeys: document.getElementById('list-keys-button'),
  content: document.getElementById('content'),
  account: document.getElementById('account'),
  accountName: document.getElementById('account-name'),
  signOut: document.getElementById('sign-out'),
  signIn: document.getElementById('sign-in'),
  signInForm: document.getElementById('sign-in-form'),
  token: document.getElementById('token'),
  remember: document.getElementById('remember'),
  signInError: document.getElementById('sign-in-error'),
};

/** Creates an element; attributes named on* become listeners, false/null ones are left out. */
export function h(tag, attrs = {}, ...children) {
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

export const quoted = (title) => `“${title.trim() || '(untitled)'}”`;
export const todoPath = (id) => `/todos/${encodeURIComponent(id)}`;

// Stable element ids per todo id, for aria-controls and labels.
const uids = new Map();
export function uidFor(id) {
  if (!uids.has(id)) uids.set(id, `t${uids.size + 1}`);
  return uids.get(id);
}

// The list's items on the page by todo id, kept by render.js. Only todos
// near the viewport have items; `reveal` gives one to a todo the list shows
// by scrolling the page to it (render.js).
export const rows = new Map();
let reveal = () => {};
export const setReveal = (fn) => {
  reveal = fn;
};

/** The item of the todo `id` if it has one now, scrolling nowhere. */
export const itemIfShown = (id) => rows.get(id) ?? null;

/** The item of the todo `id`, scrolled to when it had none; null when the list does not show it. */
export function itemOf(id) {
  if (!rows.has(id)) reveal(id);
  return rows.get(id) ?? null;
}
