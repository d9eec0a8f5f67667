// The add form: a title alone, with its due date and notes behind "More".
// What is shown stays as the person left it, through every todo added.

const more = document.getElementById('add-more');
const extra = document.getElementById('add-extra');

function show(open) {
  extra.hidden = !open;
  more.setAttribute('aria-expanded', String(open));
}

export function start() {
  show(false);
  more.addEventListener('click', () => {
    const open = extra.hidden;
    show(open);
    if (open) extra.querySelector('input, textarea')?.focus();
  });
}
