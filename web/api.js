// Thin client of the todo JSON API at the page's own origin.
//
// Every function resolves with the decoded answer or rejects with an
// ApiError whose message is the words a person should read: the plain-text
// body the server sent with a failed answer, or why the server could not be
// reached at all.
//
// The server tags the list and each todo (ETag). Reads can ask "has it
// changed?" with the tag they hold, and saves can be made on the condition
// that what is stored still has the tag the page saw: then a save that would
// overwrite someone else's change is refused with 412 instead.
//
// A server with access control wants a bearer token on every call: once one
// is given to useToken, every request carries it, and every 401 answer is
// also passed to the listener given to onUnauthorized.

export class ApiError extends Error {
  /** @param {string} message  @param {number} status 0 when no answer came */
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

/** True for the refusal of a conditional save: what is stored has changed. */
export const isConflict = (err) => err instanceof ApiError && err.status === 412;

let token = null;
let unauthorized = () => {};

/** Sends `value` as the bearer token from now on; null sends none. */
export function useToken(value) {
  token = value;
}

/**
 * Calls `listener` with the ApiError of every 401 answer, and the token the
 * refused call carried (null for none), before the call rejects with it.
 */
export function onUnauthorized(listener) {
  unauthorized = listener;
}

/**
 * Sends one request; resolves with { status, body, etag }: `body` is the
 * decoded JSON, or null for 204 and 304.
 */
async function request(method, path, { body, ifMatch, ifNoneMatch } = {}) {
  const sent = token;
  const init = { method, headers: { Accept: 'application/json' } };
  if (sent !== null) init.headers.Authorization = `Bearer ${sent}`;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  if (ifMatch) init.headers['If-Match'] = ifMatch;
  if (ifNoneMatch) {
    init.headers['If-None-Match'] = ifNoneMatch;
    // The page keeps its own copy: a 304 must reach it, not be hidden by the browser's cache.
    init.cache = 'no-store';
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new ApiError(err.name === 'TimeoutError' ? 'the server took too long to answer' : 'the server cannot be reached', 0);
  }
  const etag = response.headers.get('ETag');
  if (response.status === 304) return { status: 304, body: null, etag };
  if (!response.ok) {
    let text = '';
    try {
      text = (await response.text()).trim();
    } catch {
      // The status line alone still tells what happened.
    }
    const err = new ApiError(text || `${response.status} ${response.statusText}`.trim(), response.status);
    if (response.status === 401) unauthorized(err, sent);
    throw err;
  }
  if (response.status === 204) return { status: 204, body: null, etag };
  try {
    return { status: response.status, body: await response.json(), etag };
  } catch {
    throw new ApiError('the server sent an answer that is not JSON', response.status);
  }
}

/**
 * Who the token given to useToken belongs to and what it may do:
 * { name, scope } with scope 'read' or 'write'. Resolves with null when the
 * server has no access control (it has no such route: 404, or the web app's
 * page in place of an answer); rejects with status 401 when the token is
 * missing or refused.
 */
export async function getAccess() {
  try {
    const r = await request('GET', '/api/auth');
    return typeof r.body?.scope === 'string' ? { name: String(r.body.name ?? ''), scope: r.body.scope } : null;
  } catch (err) {
    if (err.status === 404 || (err.status >= 200 && err.status < 300)) return null;
    throw err;
  }
}

const itemPath = (id) => `/api/todos/${encodeURIComponent(id)}`;

/**
 * Every todo in display order, with the list's tag. Given the tag of the
 * list the page holds, resolves with { todos: null } when it is unchanged.
 * @returns {Promise<{todos: object[]|null, etag: string|null}>}
 */
export async function listTodos(etag) {
  const r = await request('GET', '/api/todos', { ifNoneMatch: etag });
  return { todos: r.status === 304 ? null : (r.body ?? []), etag: r.etag ?? etag ?? null };
}

/** One todo and its tag; rejects with status 404 when there is none. */
export async function getTodo(id) {
  const r = await request('GET', itemPath(id));
  return { todo: r.body, etag: r.etag };
}

/** Creates a todo; the server fills in id, times and sort order. */
export async function createTodo(fields) {
  const r = await request('POST', '/api/todos', { body: fields });
  return { todo: r.body, etag: r.etag };
}

/**
 * Stores the whole todo under its id and resolves with what was saved and
 * the stored todo's tag. With `etag`, only when the stored todo still has it
 * (412, see isConflict, when not).
 */
export async function saveTodo(todo, etag) {
  const r = await request('PUT', itemPath(todo.id), { body: todo, ifMatch: etag });
  return { todo: r.body, etag: r.etag };
}

export const deleteTodo = (id) => request('DELETE', itemPath(id));

/** Stores every todo given in one transaction; with `etag`, only when the list still has it. */
export const saveAllTodos = (todos, etag) => request('PUT', '/api/todos/batch', { body: { todos }, ifMatch: etag });

/**
 * The deleted todos the server keeps, the latest deletion first, each a todo
 * with `deletedAt` and `deletedBy`. Rejects with status 404 when the server
 * keeps none (its trash is off; with the web app served, its page comes
 * back instead of JSON and counts the same).
 */
export async function listTrash() {
  let r;
  try {
    r = await request('GET', '/api/trash');
  } catch (err) {
    if (err.status >= 200 && err.status < 300) throw new ApiError('the server keeps no deleted todos', 404);
    throw err;
  }
  return r.body ?? [];
}

/**
 * Puts deleted todos back exactly as they were: resolves with
 * { restored, missing, taken } (the todos back in the list, the identifiers
 * not in the trash, and those another todo holds again). Rejects with status
 * 404 when the server keeps no deleted todos.
 */
export async function restoreTodos(ids) {
  let r;
  try {
    r = await request('POST', '/api/trash/restore', { body: { ids } });
  } catch (err) {
    if (err.status >= 200 && err.status < 300) throw new ApiError('the server keeps no deleted todos', 404);
    throw err;
  }
  return { restored: r.body?.restored ?? [], missing: r.body?.missing ?? [], taken: r.body?.taken ?? [] };
}

/**
 * Opens the list's event stream (see live.js), from version `since` when
 * given; resolves with the fetch Response, whose body the caller reads, or
 * rejects with status 401 as every call does. The token goes in a header,
 * never in the address.
 */
export async function streamList(since, signal) {
  const sent = token;
  const headers = { Accept: 'text/event-stream' };
  if (sent !== null) headers.Authorization = `Bearer ${sent}`;
  const query = since ? `?since=${encodeURIComponent(since)}` : '';
  const response = await fetch(`/api/todos${query}`, { headers, signal, cache: 'no-store' });
  if (response.status === 401) {
    const err = new ApiError((await response.text()).trim() || 'unauthorized', 401);
    unauthorized(err, sent);
    throw err;
  }
  return response;
}
