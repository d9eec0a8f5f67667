// Following the list as the server pushes its changes: one stream of the
// server's events (GET /api/todos as text/event-stream) per browser.
//
// The tab that holds the Web Lock "quorrel-live" reads the stream and hands
// every list it reaches to the browser's other tabs over a BroadcastChannel
// of the same name; when it closes, another tab takes the lock and the
// stream. Many tabs thus hold one connection of the six HTTP/1.1 allows per
// origin. The stream is read with fetch, so that it carries the bearer
// token, which EventSource could not send. It comes back after a loss with
// the last version it reached, after a delay that grows from about one
// second to thirty, at random within it; a stream that opens but brings
// nothing within ten seconds (a proxy holding it back) counts as lost.
// While no stream can be had, the page is told so and polls instead.
//
// The pure parts (the event parser, a change applied to a list, the delay)
// are exported for tests.

import * as api from '/api.js';

const lockName = 'quorrel-live';
// The first event comes at once; a stream without one this long is held back.
const firstEventWithin = 10000;
// The server sends a comment at least every 15 s by default.
const silenceLimit = 45000;

/** Splits a text/event-stream body into events, as its chunks arrive. */
export class EventParser {
  #rest = '';
  #event = { id: '', event: '', data: [], retry: '' };

  /** Takes the next chunk of text; returns the events it completed: { id, event, data, retry }. */
  push(text) {
    const out = [];
    const lines = (this.#rest + text).split(/\r\n|\r|\n/);
    this.#rest = lines.pop();
    for (const line of lines) {
      if (line === '') {
        const e = this.#event;
        if (e.data.length > 0 || e.event || e.retry) out.push({ id: e.id, event: e.event, data: e.data.join('\n'), retry: e.retry });
        this.#event = { id: '', event: '', data: [], retry: '' };
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'data') this.#event.data.push(value);
      else if (field === 'id' || field === 'event' || field === 'retry') this.#event[field] = value;
    }
    return out;
  }
}

/** The server's order of the list: by sortOrder, then the newest first. */
const byListOrder = (a, b) => a.sortOrder - b.sortOrder || Date.parse(b.createdAt) - Date.parse(a.createdAt);

/**
 * The list `todos` after a change { reset, saved, deleted }: with reset the
 * saved todos are the whole list; otherwise they replace or join the todos of
 * their identifiers, and the deleted ones go. In the server's order.
 */
export function applyChange(todos, change) {
  const byId = new Map(change.reset ? [] : todos.map((t) => [t.id, t]));
  for (const t of change.saved ?? []) byId.set(t.id, t);
  for (const id of change.deleted ?? []) byId.delete(id);
  return [...byId.values()].sort(byListOrder);
}

/** The wait before attempt `n` (0 first) to open the stream again: within [d/2, d], d = 1 s · 2^n up to 30 s. */
export function backoff(n, random = Math.random) {
  const d = Math.min(30000, 1000 * 2 ** Math.min(n, 5));
  return Math.round(d / 2 + (random() * d) / 2);
}

const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(lockName) : null;
let handlers = { list: () => {}, live: () => {} };
let leading = false;
let current = null; // { todos, version } the stream reached, in the leading tab
let isLive = false;

function setLive(value) {
  isLive = value;
  handlers.live(value);
  if (leading) channel?.postMessage({ type: 'live', live: value });
}

function publish() {
  handlers.list(current.todos, current.version);
  channel?.postMessage({ type: 'list', todos: current.todos, version: current.version });
}

/** Reads one stream until it ends; resolves with whether any event came. */
async function readStream(signal) {
  const response = await api.streamList(current?.version ?? null, signal);
  if (!response.ok || !(response.headers.get('Content-Type') ?? '').startsWith('text/event-stream')) {
    throw new Error(`no stream (${response.status})`);
  }
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new EventParser();
  let got = false;
  let timer = 0;
  const watch = (ms) => {
    clearTimeout(timer);
    timer = setTimeout(() => reader.cancel().catch(() => {}), ms);
  };
  watch(firstEventWithin);
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return got;
      if (got) watch(silenceLimit);
      for (const e of parser.push(value)) {
        if (e.event === 'reconnect' || e.event === 'end') return got;
        if (!e.data) continue;
        const change = JSON.parse(e.data);
        current = { todos: applyChange(current?.todos ?? [], change), version: e.id };
        if (!got) setLive(true);
        got = true;
        watch(silenceLimit);
        publish();
      }
    }
  } finally {
    clearTimeout(timer);
  }
}

async function lead() {
  leading = true;
  for (let attempt = 0; ; ) {
    const stop = new AbortController();
    let got = false;
    try {
      got = await readStream(stop.signal);
    } catch {
      // Told below, by polling meanwhile.
    }
    stop.abort();
    if (isLive) setLive(false);
    attempt = got ? 0 : attempt + 1;
    await new Promise((resolve) => setTimeout(resolve, backoff(attempt)));
  }
}

/**
 * Starts following: `list(todos, version)` gets every list the stream
 * reaches (the version is the list's entity tag without its quotes), and
 * `live(isLive)` is told when the stream is had and when it is lost.
 */
export function start(on) {
  handlers = on;
  if (channel) {
    channel.onmessage = ({ data }) => {
      if (data.type === 'hello' && leading && current) {
        channel.postMessage({ type: 'live', live: isLive });
        if (isLive) channel.postMessage({ type: 'list', todos: current.todos, version: current.version });
      }
      if (leading) return;
      if (data.type === 'live') {
        isLive = data.live;
        handlers.live(data.live);
      }
      if (data.type === 'list') handlers.list(data.todos, data.version);
    };
    channel.postMessage({ type: 'hello' });
  }
  // Held for as long as the tab lives; without Web Locks every tab leads.
  if (navigator.locks && channel) navigator.locks.request(lockName, () => lead());
  else lead();
}
