// The field-by-field merge of an edit with someone else's change to the same
// todo, against the version the edit started from. A pure function.

/** The fields an edit form changes, with the words the page uses for them. */
export const editFields = [
  { name: 'title', label: 'Title' },
  { name: 'dueAt', label: 'Due date' },
  { name: 'content', label: 'Notes' },
];

// A missing due date or note and an empty one are the same to the person.
const value = (todo, name) => todo[name] ?? '';

/**
 * Merges `mine` (the edit) and `theirs` (what is stored now) against `base`
 * (what the edit started from), field by field: a field only I changed takes
 * mine, a field only they changed keeps theirs, a field both changed alike
 * is that value. Returns { merged, asked }: `merged` holds a value for every
 * edit field (mine where both changed it differently), and `asked` the names
 * of the fields both changed to different values, which only the person can
 * decide.
 */
export function mergeEdit(base, mine, theirs) {
  const merged = {};
  const asked = [];
  for (const { name } of editFields) {
    const [b, m, t] = [value(base, name), value(mine, name), value(theirs, name)];
    if (m === b) merged[name] = t;
    else if (t === b || t === m) merged[name] = m;
    else {
      merged[name] = m;
      asked.push(name);
    }
  }
  return { merged, asked };
}
