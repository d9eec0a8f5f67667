// Development stand-in for the todo server: serves web/ with the index.html
// fallback and an in-memory todo API with the same routes, statuses and
// plain-text error bodies. For working on the page without MariaDB; the
// browser tests never start it.
//
//   node tests/browser/dev/mock-server.mjs [port] [tokens-file]     (default 8099)
//   QUORREL_BROWSER_BASE_URL=http://127.0.0.1:8099 npm test
//
// With a tokens file (lines "NAME SCOPE SHA256HEX", scope read or write, the
// hex SHA-256 of the token; # comments) the todo routes want a bearer token
// as the server's access control does, and GET /api/auth says whose it is.

import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = fileURLToPath(new URL('../../../web/', import.meta.url));
const port = Number(process.argv[2] ?? 8099);
const todos = new Map();
// SHA-256 hex -> { name, scope }; empty without a tokens file: everything is open.
const tokens = new Map();
if (process.argv[3]) {
  for (const line of (await readFile(process.argv[3], 'utf8')).split('\n')) {
    const [name, scope, hash] = line.replace(/#.*/, '').trim().split(/\s+/);
    if (hash) tokens.set(hash, { name, scope });
  }
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

function sendJSON(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(status === 204 ? undefined : `${JSON.stringify(value)}\n`);
}

function sendError(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
  res.end(`${message}\n`);
}

async function readTodo(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  if (text.trim() === '') throw new Error('EOF');
  const value = JSON.parse(text);
  if (typeof value !== 'object' || value === null) throw new Error('cannot unmarshal into Todo');
  return value;
}

function idNow() {
  const d = new Date();
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const tail = p(Number(process.hrtime.bigint() % 10000n), 4);
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}${tail}`;
}

/** Fills in defaults and stores; returns an error message or the saved todo. */
function complete(input, now, position) {
  const todo = {
    id: String(input.id ?? ''),
    title: String(input.title ?? ''),
    completed: Boolean(input.completed),
    dueAt: input.dueAt ?? null,
    content: String(input.content ?? ''),
    sortOrder: Number(input.sortOrder ?? 0),
    createdAt: input.createdAt ?? null,
    updatedAt: now.toISOString(),
  };
  if (todo.title.trim() === '') return { status: 400, message: 'todo title is required' };
  if (todo.id === '') todo.id = idNow();
  if (!todo.createdAt) todo.createdAt = now.toISOString();
  if (todo.sortOrder === 0) todo.sortOrder = position ?? now.getTime();
  if (todo.dueAt !== null && !/^\d{4}-\d{2}-\d{2}$/.test(todo.dueAt)) {
    return { status: 500, message: `Error 1292 (22007): Incorrect date value: '${todo.dueAt}' for column 'due_at' at row 1` };
  }
  return { todo };
}

function store(todo) {
  const old = todos.get(todo.id);
  todos.set(todo.id, { ...todo, createdAt: old ? old.createdAt : todo.createdAt });
}

function ordered() {
  return [...todos.values()].sort((a, b) => a.sortOrder - b.sortOrder || b.createdAt.localeCompare(a.createdAt));
}

/** Whose the request's bearer token is; answers the refusal itself and returns null when it may not go on. */
function access(req, res) {
  const m = /^Bearer +(\S+)$/.exec(req.headers.authorization ?? '');
  if (!m) {
    res.setHeader('WWW-Authenticate', 'Bearer');
    sendError(res, 401, 'missing bearer token');
    return null;
  }
  const who = tokens.get(createHash('sha256').update(m[1]).digest('hex'));
  if (!who) {
    res.setHeader('WWW-Authenticate', 'Bearer');
    sendError(res, 401, 'invalid token');
    return null;
  }
  if (who.scope !== 'write' && !['GET', 'HEAD'].includes(req.method)) {
    sendError(res, 403, 'insufficient scope');
    return null;
  }
  return who;
}

async function api(req, res, path) {
  res.setHeader('Content-Type', 'application/json');
  if (path === '/api/health') return sendJSON(res, 200, { status: 'ok' });
  const who = tokens.size > 0 ? access(req, res) : {};
  if (!who) return undefined;
  if (path === '/api/auth') return sendJSON(res, 200, who);
  if (path === '/api/todos') {
    if (req.method === 'GET') return sendJSON(res, 200, ordered());
    if (req.method !== 'POST') return sendError(res, 405, 'method not allowed');
    let body;
    try {
      body = await readTodo(req);
    } catch (err) {
      return sendError(res, 400, err.message);
    }
    const r = complete(body, new Date());
    if (!r.todo) return sendError(res, r.status, r.message);
    store(r.todo);
    return sendJSON(res, 200, r.todo);
  }
  if (path === '/api/todos/batch') {
    if (req.method !== 'PUT') return sendError(res, 405, 'method not allowed');
    let body;
    try {
      body = await readTodo(req);
    } catch (err) {
      return sendError(res, 400, err.message);
    }
    const now = new Date();
    const done = [];
    for (const [i, t] of (body.todos ?? []).entries()) {
      const r = complete(t, now, i + 1);
      if (!r.todo) return sendError(res, r.status, r.message);
      done.push(r.todo);
    }
    done.forEach(store);
    return sendJSON(res, 204);
  }
  const id = path.slice('/api/todos/'.length);
  if (id === '') return sendError(res, 400, 'missing id');
  if (req.method === 'GET') return todos.has(id) ? sendJSON(res, 200, todos.get(id)) : sendError(res, 404, 'not found');
  if (req.method === 'DELETE') return todos.delete(id) ? sendJSON(res, 204) : sendError(res, 404, 'not found');
  if (req.method !== 'PUT') return sendError(res, 405, 'method not allowed');
  let body;
  try {
    body = await readTodo(req);
  } catch (err) {
    return sendError(res, 400, err.message);
  }
  const r = complete({ ...body, id }, new Date());
  if (!r.todo) return sendError(res, r.status, r.message);
  store(r.todo);
  return sendJSON(res, 200, r.todo);
}

async function serveStatic(res, path) {
  let file = join(webDir, normalize(path));
  const info = await stat(file).catch(() => null);
  if (!info || info.isDirectory() || !file.startsWith(webDir)) file = join(webDir, 'index.html');
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  res.end(await readFile(file));
}

createServer(async (req, res) => {
  res.setHeader('Access-Control-Allow-Origin', '*');
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, DELETE, OPTIONS');
  res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
  if (req.method === 'OPTIONS') {
    res.writeHead(204);
    return res.end();
  }
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  try {
    const auth = tokens.size > 0 && path === '/api/auth';
    if (path === '/api/todos' || path.startsWith('/api/todos/') || path === '/api/health' || auth) await api(req, res, path);
    else await serveStatic(res, path);
  } catch (err) {
    if (!res.headersSent) sendError(res, 500, err.message);
  }
}).listen(port, '127.0.0.1', () => console.log(`mock todo server on http://127.0.0.1:${port}`));
