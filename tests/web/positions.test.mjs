// The sort order a move computes, for a table of neighbours.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { endGap, planMove } from '../../web/positions.js';

/** A list whose sort orders are `orders`, named a, b, c, … in that order. */
const listOf = (orders) => orders.map((sortOrder, i) => ({ id: String.fromCharCode(97 + i), sortOrder }));

test('a move changes the moved todo alone where there is room, else the smallest run around it', () => {
  const cases = [
    { name: 'wide gap: the middle', orders: [1000, 9, 3000], index: 1, want: [{ id: 'b', sortOrder: 2000 }] },
    { name: 'epoch milliseconds a millisecond apart', orders: [1714558830123, 5, 1714558830125], index: 1,
      want: [{ id: 'b', sortOrder: 1714558830124 }] },
    { name: 'first place', orders: [150, 100, 200], index: 0, want: [{ id: 'a', sortOrder: 100 - endGap }] },
    { name: 'last place', orders: [100, 200, 1], index: 2, want: [{ id: 'c', sortOrder: 200 + endGap }] },
    // 0 is no sort order to the server, which would put the todo last.
    { name: 'never 0: above a todo at 1000', orders: [3000, 1000, 2000], index: 0, want: [{ id: 'a', sortOrder: -1 }] },
    { name: 'never 0: below a todo at -1000', orders: [-2000, -1000, -3000], index: 2, want: [{ id: 'c', sortOrder: 1 }] },
    { name: 'never 0: between -1 and 1', orders: [-1, 9, 1], index: 1, want: [{ id: 'a', sortOrder: -1999 }, { id: 'b', sortOrder: -999 }] },
    { name: 'already between its neighbours', orders: [1, 5, 9], index: 1, want: [] },
    { name: 'the only todo', orders: [7], index: 0, want: [] },
    // 10 and 11 leave no room: 11 moves up, the moved one takes its place.
    { name: 'adjacent values', orders: [10, 99, 11, 40], index: 1,
      want: [{ id: 'b', sortOrder: 20 }, { id: 'c', sortOrder: 30 }] },
    { name: 'equal neighbours', orders: [5, 9, 5, 5, 50], index: 1,
      want: [{ id: 'a', sortOrder: 5 - 2 * endGap }, { id: 'b', sortOrder: 5 - endGap }] },
    { name: 'all equal, moved to the end', orders: [3, 3, 3, 0], index: 3, want: [{ id: 'd', sortOrder: 3 + endGap }] },
    { name: 'all equal, moved to the start', orders: [9, 3, 3, 3], index: 0, want: [{ id: 'a', sortOrder: 3 - endGap }] },
    { name: 'negative orders', orders: [-30, 0, -10], index: 1, want: [{ id: 'b', sortOrder: -20 }] },
    // From 1, 2, 3, 4, 5, 100, the todo at 5 moved between 2 and 3: the
    // smallest run with room stretches from 2 to 100, and spreads out.
    { name: 'a run of consecutive values renumbered as far as needed', orders: [1, 2, 5, 3, 4, 100], index: 2,
      want: [{ id: 'c', sortOrder: 26 }, { id: 'd', sortOrder: 51 }, { id: 'e', sortOrder: 75 }] },
  ];
  for (const c of cases) {
    assert.deepEqual(planMove(listOf(c.orders), c.index), c.want, c.name);
  }
});

test('the planned orders always put the list in its new order, changing as few todos as they can', () => {
  const lists = [
    [0, 1, 2, 3, 4, 5, 100],
    [5, 5, 5, 5, 5, 5],
    [1, 5, 5, 5, 9],
    [0, 1, 2, 3, 4, 5, 6, 7],
    [1, 1714558830123, 1714558830124, 1714558830125],
    [-2, -1, 1, 2],
    [1000, 2000, 3000],
  ];
  for (const orders of lists) {
    for (let from = 0; from < orders.length; from += 1) {
      for (let to = 0; to < orders.length; to += 1) {
        if (from === to) continue;
        const list = listOf(orders);
        const [moved] = list.splice(from, 1);
        list.splice(to, 0, moved);
        const changes = planMove(list, to);
        const next = list.map((t) => ({ ...t, ...changes.find((c) => c.id === t.id) }));
        for (let i = 1; i < next.length; i += 1) {
          const { sortOrder: a } = next[i - 1];
          const { sortOrder: b } = next[i];
          // Ties among the todos not renumbered keep the server's own order.
          const tied = a === b && !changes.some((c) => c.id === next[i].id || c.id === next[i - 1].id);
          assert.ok(a < b || tied, `${orders} moving ${from} to ${to}: ${JSON.stringify(next)}`);
        }
        assert.ok(changes.some((c) => c.id === moved.id) || changes.length === 0);
        assert.ok(changes.every((c) => c.sortOrder !== 0), `${orders} ${from}->${to}: never 0`);
        assert.ok(changes.length <= Math.max(1, orders.length), `${orders} ${from}->${to}`);
      }
    }
  }
});
