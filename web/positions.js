// The sort order a move gives: the moved todo alone takes a value between
// its new neighbours'; only where they leave no room (adjacent or equal
// values) is the smallest run of todos around it renumbered. A pure function
// of the list, with no access to the page.

/** The gap left at either end of the list, in sort-order units (a second of creation times). */
export const endGap = 1000;

/**
 * The new sort orders after the todo at `index` of `list` (the list already in
 * its new order, each entry with `id` and `sortOrder`) was moved there:
 * [{ id, sortOrder }] for every todo whose sort order changes, in list order;
 * the moved todo alone unless its neighbours leave no room. Empty when the
 * moved todo already sorts between them.
 */
export function planMove(list, index) {
  const n = list.length;
  if (index < 0 || index >= n) return [];
  const value = (i) => BigInt(list[i].sortOrder);
  const below = index > 0 ? value(index - 1) : null;
  const above = index < n - 1 ? value(index + 1) : null;
  const own = value(index);
  if ((below === null || below < own) && (above === null || own < above)) return [];
  for (let size = 1; size <= n; size += 1) {
    const starts = [];
    for (let lo = Math.max(0, index - size + 1); lo <= Math.min(index, n - size); lo += 1) starts.push(lo);
    // Windows of `size` todos holding the moved one: the nearest to centred
    // first, then those with neighbours on both sides (which keep the values
    // within the list's range).
    const open = (lo) => (lo === 0 || lo + size === n ? 1 : 0);
    starts.sort((a, b) => Math.abs(2 * a + size - 1 - 2 * index) - Math.abs(2 * b + size - 1 - 2 * index) ||
      open(a) - open(b) || a - b);
    for (const lo of starts) {
      const values = spread(lo > 0 ? value(lo - 1) : null, lo + size < n ? value(lo + size) : null, size);
      if (!values) continue;
      const changes = [];
      for (let k = 0; k < size; k += 1) {
        const next = Number(values[k]);
        if (BigInt(list[lo + k].sortOrder) !== values[k]) changes.push({ id: list[lo + k].id, sortOrder: next });
      }
      return changes;
    }
  }
  return [];
}

/**
 * `count` increasing integers strictly between `low` and `high` (null: no
 * bound on that side), spread evenly, none of them 0 (which the server reads
 * as "no sort order yet" and replaces with the save time); null when there
 * are not that many.
 */
function spread(low, high, count) {
  const values = spreadAny(low, high, count);
  if (!values || !values.includes(0n)) return values;
  if (high === null) return values.map((v) => (v >= 0n ? v + 1n : v));
  if (low === null) return values.map((v) => (v <= 0n ? v - 1n : v));
  // One slot more, and the one at 0 left out.
  const wider = spreadAny(low, high, count + 1);
  if (!wider) return null;
  const at = wider.indexOf(0n);
  wider.splice(at < 0 ? count : at, 1);
  return wider;
}

function spreadAny(low, high, count) {
  const c = BigInt(count);
  const gap = BigInt(endGap);
  if (low !== null && high !== null) {
    if (high - low - 1n < c) return null;
    return Array.from({ length: count }, (_, k) => low + ((high - low) * BigInt(k + 1)) / (c + 1n));
  }
  if (low !== null) return Array.from({ length: count }, (_, k) => low + gap * BigInt(k + 1));
  if (high !== null) return Array.from({ length: count }, (_, k) => high - gap * (c - BigInt(k)));
  return Array.from({ length: count }, (_, k) => gap * BigInt(k + 1));
}
