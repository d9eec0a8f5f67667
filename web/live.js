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
import * as api from '/api.js';
import { EventParser, applyChange, backoff } from '/stream_events.js';

const lockName = 'quorrel-live';
// The first event comes at once; a stream without one this long is held back.
const firstEventWithin = 10000;
// The server sends a comment at least every 15 s by default.
const silenceLimit = 45000;

const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(lockName) : null;
let handlers = { list: () => {}, live: () => {} };
let leading = false;
let current = null; // { todos, version } the stream reached, in the leading tab
let isLive = false;
// Whether another tab of this browser has said hello. Tabs take the lock in
// the order they start, so the tab that leads is the oldest: it has heard
// every other tab there is. Without others, a list reached goes to no one.
let others = false;

function setLive(value) {
  isLive = value;
  handlers.live(value);
  if (leading) channel?.postMessage({ type: 'live', live: value });
}

function publish() {
  handlers.list(current.todos, current.version);
  if (others) channel.postMessage({ type: 'list', todos: current.todos, version: current.version });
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
      if (data.type === 'hello') others = true;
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
