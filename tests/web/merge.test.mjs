// The field-by-field merge of an edit with someone else's change.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mergeEdit } from '../../web/merge.js';

const base = { title: 'Renew passport', dueAt: '2031-02-03', content: '' };

test('a field only one side changed takes that side; only a field both changed differently is asked', () => {
  const cases = [
    { name: 'nobody changed anything', mine: {}, theirs: {}, merged: {}, asked: [] },
    { name: 'mine only', mine: { title: 'Renew passports' }, theirs: {}, merged: { title: 'Renew passports' }, asked: [] },
    { name: 'theirs only', mine: {}, theirs: { dueAt: '2031-03-01', content: 'form B' },
      merged: { dueAt: '2031-03-01', content: 'form B' }, asked: [] },
    { name: 'different fields', mine: { title: 'Renew passports' }, theirs: { dueAt: '2031-03-01', content: 'form B' },
      merged: { title: 'Renew passports', dueAt: '2031-03-01', content: 'form B' }, asked: [] },
    { name: 'the same change on both sides', mine: { content: 'form B' }, theirs: { content: 'form B' },
      merged: { content: 'form B' }, asked: [] },
    { name: 'both changed one field differently', mine: { title: 'A', content: 'mine' }, theirs: { title: 'B' },
      merged: { title: 'A', content: 'mine' }, asked: ['title'] },
    { name: 'a cleared due date against a changed one', mine: { dueAt: '' }, theirs: { dueAt: '2031-03-01' },
      merged: { dueAt: '' }, asked: ['dueAt'] },
    { name: 'null and empty are the same', mine: { dueAt: '' }, theirs: { dueAt: null }, merged: { dueAt: '' }, asked: [] },
  ];
  for (const c of cases) {
    const got = mergeEdit(base, { ...base, ...c.mine }, { ...base, ...c.theirs });
    assert.deepEqual(got.merged, { ...base, ...c.merged }, c.name);
    assert.deepEqual(got.asked, c.asked, c.name);
  }
});
