// The pure decisions of following the list's stream (web/stream_events.js):
// the event parser, a change applied to a list, and the delay before opening
// the stream again.

import { test } from 'node:test';
import assert from 'node:assert/strict';

const { EventParser, applyChange, backoff } = await import(new URL('../../web/stream_events.js', import.meta.url));

test('the parser completes events as their chunks arrive, whatever the cuts', () => {
  const text = 'retry: 2500\n\nid: v1\ndata: {"a":1}\n\n: keep-alive\n\nevent: reconnect\nretry: 3000\ndata: {}\n\nid: v2\r\ndata: x\r\ndata: y\r\n\r\n';
  const want = [
    { id: '', event: '', data: '', retry: '2500' },
    { id: 'v1', event: '', data: '{"a":1}', retry: '' },
    { id: '', event: 'reconnect', data: '{}', retry: '3000' },
    { id: 'v2', event: '', data: 'x\ny', retry: '' },
  ];
  for (const size of [1, 2, 3, 7, text.length]) {
    const parser = new EventParser();
    const got = [];
    for (let i = 0; i < text.length; i += size) got.push(...parser.push(text.slice(i, i + size)));
    assert.deepEqual(got, want, `chunks of ${size}`);
  }
});

test('a change replaces, adds and removes todos and keeps the server order', () => {
  const t = (id, sortOrder, createdAt, title = id) => ({ id, sortOrder, createdAt, title });
  const list = [t('a', 1, '2030-01-01T00:00:00Z'), t('b', 2, '2030-01-01T00:00:00Z')];
  const cases = [
    { name: 'reset', change: { reset: true, saved: [t('c', 5, '2030-01-01T00:00:00Z')], deleted: [] }, want: ['c'] },
    { name: 'saved joins in order', change: { saved: [t('c', 1, '2030-02-01T00:00:00Z')], deleted: [] }, want: ['c', 'a', 'b'] },
    { name: 'saved replaces', change: { saved: [t('a', 3, '2030-01-01T00:00:00Z', 'moved')], deleted: [] }, want: ['b', 'a'] },
    { name: 'deleted goes, unknown ignored', change: { saved: [], deleted: ['a', 'zz'] }, want: ['b'] },
  ];
  for (const c of cases) {
    assert.deepEqual(applyChange(list, c.change).map((x) => x.id), c.want, c.name);
  }
  assert.equal(list.length, 2, 'the list given is left as it was');
});

test('a few changes to a long list land where a sort of the whole list puts them', () => {
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const at = (n) => new Date(Date.UTC(2030, 0, 1) + n * 1000).toISOString();
  const t = (id) => ({ id, sortOrder: random(50), createdAt: at(random(100000)), title: id });
  const reference = (todos, change) => {
    const byId = new Map(todos.map((x) => [x.id, x]));
    for (const x of change.saved) byId.set(x.id, x);
    for (const id of change.deleted) byId.delete(id);
    return [...byId.values()].sort((a, b) => a.sortOrder - b.sortOrder || Date.parse(b.createdAt) - Date.parse(a.createdAt));
  };
  let list = applyChange([], { reset: true, saved: Array.from({ length: 300 }, (_, i) => t(`t${i}`)) });
  for (let step = 0; step < 200; step += 1) {
    const pick = () => list[random(list.length)];
    const change = { saved: [], deleted: [] };
    for (let k = random(4); k >= 0; k -= 1) {
      const kind = random(4);
      if (kind === 0) change.saved.push(t(`n${step}-${k}`)); // joins
      else if (kind === 1) change.saved.push({ ...pick(), title: 'renamed' }); // keeps its place
      else if (kind === 2) change.saved.push({ ...pick(), sortOrder: random(50) }); // moves
      else change.deleted.push(pick().id);
    }
    const want = reference(list, change).map((x) => x.id);
    list = applyChange(list, change);
    assert.deepEqual(list.map((x) => x.id), want, `step ${step}`);
  }
});

test('the delay grows from about a second to thirty, at random within its upper half', () => {
  const cases = [[0, 1000], [1, 2000], [2, 4000], [4, 16000], [5, 30000], [9, 30000]];
  for (const [n, d] of cases) {
    assert.equal(backoff(n, () => 0), d / 2, `attempt ${n}, lowest`);
    assert.equal(backoff(n, () => 1), d, `attempt ${n}, highest`);
  }
});
