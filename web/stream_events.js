// The pure decisions of following the list's stream (live.js): reading
// text/event-stream into events, applying a change to a list, and the delay
// before opening the stream again.

/** Splits a text/event-stream body into events, as its chunks arrive. */
export class EventParser {
  #rest = '';
  #event = { id: '', event: '', data: [], retry: '' };

  /** Takes the next chunk of text; returns the events it completed: { id, event, data, retry }. */
  push(text) {
    const out = [];
    let buffer = this.#rest + text;
    // A CR at the end may be the first half of a CR LF: it waits for the next chunk.
    const held = buffer.endsWith('\r');
    if (held) buffer = buffer.slice(0, -1);
    const lines = buffer.split(/\r\n|\r|\n/);
    this.#rest = lines.pop() + (held ? '\r' : '');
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
