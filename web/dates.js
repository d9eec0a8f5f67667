// Due dates are calendar dates ("YYYY-MM-DD"), not instants: they are shown
// and compared as the same day everywhere, whatever the person's time zone.

const calendarDate = /^(\d{4})-(\d{2})-(\d{2})$/;

// Formatting in UTC a Date built in UTC keeps the day as written.
const dueFormat = new Intl.DateTimeFormat(undefined, {
  weekday: 'short',
  year: 'numeric',
  month: 'short',
  day: 'numeric',
  timeZone: 'UTC',
});

/** The due date in the person's locale; text that is not a date is shown as it is. */
export function formatDue(due) {
  const m = calendarDate.exec(due ?? '');
  if (!m) return due ?? '';
  const date = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return Number.isNaN(date.getTime()) ? due : dueFormat.format(date);
}

/** Today in the person's own time zone, as "YYYY-MM-DD". */
export function today(now = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/** Whether the due date lies before today; false for text that is not a date. */
export function isOverdue(due, now = new Date()) {
  return calendarDate.test(due ?? '') && due < today(now);
}

/** An instant from the API in the person's locale and zone, or '' when unreadable. */
export function formatInstant(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime()) || date.getUTCFullYear() <= 1) return '';
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}
