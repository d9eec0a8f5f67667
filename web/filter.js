// Which of the list's todos the page shows: every one, for now.

/** Whether the list on the page shows `todo`. */
export const shown = (todo) => Boolean(todo);
