// Edits against a shared list: an open editor whose todo someone else changed
// or deleted meanwhile keeps what the person typed, says what happened and
// asks them to keep theirs or take the other version.

import { h, quoted } from '/dom.js';
import { sameEdit, sameTodo, state } from '/state.js';

export function setConflict(draft, conflict, theirs) {
  draft.conflict = conflict;
  draft.theirs = conflict === 'changed' ? theirs : undefined;
}

/**
 * The server's fresh list as the page shows it: todos deleted by someone else
 * stay where they were while their editor is open, and every open editor whose
 * todo changed or went meanwhile is marked with the conflict, or cleared of
 * one that no longer holds.
 */
export function withDrafts(todos) {
  const fresh = new Map(todos.map((t) => [t.id, t]));
  const next = [...todos];
  state.gone.clear();
  state.todos.forEach((old, index) => {
    const draft = state.drafts.get(old.id);
    if (!draft || fresh.has(old.id)) return;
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
      if (draft.conflict === 'deleted' || (draft.conflict === 'changed' && sameEdit(now, draft))) setConflict(draft, null);
    } else if (draft.theirs === undefined || !sameTodo(draft.theirs, now)) {
      setConflict(draft, 'changed', now);
    }
  }
  return next;
}

/** Tells, in the editor, that someone else changed or deleted the todo meanwhile, and offers the two ways on. */
export function renderConflict(draft) {
  if (!draft.conflict) return null;
  const text = draft.conflict === 'deleted'
    ? 'Someone else deleted this todo while you were editing it. Keep yours to save it again, or take theirs to let it go.'
    : `Someone else changed this todo while you were editing it (now ${quoted(draft.theirs.title)}). Keep yours to save over theirs, or take theirs to drop your changes.`;
  return h('div', { class: 'edit-conflict', role: 'alert', 'data-role': 'conflict' },
    h('p', { class: 'edit-conflict-text', text }),
    h('div', { class: 'form-actions' },
      h('button', { type: 'button', 'data-role': 'keep-mine', text: 'Keep mine' }),
      h('button', { type: 'button', 'data-role': 'take-theirs', text: 'Take theirs' })));
}
