// Drag and drop with pointer events, so that mouse, pen and touch all work.
// While dragging, the item moves among its siblings, and the page scrolls when
// the pointer nears the top or bottom edge, as far as the rows the page holds
// (the todos near the viewport, render.js); the drop saves the order.

import { el } from '/dom.js';
import { moveTo } from '/order.js';
import { render } from '/render.js';
import { state } from '/state.js';

let drag = null;
const scrollEdge = 56; // px from the viewport's edge where dragging scrolls

export function startDrag(event) {
  const handle = event.target.closest('[data-role="handle"]');
  if (!handle || event.button !== 0 || drag) return;
  event.preventDefault();
  const li = handle.closest('li[data-id]');
  drag = { id: li.dataset.id, li, pointerId: event.pointerId, startY: event.clientY, y: event.clientY, moved: false, frame: 0 };
  state.dragging = true;
  li.classList.add('is-dragging');
  el.list.classList.add('is-sorting');
  document.addEventListener('pointermove', dragMove);
  document.addEventListener('pointerup', dragEnd);
  document.addEventListener('pointercancel', dragEnd);
  drag.frame = requestAnimationFrame(autoScroll);
}

/**
 * Puts the dragged item before the first other item whose middle lies below
 * the pointer: found by halving, as the items stand in order from the top,
 * so that a long list costs a few boxes a move.
 */
function placeDragged() {
  const items = el.list.children;
  const dragged = Array.prototype.indexOf.call(items, drag.li);
  const other = (k) => items[k < dragged ? k : k + 1]; // the k-th item but the dragged one
  const middle = (li) => {
    const box = li.getBoundingClientRect();
    return box.top + box.height / 2;
  };
  let lo = 0;
  let hi = items.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (drag.y >= middle(other(mid))) lo = mid + 1;
    else hi = mid;
  }
  const before = lo < items.length - 1 ? other(lo) : null;
  if (before ? drag.li.nextElementSibling !== before : el.list.lastElementChild !== drag.li) {
    el.list.insertBefore(drag.li, before);
  }
}

function dragMove(event) {
  if (!drag || event.pointerId !== drag.pointerId) return;
  event.preventDefault();
  drag.y = event.clientY;
  drag.moved ||= Math.abs(drag.y - drag.startY) > 4;
  placeDragged();
}

function autoScroll() {
  if (!drag) return;
  drag.frame = requestAnimationFrame(autoScroll);
  if (!drag.moved) return; // a press near the edge alone does not scroll
  const fromBottom = window.innerHeight - drag.y;
  let step = 0;
  if (drag.y < scrollEdge) step = -Math.ceil((scrollEdge - drag.y) / 4);
  else if (fromBottom < scrollEdge) step = Math.ceil((scrollEdge - fromBottom) / 4);
  // No further than the rows the page holds (render.js keeps them while a drag lasts): a longer way is Alt+Arrow's.
  if (step < 0 && el.list.firstElementChild.getBoundingClientRect().top >= 0) step = 0;
  if (step > 0 && el.list.lastElementChild.getBoundingClientRect().bottom <= window.innerHeight) step = 0;
  if (step !== 0) {
    const before = window.scrollY;
    window.scrollBy(0, step);
    if (window.scrollY !== before) placeDragged();
  }
}

function dragEnd(event) {
  if (!drag || event.pointerId !== drag.pointerId) return;
  document.removeEventListener('pointermove', dragMove);
  document.removeEventListener('pointerup', dragEnd);
  document.removeEventListener('pointercancel', dragEnd);
  const { id, li, frame } = drag;
  cancelAnimationFrame(frame);
  drag = null;
  state.dragging = false;
  li.classList.remove('is-dragging');
  el.list.classList.remove('is-sorting');
  // Where it lands among all the todos, the list showing only some: before the next shown one, or after the one above.
  const rest = state.todos.filter((t) => t.id !== id);
  const next = li.nextElementSibling?.dataset.id;
  const target = next ? rest.findIndex((t) => t.id === next) : rest.findIndex((t) => t.id === li.previousElementSibling?.dataset.id) + 1;
  if (event.type === 'pointercancel' || target === state.todos.findIndex((t) => t.id === id)) {
    render(); // put the items back where the state has them
    return;
  }
  moveTo(id, target);
}
