// Drives the bundled web front end in Debian's Chromium against a running
// server (with its static directory set to web/) and checks every change
// through the JSON API, so a page that only looks right does not pass.
//
//   QUORREL_BROWSER_BASE_URL=http://127.0.0.1:8080 npm test
//
// The list is shared, so each test works only on todos it created (titles
// carry a per-run tag) and deletes them afterwards. The last test leaves a
// screenshot of the page in docs/screenshot.png, or in the file named by
// QUORREL_BROWSER_SCREENSHOT.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdir } from 'node:fs/promises';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BrowserSuite, answerTo, apiClient, isRequest, rowAction, todoCalls } from './harness.mjs';

const baseURL = (process.env.QUORREL_BROWSER_BASE_URL ?? '').replace(/\/+$/, '');
const screenshotPath = process.env.QUORREL_BROWSER_SCREENSHOT ||
  fileURLToPath(new URL('../../docs/screenshot.png', import.meta.url));
const skip = 'QUORREL_BROWSER_BASE_URL is not set: start the server with QUORREL_STATIC_DIR pointing at web/ and set it to its base URL';

const tag = `b${Date.now().toString(36)}`;

// ---------------------------------------------------------------------------
// The API, straight from Node

const call = apiClient(baseURL);
const suite = new BrowserSuite(baseURL, call);
const { contexts, created } = suite; // created: ids to delete after each test

const { addTodo, getTodo, serverOrder } = todoCalls(call, created);

// ---------------------------------------------------------------------------
// The browser

/** A fresh browser context on `path`, once the list has loaded. */
async function openApp(path = '/', options = {}) {
  const page = await suite.newPage(await suite.newContext(options));
  await page.goto(baseURL + path);
  await page.locator('#list-loading[hidden]').waitFor({ state: 'attached' });
  return page;
}

const addForm = (page) => page.locator('#add-form');

const itemOf = (page, title) =>
  page.locator('#todo-list > li').filter({ has: page.getByRole('link', { name: title, exact: true }) });

/** Drags the item titled `title` by its handle to the vertical middle of the item titled `onto`, top half. */
async function dragAbove(page, title, onto) {
  // Away from the viewport's edges, where dragging scrolls the page.
  await itemOf(page, title).evaluate((li) => li.scrollIntoView({ block: 'center' }));
  const handle = await itemOf(page, title).locator('[data-role="handle"]').boundingBox();
  const target = await itemOf(page, onto).boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(handle.x + handle.width / 2, target.y + target.height / 4, { steps: 12 });
  await page.mouse.up();
}

if (!baseURL) test('todo web front end in Chromium', { skip }, () => {});

describe('todo web front end in Chromium', { skip: !baseURL }, () => {
  suite.hooks();

  test('adds a todo with due date and notes; the due date keeps its day in any zone and follows the locale', async () => {
    // Honolulu is ten hours behind UTC: reading "2030-03-05" as an instant would show the 4th.
    const page = await openApp('/', { locale: 'de-DE', timezoneId: 'Pacific/Honolulu' });
    const title = `${tag} buy stamps`;
    await addForm(page).getByLabel('Title', { exact: true }).fill(title);
    await addForm(page).getByRole('button', { name: 'More' }).click();
    await addForm(page).getByLabel('Due date').fill('2030-03-05');
    await addForm(page).getByLabel('Notes').fill('two books\nof ten');
    const response = await answerTo(page, 'POST', '/api/todos', () => page.getByRole('button', { name: 'Add todo' }).click());
    assert.equal(response.status(), 200);
    const saved = await response.json();
    created.add(saved.id);

    const item = itemOf(page, title);
    await item.waitFor();
    assert.match(await item.locator('time[datetime="2030-03-05"]').innerText(), /\b5\. März 2030/);
    assert.equal(await addForm(page).getByLabel('Title', { exact: true }).inputValue(), '', 'the form is cleared after a save');
    await page.locator('#notice', { hasText: /Added/ }).waitFor({ timeout: 5000 });

    // Kiritimati is fourteen hours ahead: local midnight there is still the 4th in UTC.
    const east = await openApp('/', { locale: 'en-GB', timezoneId: 'Pacific/Kiritimati' });
    assert.match(await itemOf(east, title).locator('time').innerText(), /\b5 Mar 2030/);

    const stored = await getTodo(saved.id);
    assert.deepEqual(
      { title: stored.title, dueAt: stored.dueAt, content: stored.content, completed: stored.completed },
      { title, dueAt: '2030-03-05', content: 'two books\nof ten', completed: false },
    );
  });

  test('reads a list large enough to compress gzip-coded, shows it, and follows a change to it', async () => {
    const todos = [];
    for (let i = 0; i < 20; i++) {
      todos.push(await addTodo({ title: `${tag} shelf ${i}`, content: 'measure the wall twice, then buy brackets and screws' }));
    }
    const page = await suite.newPage(await suite.newContext({ locale: 'en-US', viewport: { width: 900, height: 800 } }));
    const [list] = await Promise.all([page.waitForResponse(isRequest('GET', '/api/todos')), page.goto(baseURL + '/')]);
    assert.equal(list.status(), 200);
    assert.match((await list.request().allHeaders())['accept-encoding'] ?? '', /\bgzip\b/);
    const headers = await list.allHeaders();
    assert.equal(headers['content-encoding'], 'gzip', 'the list went out gzip-coded');
    assert.equal(headers.vary, 'Accept-Encoding');
    assert.match(headers.etag, /-gzip"$/);
    await page.locator('#list-loading[hidden]').waitFor({ state: 'attached' });
    for (const todo of todos) await itemOf(page, todo.title).waitFor();

    // A change elsewhere reaches the page through its conditional reads of the coded list.
    const renamed = `${tag} shelf renamed`;
    assert.equal((await call('PUT', `/api/todos/${todos[3].id}`, { title: renamed, content: todos[3].content })).status, 200);
    await itemOf(page, renamed).waitFor({ timeout: 15000 });
  });

  test('marks a todo done and not done again', async () => {
    const todo = await addTodo({ title: `${tag} water plants` });
    const page = await openApp();
    const box = page.getByRole('checkbox', { name: `Done: ${todo.title}` });

    for (const done of [true, false]) {
      const response = await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => box.click());
      assert.equal(response.status(), 200);
      assert.equal((await getTodo(todo.id)).completed, done);
      assert.equal(await box.isChecked(), done);
    }
    await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => box.click());
    await page.reload();
    assert.equal(await page.getByRole('checkbox', { name: `Done: ${todo.title}` }).isChecked(), true);
    assert.match(await itemOf(page, todo.title).getAttribute('class'), /is-done/);
  });

  test('edits title, due date and notes in place', async () => {
    const todo = await addTodo({ title: `${tag} call Ann`, dueAt: '2031-01-02', content: 'old notes' });
    const page = await openApp();
    await rowAction(itemOf(page, todo.title), `Edit ${todo.title}`);

    const editor = page.locator('#todo-list form');
    assert.equal(await editor.getByLabel('Title', { exact: true }).inputValue(), todo.title);
    assert.equal(await editor.getByLabel('Due date').inputValue(), '2031-01-02');
    const title = `${tag} call Ann back`;
    await editor.getByLabel('Title', { exact: true }).fill(title);
    await editor.getByLabel('Due date').fill('2031-12-31');
    await editor.getByLabel('Notes').fill('new notes');
    const response = await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () =>
      editor.getByRole('button', { name: 'Save' }).click());
    assert.equal(response.status(), 200);

    await itemOf(page, title).waitFor();
    assert.equal(await page.locator('#todo-list form').count(), 0, 'the editor closes after a save');
    assert.match(await itemOf(page, title).locator('time').innerText(), /Dec 31, 2031/);
    const stored = await getTodo(todo.id);
    assert.deepEqual([stored.title, stored.dueAt, stored.content], [title, '2031-12-31', 'new notes']);

    // Removing the due date stores none.
    await rowAction(itemOf(page, title), `Edit ${title}`);
    await page.locator('#todo-list form').getByLabel('Due date').fill('');
    await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => page.locator('#todo-list form').getByRole('button', { name: 'Save' }).click());
    assert.equal((await getTodo(todo.id)).dueAt, null);
  });

  test('reorders by drag and drop, by Alt+Arrow keys and by buttons, sending the moved todo alone on its own tag', async () => {
    const todos = [];
    for (const name of ['first', 'second', 'third']) todos.push(await addTodo({ title: `${tag} ${name}` }));
    // Well apart, as todos created a second or more apart are.
    await call('PUT', '/api/todos/batch', { todos: todos.map((t, i) => ({ ...t, sortOrder: (i + 1) * 1000 })) });
    const ids = todos.map((t) => t.id);
    const [first, second, third] = todos.map((t) => t.title);
    const idOf = new Map(todos.map((t) => [t.title, t.id]));
    const page = await openApp();
    const writes = [];
    page.on('request', (req) => {
      const path = new URL(req.url()).pathname;
      if (req.method() !== 'GET' && path.startsWith('/api/todos')) {
        writes.push({ method: req.method(), path, body: req.postDataJSON(), ifMatch: req.headers()['if-match'] });
      }
    });

    const cases = [
      {
        name: 'drag third above first',
        act: () => dragAbove(page, third, first),
        moved: third,
        want: [third, first, second],
      },
      {
        name: 'Alt+ArrowDown on first',
        act: async () => {
          await itemOf(page, first).getByRole('link').focus();
          await page.keyboard.press('Alt+ArrowDown');
        },
        moved: first,
        want: [third, second, first],
        focused: first,
      },
      {
        name: 'Alt+ArrowUp on first',
        act: () => page.keyboard.press('Alt+ArrowUp'),
        moved: first,
        want: [third, first, second],
        focused: first,
      },
      {
        name: 'Move down button of third',
        act: () => rowAction(itemOf(page, third), `Move ${third} down`),
        moved: third,
        want: [first, third, second],
      },
    ];
    for (const { name, act, moved, want, focused } of cases) {
      const before = writes.length;
      const stamps = new Map((await call('GET', '/api/todos')).json.map((t) => [t.id, t.updatedAt]));
      const path = `/api/todos/${idOf.get(moved)}`;
      const response = await answerTo(page, 'PUT', path, act);
      assert.equal(response.status(), 200, name);
      assert.deepEqual(writes.slice(before).map((w) => `${w.method} ${w.path}`), [`PUT ${path}`], `${name}: the moved todo alone`);
      assert.match(writes.at(-1).ifMatch ?? '', /^"[0-9a-f]{32}(-gzip)?"$/, `${name}: on condition of its own tag`);
      assert.deepEqual(await serverOrder(ids), want, name);
      for (const t of (await call('GET', '/api/todos')).json) {
        if (ids.includes(t.id) && t.title !== moved) assert.equal(t.updatedAt, stamps.get(t.id), `${name}: ${t.title} untouched`);
      }
      if (focused) {
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), focused, `${name}: focus stays`);
      }
    }

    // The page shows the same order after a reload.
    await page.reload();
    const shown = await page.locator('#todo-list .todo-title').allInnerTexts();
    assert.deepEqual(shown.filter((t) => t.startsWith(tag)), [first, third, second]);
  });

  test('deletes a todo at once, without a dialog, and the toast undoes it exactly', async () => {
    const keep = await addTodo({ title: `${tag} keep me` });
    const todo = await addTodo({ title: `${tag} throw away`, dueAt: '2031-02-03', content: 'notes', sortOrder: 7 });
    await call('PUT', `/api/todos/${todo.id}`, { ...todo, completed: true });
    const stored = await call('GET', `/api/todos/${todo.id}`);
    const page = await openApp();
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    const response = await answerTo(page, 'DELETE', `/api/todos/${todo.id}`, () =>
      rowAction(itemOf(page, todo.title), `Delete ${todo.title}`));
    assert.equal(response.status(), 204);
    assert.deepEqual(dialogs, [], 'no native dialog');
    await itemOf(page, todo.title).waitFor({ state: 'detached' });
    assert.equal(await getTodo(todo.id), null);
    assert.ok(await getTodo(keep.id));
    assert.equal(await itemOf(page, keep.title).count(), 1);

    const toast = page.locator('#toasts .toast').filter({ hasText: `Deleted “${todo.title}”` });
    const restored = await answerTo(page, 'POST', '/api/trash/restore', () => toast.getByRole('button', { name: 'Undo' }).click());
    assert.equal(restored.status(), 200);
    await itemOf(page, todo.title).waitFor();
    const back = await call('GET', `/api/todos/${todo.id}`);
    assert.equal(back.text, stored.text, 'every field as it was');
    assert.equal(back.headers.get('etag'), stored.headers.get('etag'));
    await toast.waitFor({ state: 'detached' });
  });

  test('opens the todo named by /todos/ID, on a click, a reload and a direct visit', async () => {
    // An id with a blank and a slash must survive the route and the API paths.
    const id = `${tag} manual/3`;
    const put = await call('PUT', `/api/todos/${encodeURIComponent(id)}`, { title: `${tag} read the manual`, content: 'chapter 3 first' });
    assert.equal(put.status, 200, put.text);
    created.add(id);
    const todo = put.json;
    const deepLink = `/todos/${encodeURIComponent(id)}`;
    const page = await openApp();
    const link = page.getByRole('link', { name: todo.title, exact: true });
    assert.equal(await link.getAttribute('aria-expanded'), 'false');

    await link.click();
    assert.equal(new URL(page.url()).pathname, deepLink);
    assert.equal(await link.getAttribute('aria-expanded'), 'true');
    assert.equal(await itemOf(page, todo.title).locator('.todo-notes').innerText(), 'chapter 3 first');

    const response = await page.reload();
    assert.equal(response.status(), 200);
    await page.locator('#list-loading[hidden]').waitFor({ state: 'attached' });
    assert.equal(await link.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), todo.title, 'the open todo has focus');
    assert.match(await page.title(), /read the manual/);

    await page.goBack();
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await link.getAttribute('aria-expanded'), 'false');

    const direct = await openApp(deepLink);
    assert.equal(await itemOf(direct, todo.title).locator('.todo-notes').innerText(), 'chapter 3 first');

    // Changing the opened todo reaches the same id.
    const box = direct.getByRole('checkbox', { name: `Done: ${todo.title}` });
    assert.equal((await answerTo(direct, 'PUT', `/api/todos/${encodeURIComponent(id)}`, () => box.click())).status(), 200);
    assert.equal((await getTodo(id)).completed, true);

    const missing = await openApp('/todos/no-such-todo');
    await missing.locator('#notice', { hasText: /no todo with the id no-such-todo/ }).waitFor({ timeout: 5000 });
  });

  test("shows the server's words when it refuses a blank title, and keeps what was typed", async () => {
    const page = await openApp();
    const before = (await call('GET', '/api/todos')).json.length;

    // Adding: spaces pass the browser's own check, so the server decides.
    await addForm(page).getByLabel('Title', { exact: true }).fill('   ');
    await addForm(page).getByRole('button', { name: 'More' }).click();
    await addForm(page).getByLabel('Due date').fill('2032-02-29');
    await addForm(page).getByLabel('Notes').fill('do not lose this');
    const added = await answerTo(page, 'POST', '/api/todos', () => page.getByRole('button', { name: 'Add todo' }).click());
    assert.equal(added.status(), 400);
    // The page shows the answer's body once it has read it: wait for the words.
    await page.locator('#notice', { hasText: 'todo title is required' }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#notice-alert', { hasText: 'todo title is required' }).getAttribute('aria-live'), 'assertive');
    assert.deepEqual(
      [await addForm(page).getByLabel('Title', { exact: true }).inputValue(), await addForm(page).getByLabel('Due date').inputValue(), await addForm(page).getByLabel('Notes').inputValue()],
      ['   ', '2032-02-29', 'do not lose this'],
    );
    assert.equal((await call('GET', '/api/todos')).json.length, before, 'nothing is stored');

    // Editing: the editor stays open with the person's changes.
    const todo = await addTodo({ title: `${tag} blank me`, content: 'old' });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await rowAction(itemOf(page, todo.title), `Edit ${todo.title}`);
    const editor = page.locator('#todo-list form');
    await editor.getByLabel('Title', { exact: true }).fill('  ');
    await editor.getByLabel('Notes').fill('typed notes');
    await page.locator('#notice .notice-close').click(); // dismiss the earlier message
    const edited = await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => editor.getByRole('button', { name: 'Save' }).click());
    assert.equal(edited.status(), 400);
    await page.locator('#notice', { hasText: 'todo title is required' }).waitFor({ timeout: 5000 });
    await editor.locator('.form-error', { hasText: 'todo title is required' }).waitFor({ timeout: 5000 });
    assert.deepEqual([await editor.getByLabel('Title', { exact: true }).inputValue(), await editor.getByLabel('Notes').inputValue()], ['  ', 'typed notes']);
    const stored = await getTodo(todo.id);
    assert.deepEqual([stored.title, stored.content], [todo.title, 'old']);
  });

  test('two pages follow each other: add, complete, edit, reorder and delete show up without a reload', async () => {
    const first = await addTodo({ title: `${tag} shared one` });
    const a = await openApp();
    const b = await openApp();
    await b.evaluate(() => { window.notReloaded = true; });
    const soon = { timeout: 8000 };

    // Add in A.
    const title = `${tag} shared two`;
    await addForm(a).getByLabel('Title', { exact: true }).fill(title);
    const added = await answerTo(a, 'POST', '/api/todos', () => a.getByRole('button', { name: 'Add todo' }).click());
    created.add((await added.json()).id);
    await itemOf(b, title).waitFor(soon);

    // Complete in A.
    await answerTo(a, 'PUT', `/api/todos/${first.id}`, () => a.getByRole('checkbox', { name: `Done: ${first.title}` }).click());
    await b.locator(`li[data-id="${first.id}"].is-done`).waitFor(soon);

    // Edit in A.
    const renamed = `${tag} shared one, renamed`;
    await rowAction(itemOf(a, first.title), `Edit ${first.title}`);
    await a.locator('#todo-list form').getByLabel('Title', { exact: true }).fill(renamed);
    await answerTo(a, 'PUT', `/api/todos/${first.id}`, () => a.locator('#todo-list form').getByRole('button', { name: 'Save' }).click());
    await itemOf(b, renamed).waitFor(soon);

    // Reorder in A.
    const order = async (page) => (await page.locator('#todo-list .todo-title').allInnerTexts()).filter((t) => t.startsWith(tag));
    const before = await order(a);
    const last = before.at(-1);
    const lastID = (await call('GET', '/api/todos')).json.find((t) => t.title === last).id;
    await answerTo(a, 'PUT', `/api/todos/${lastID}`, () => rowAction(itemOf(a, last), `Move ${last} up`));
    const want = await order(a);
    assert.notDeepEqual(want, before);
    await b.waitForFunction(
      ({ t, w }) => JSON.stringify([...document.querySelectorAll('#todo-list .todo-title')].map((e) => e.textContent).filter((x) => x.startsWith(t))) === JSON.stringify(w),
      { t: tag, w: want }, soon);

    // Delete in A.
    await answerTo(a, 'DELETE', `/api/todos/${first.id}`, () => rowAction(itemOf(a, renamed), `Delete ${renamed}`));
    await itemOf(b, renamed).waitFor({ state: 'detached', ...soon });

    assert.equal(await b.evaluate(() => window.notReloaded), true, 'B was never reloaded');
  });

  test('an edit in progress is kept when someone else changes or deletes the todo, with a choice', async () => {
    const todo = await addTodo({ title: `${tag} contested`, content: 'theirs to change' });
    const page = await openApp();
    await rowAction(itemOf(page, todo.title), `Edit ${todo.title}`);
    const editor = page.locator('#todo-list form');
    const input = editor.getByLabel('Title', { exact: true });
    await input.fill(`${tag} my title`);
    await input.press('Home'); // the caret is somewhere particular

    // Someone else renames it.
    const elsewhere = await call('PUT', `/api/todos/${todo.id}`, { ...todo, title: `${tag} their title` });
    assert.equal(elsewhere.status, 200);
    const conflict = editor.locator('[data-role="conflict"]');
    await conflict.waitFor({ timeout: 8000 });
    assert.match(await conflict.innerText(), /Title: yours “.* my title”, theirs “.* their title”/);
    assert.equal(await input.inputValue(), `${tag} my title`, 'what was typed stays');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.role), 'edit-title', 'focus stays');
    assert.equal(await page.evaluate(() => document.activeElement?.selectionStart), 0, 'the caret stays');
    assert.equal((await getTodo(todo.id)).title, `${tag} their title`, 'nothing was overwritten');

    // Keep mine: the save goes over theirs, knowingly.
    await conflict.getByRole('button', { name: 'Keep mine' }).click();
    const saved = await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => editor.getByRole('button', { name: 'Save' }).click());
    assert.equal(saved.status(), 200);
    assert.ok(saved.request().headers()['if-match'], 'the save is conditional');
    const stored = await getTodo(todo.id);
    assert.deepEqual([stored.title, stored.content], [`${tag} my title`, 'theirs to change']);

    // Someone else deletes it while it is being edited: letting it go takes it off the page.
    await rowAction(itemOf(page, `${tag} my title`), `Edit ${tag} my title`);
    await editor.getByLabel('Notes').fill('never mind');
    assert.equal((await call('DELETE', `/api/todos/${todo.id}`)).status, 204);
    await conflict.waitFor({ timeout: 8000 });
    assert.match(await conflict.innerText(), /deleted this todo/);
    assert.equal(await editor.getByLabel('Notes').inputValue(), 'never mind');
    await conflict.getByRole('button', { name: 'Let it go' }).click();
    await page.locator(`li[data-id="${todo.id}"]`).waitFor({ state: 'detached' });
    assert.equal(await getTodo(todo.id), null);
  });

  test("a reorder after someone else's delete and edit neither brings the todo back nor undoes the edit", async () => {
    const todos = [];
    for (const name of ['one', 'two', 'three', 'four']) todos.push(await addTodo({ title: `${tag} ${name}` }));
    await call('PUT', '/api/todos/batch', { todos: todos.map((t, i) => ({ ...t, sortOrder: (i + 1) * 1000 })) });
    const [one, two, three, four] = todos;
    const page = await openApp();
    const statuses = [];
    page.on('response', (r) => {
      if (isRequest('PUT', `/api/todos/${four.id}`)(r)) statuses.push(r.status());
    });
    // Someone else deletes two and renames one; the page moves four above
    // three before it has seen either (its next look at the list is seconds away).
    assert.equal((await call('DELETE', `/api/todos/${two.id}`)).status, 204);
    const renamed = `${tag} one, edited elsewhere`;
    assert.equal((await call('PUT', `/api/todos/${one.id}`, { ...(await getTodo(one.id)), title: renamed })).status, 200);
    await rowAction(itemOf(page, four.title), `Move ${four.title} up`);

    const deadline = Date.now() + 8000;
    while (!statuses.includes(200) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok(statuses.includes(200), `the move was saved (${statuses})`);
    assert.equal(await getTodo(two.id), null, 'the deleted todo stays deleted');
    assert.equal((await getTodo(one.id)).title, renamed, 'the edit stays');
    assert.deepEqual(await serverOrder(todos.map((t) => t.id)), [renamed, four.title, three.title]);
    await itemOf(page, two.title).waitFor({ state: 'detached', timeout: 8000 });
    await itemOf(page, renamed).waitFor({ timeout: 8000 });
  });

  test('the page runs in a frame of its own origin but empties itself in a frame of another', async () => {
    const site = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>elsewhere</title><iframe src="${baseURL}/" width="800" height="600"></iframe>`);
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    try {
      const context = await suite.browser.newContext();
      contexts.push(context);
      const page = await context.newPage();
      await page.goto(`http://127.0.0.1:${site.address().port}/`);
      const framed = page.frames().find((f) => f.url().startsWith(baseURL));
      assert.ok(framed, 'the frame loads the page');
      await framed.waitForLoadState('load');
      await framed.waitForFunction(() => document.documentElement.childElementCount === 0, null, { timeout: 8000 });

      const own = await openApp();
      await own.evaluate(() => {
        const frame = document.createElement('iframe');
        frame.src = '/';
        document.body.append(frame);
      });
      const inner = own.frameLocator('iframe');
      await inner.locator('#sign-in:not([hidden]), #list-loading[hidden]').first().waitFor({ state: 'attached', timeout: 8000 });
    } finally {
      site.close();
    }
  });

  test('a page from another loopback origin saves a todo with a preflighted PUT', async () => {
    const site = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>elsewhere</title><p>another site</p>');
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    try {
      const origin = `http://127.0.0.1:${site.address().port}`;
      assert.notEqual(origin, new URL(baseURL).origin);
      const context = await suite.browser.newContext();
      contexts.push(context);
      const page = await context.newPage();
      await page.goto(`${origin}/`);

      const id = `${tag}-cross-origin`;
      created.add(id);
      // A JSON body makes this a non-simple request: the browser asks with OPTIONS first.
      const result = await page.evaluate(async ({ base, id: todoId, title }) => {
        const res = await fetch(`${base}/api/todos/${encodeURIComponent(todoId)}`, {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ title, content: 'from elsewhere' }),
        });
        return { status: res.status, body: await res.json() };
      }, { base: baseURL, id, title: `${tag} from another origin` });

      assert.equal(result.status, 200);
      assert.equal(result.body.id, id);
      const stored = await getTodo(id);
      assert.deepEqual([stored.title, stored.content], [`${tag} from another origin`, 'from elsewhere']);
    } finally {
      site.close();
    }
  });

  test('screenshot of the page with a few todos', async () => {
    const showcase = [
      { title: 'Renew passport', dueAt: '2024-01-15', content: 'Photo booth at the station' },
      { title: 'Book train to Lyon', dueAt: '2031-05-02', content: '' },
      { title: 'Water the plants', dueAt: null, content: '', completed: true },
      { title: 'Draft the quarterly report', dueAt: '2031-06-30', content: 'Numbers from Maria' },
    ];
    const saved = [];
    for (const t of showcase) saved.push(await addTodo(t));
    await call('PUT', '/api/todos/batch', { todos: saved.map((t, i) => ({ ...t, sortOrder: i + 1 })) });
    const page = await openApp('/', { viewport: { width: 820, height: 900 } });
    await page.locator('#todo-list > li').first().waitFor();
    await page.evaluate(() => document.activeElement?.blur());
    await mkdir(dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath, fullPage: true });
    assert.match(await page.locator(`li[data-id="${saved[0].id}"]`).innerText(), /Overdue/);
  });
});
