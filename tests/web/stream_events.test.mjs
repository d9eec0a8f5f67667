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

test('the delay grows from about a second to thirty, at random within its upper half', () => {
  const cases = [[0, 1000], [1, 2000], [2, 4000], [4, 16000], [5, 30000], [9, 30000]];
  for (const [n, d] of cases) {
    assert.equal(backoff(n, () => 0), d / 2, `attempt ${n}, lowest`);
    assert.equal(backoff(n, () => 1), d, `attempt ${n}, highest`);
  }
});
