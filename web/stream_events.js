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
const created = (t) => Date.parse(t.createdAt);
const byListOrder = (a, b) => a.sortOrder - b.sortOrder || created(b) - created(a);

/** `todos` in the server's order, each creation time read once. */
function sorted(todos) {
  const keyed = todos.map((t) => ({ t, order: t.sortOrder, at: created(t) }));
  keyed.sort((a, b) => a.order - b.order || b.at - a.at);
  return keyed.map((k) => k.t);
}

// Above this many todos saved or deleted at once, the list is sorted anew;
// below, each goes to its place by halving, so that one change to a long
// list costs a few comparisons instead of a sort.
const fewChanges = 64;

/**
 * The list `todos` (in the server's order) after a change { reset, saved,
 * deleted }: with reset the saved todos are the whole list; otherwise they
 * replace or join the todos of their identifiers, and the deleted ones go.
 * In the server's order; `todos` itself is left as it was.
 */
export function applyChange(todos, change) {
  const saved = change.saved ?? [];
  const deleted = change.deleted ?? [];
  if (change.reset) return sorted(saved);
  if (saved.length + deleted.length > fewChanges) {
    const byId = new Map(todos.map((t) => [t.id, t]));
    for (const t of saved) byId.set(t.id, t);
    for (const id of deleted) byId.delete(id);
    return sorted([...byId.values()]);
  }
  const out = todos.slice();
  const joining = new Map(); // id -> a saved todo that is new, or whose place changes
  for (const t of saved) {
    const i = out.findIndex((o) => o.id === t.id);
    if (i >= 0 && out[i].sortOrder === t.sortOrder && out[i].createdAt === t.createdAt) {
      out[i] = t;
      continue;
    }
    if (i >= 0) out.splice(i, 1);
    joining.set(t.id, t);
  }
  const drop = new Set(deleted);
  const list = drop.size > 0 ? out.filter((o) => !drop.has(o.id)) : out;
  for (const t of joining.values()) {
    if (drop.has(t.id)) continue;
    // After every todo before it or tied with it, where a stable sort puts one that joins last.
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (byListOrder(list[mid], t) <= 0) lo = mid + 1;
      else hi = mid;
    }
    list.splice(lo, 0, t);
  }
  return list;
}

/** The wait before attempt `n` (0 first) to open the stream again: within [d/2, d], d = 1 s · 2^n up to 30 s. */
export function backoff(n, random = Math.random) {
  const d = Math.min(30000, 1000 * 2 ** Math.min(n, 5));
  return Math.round(d / 2 + (random() * d) / 2);
}
