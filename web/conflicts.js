// Edits against a shared list. An edit meeting someone else's change to the
// same todo is merged field by field against the version it started from
// (merge.js): only a field both changed, to different values, is asked
// about, showing both values. An edit meeting a delete offers to restore the
// todo with the person's changes.

import { h, quoted } from '/dom.js';
import { mergeEdit, editFields } from '/merge.js';
import { sameEdit, sameTodo, state } from '/state.js';
import { openTodoDeleted } from '/trash.js';

/** Marks `draft` with a conflict ('changed', with their version and the fields asked; 'deleted'), or none. */
export function setConflict(draft, conflict, theirs, asked = []) {
  draft.conflict = conflict;
  draft.theirs = conflict === 'changed' ? theirs : undefined;
  draft.asked = conflict === 'changed' ? asked : [];
}

/** The fields of an open edit that both the person and someone else (`now`) changed differently. */
export const askedFields = (draft, now) => mergeEdit(draft.base, draft, now).asked;

/**
 * The server's fresh list as the page shows it: todos deleted by someone else
 * stay where they were while their editor is open, and every open editor whose
 * todo went, or changed a field the person changed too, is marked with the
 * conflict, or cleared of one that no longer holds. Changes to other fields
 * are merged when the edit is saved.
 */
export function withDrafts(todos) {
  const fresh = new Map(todos.map((t) => [t.id, t]));
  const next = [...todos];
  state.gone.clear();
  state.todos.forEach((old, index) => {
    if (fresh.has(old.id)) return;
    // The todo open at /todos/ID went: say so rather than let it vanish.
    if (old.id === state.openId) queueMicrotask(() => openTodoDeleted(old));
    const draft = state.drafts.get(old.id);
    if (!draft) return;
    state.gone.add(old.id);
    next.splice(Math.min(index, next.length), 0, old);
    if (!draft.conflict && !draft.recreate) setConflict(draft, 'deleted');
  });
  for (const [id, draft] of state.drafts) {
    const now = fresh.get(id);
    if (!now) continue;
    draft.recreate = false;
    if (sameEdit(now, draft.base) || sameEdit(now, draft)) {
      // Their change is not one the editor makes (a completion, a move), or is the same as ours.
      draft.base = now;
      if (draft.conflict) setConflict(draft, null);
      continue;
    }
    const asked = askedFields(draft, now);
    if (asked.length === 0) {
      if (draft.conflict) setConflict(draft, null);
    } else if (draft.theirs === undefined || !sameTodo(draft.theirs, now)) {
      setConflict(draft, 'changed', now, asked);
    }
  }
  return next;
}

const shown = (name, todo) => {
  const v = todo[name] ?? '';
  if (v === '') return name === 'title' ? '(untitled)' : '(none)';
  return name === 'title' ? quoted(v) : `“${v}”`;
};

/** Tells, in the editor, what someone else did meanwhile, and offers the ways on. */
export function renderConflict(draft) {
  if (!draft.conflict) return null;
  if (draft.conflict === 'deleted') {
    return h('div', { class: 'edit-conflict', role: 'alert', 'data-role': 'conflict' },
      h('p', {
        class: 'edit-conflict-text',
        text: 'Someone else deleted this todo while you were editing it. Restore it with your changes, or let it go.',
      }),
      h('div', { class: 'form-actions' },
        h('button', { type: 'button', 'data-role': 'keep-mine', text: 'Restore with my changes' }),
        h('button', { type: 'button', 'data-role': 'take-theirs', text: 'Let it go' })));
  }
  const fields = editFields.filter(({ name }) => draft.asked.includes(name));
  return h('div', { class: 'edit-conflict', role: 'alert', 'data-role': 'conflict' },
    h('p', {
      class: 'edit-conflict-text',
      text: `Someone else changed ${fields.length === 1 ? 'a field' : 'fields'} you changed too. ` +
        'Their other changes and yours are kept; for these, keep yours or take theirs:',
    }),
    h('ul', { class: 'edit-conflict-fields' },
      fields.map(({ name, label }) => h('li', { 'data-field': name },
        `${label}: yours ${shown(name, draft)}, theirs ${shown(name, draft.theirs)}`))),
    h('div', { class: 'form-actions' },
      h('button', { type: 'button', 'data-role': 'keep-mine', text: 'Keep mine' }),
      h('button', { type: 'button', 'data-role': 'take-theirs', text: 'Take theirs' })));
}
