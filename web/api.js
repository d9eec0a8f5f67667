// Thin client of the todo JSON API at the page's own origin.
//
// Every function resolves with the decoded answer or rejects with an
// ApiError whose message is the words a person should read: the plain-text
// body the server sent with a failed answer, or why the server could not be
// reached at all.

export class ApiError extends Error {
  /** @param {string} message  @param {number} status 0 when no answer came */
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

async function request(method, path, body) {
  const init = { method, headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (err) {
    throw new ApiError(`the server could not be reached (${err.message})`, 0);
  }
  if (!response.ok) {
    let text = '';
    try {
      text = (await response.text()).trim();
    } catch {
      // The status line alone still tells what happened.
    }
    throw new ApiError(text || `${response.status} ${response.statusText}`.trim(), response.status);
  }
  if (response.status === 204) return null;
  try {
    return await response.json();
  } catch {
    throw new ApiError('the server sent an answer that is not JSON', response.status);
  }
}

const itemPath = (id) => `/api/todos/${encodeURIComponent(id)}`;

/** @returns {Promise<object[]>} every todo in display order */
export const listTodos = async () => (await request('GET', '/api/todos')) ?? [];

/** Creates a todo; the server fills in id, times and sort order. */
export const createTodo = (fields) => request('POST', '/api/todos', fields);

/** Stores the whole todo under its id and resolves with what was saved. */
export const saveTodo = (todo) => request('PUT', itemPath(todo.id), todo);

export const deleteTodo = (id) => request('DELETE', itemPath(id));

/** Stores every todo of the list in one transaction. */
export const saveAllTodos = (todos) => request('PUT', '/api/todos/batch', { todos });
