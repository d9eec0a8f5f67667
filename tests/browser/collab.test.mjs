// Two people on one list, each in a browser context of their own: nothing
// one does is lost to the other. Edits merge field by field, a move sends the
// moved todo alone, deletions and completions can be undone, deleted todos
// come back from the trash, and the page survives a slow or failing network.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BrowserSuite, answerTo, apiClient, isRequest, rowAction, todoCalls } from './harness.mjs';

const baseURL = (process.env.QUORREL_BROWSER_BASE_URL ?? '').replace(/\/+$/, '');
const tag = `c${Date.now().toString(36)}`;
const call = apiClient(baseURL);
const suite = new BrowserSuite(baseURL, call);
const { created } = suite;
const soon = { timeout: 8000 };

const { addTodo, getTodo, serverOrder } = todoCalls(call, created);

/** A page of a context of its own (one person) on `path`, once it has loaded. */
async function person(path = '/', { route } = {}) {
  const page = await suite.newPage(await suite.newContext());
  if (route) await route(page);
  await page.goto(baseURL + path);
  await page.locator('#list-loading[hidden]').waitFor({ state: 'attached', timeout: 30000 });
  return page;
}

const itemOf = (page, title) =>
  page.locator('#todo-list > li').filter({ has: page.getByRole('link', { name: title, exact: true }) });

const shownOrder = async (page) =>
  (await page.locator('#todo-list .todo-title').allInnerTexts()).filter((t) => t.startsWith(tag));

/** Opens the editor of `title` on `page` and fills `fields` ({ Title, 'Due date', Notes }). */
async function edit(page, title, fields) {
  await rowAction(itemOf(page, title), `Edit ${title}`);
  const editor = page.locator('#todo-list form');
  for (const [label, value] of Object.entries(fields)) await editor.getByLabel(label, { exact: true }).fill(value);
  return editor;
}

describe('people sharing one list in Chromium', { skip: !baseURL }, () => {
  suite.hooks();

  test('an edit meeting another change is merged field by field; only a field both changed is asked', async () => {
    const cases = [
      {
        name: 'mine only: they completed it',
        mine: { Title: 'my title' },
        theirs: (t) => ({ ...t, completed: true }),
        want: { title: 'my title', completed: true, dueAt: '2031-02-03', content: 'old notes' },
      },
      {
        name: 'theirs only: they changed the due date and notes',
        mine: { Title: 'my title' },
        theirs: (t) => ({ ...t, dueAt: '2031-05-06', content: 'their notes' }),
        want: { title: 'my title', completed: false, dueAt: '2031-05-06', content: 'their notes' },
      },
      {
        name: 'both changed the title: asked, with both values',
        mine: { Title: 'my title', Notes: 'my notes' },
        theirs: (t) => ({ ...t, title: `${tag} their title`, dueAt: '2031-05-06' }),
        ask: /Title: yours “.*my title”, theirs “.*their title”/,
        want: { title: 'my title', completed: false, dueAt: '2031-05-06', content: 'my notes' },
      },
      {
        name: 'they deleted it: restored with my changes',
        mine: { Notes: 'my notes' },
        theirs: null,
        ask: /deleted this todo/,
        button: 'Restore with my changes',
        want: { title: 'renew', completed: false, dueAt: '2031-02-03', content: 'my notes' },
      },
    ];
    const a = await person();
    const b = await person();
    for (const c of cases) {
      const todo = await addTodo({ title: `${tag} renew`, dueAt: '2031-02-03', content: 'old notes' });
      await itemOf(a, todo.title).waitFor(soon);
      await itemOf(b, todo.title).waitFor(soon);
      const fill = Object.fromEntries(Object.entries(c.mine).map(([k, v]) => [k, k === 'Title' ? `${tag} ${v}` : v]));
      const editor = await edit(a, todo.title, fill);
      if (c.theirs) {
        // The other person, through their page: a save of the whole todo.
        const changed = c.theirs(await getTodo(todo.id));
        if (changed.completed) {
          await answerTo(b, 'PUT', `/api/todos/${todo.id}`, () => b.getByRole('checkbox', { name: `Done: ${todo.title}` }).click());
        } else {
          const other = await edit(b, todo.title, { Title: changed.title, 'Due date': changed.dueAt, Notes: changed.content });
          await answerTo(b, 'PUT', `/api/todos/${todo.id}`, () => other.getByRole('button', { name: 'Save' }).click());
        }
      } else {
        b.once('dialog', (d) => d.dismiss());
        await answerTo(b, 'DELETE', `/api/todos/${todo.id}`, () => rowAction(itemOf(b, todo.title), `Delete ${todo.title}`));
      }
      if (c.ask) {
        const conflict = editor.locator('[data-role="conflict"]');
        await conflict.waitFor(soon);
        assert.match(await conflict.innerText(), c.ask, c.name);
        await conflict.getByRole('button', { name: c.button ?? 'Keep mine' }).click();
      }
      const saved = await answerTo(a, 'PUT', `/api/todos/${todo.id}`, () => editor.getByRole('button', { name: 'Save' }).click());
      assert.equal(saved.status(), 200, c.name);
      assert.ok(saved.request().headers()['if-match'], `${c.name}: the merged save is conditional`);
      assert.equal(await a.locator('[data-role="conflict"]').count(), 0, `${c.name}: no prompt left`);
      const stored = await getTodo(todo.id);
      const want = { ...c.want, title: `${tag} ${c.want.title}` };
      assert.deepEqual(
        { title: stored.title, completed: stored.completed, dueAt: stored.dueAt, content: stored.content }, want, c.name);
      assert.equal(stored.createdAt, (await getTodo(todo.id)).createdAt);
      assert.equal(stored.sortOrder, todo.sortOrder, `${c.name}: in its place`);
    }
  });

  test('two people moving different todos at once both succeed, and an editor open elsewhere meets no conflict', async () => {
    const todos = [];
    for (const name of ['one', 'two', 'three', 'four', 'five']) todos.push(await addTodo({ title: `${tag} ${name}` }));
    await call('PUT', '/api/todos/batch', { todos: todos.map((t, i) => ({ ...t, sortOrder: 1e12 + (i + 1) * 1000 })) });
    const [one, two, three, four, five] = todos;
    const a = await person();
    const b = await person();
    await itemOf(b, five.title).waitFor(soon);
    const editor = await edit(b, three.title, { Notes: 'typed meanwhile' });
    const writes = [];
    a.on('request', (r) => r.method() === 'PUT' && writes.push(new URL(r.url()).pathname));
    const [ra, rb] = await Promise.all([
      answerTo(a, 'PUT', `/api/todos/${two.id}`, () => rowAction(itemOf(a, two.title), `Move ${two.title} up`)),
      answerTo(b, 'PUT', `/api/todos/${four.id}`, () => rowAction(itemOf(b, four.title), `Move ${four.title} down`)),
    ]);
    assert.deepEqual([ra.status(), rb.status()], [200, 200]);
    assert.deepEqual(writes, [`/api/todos/${two.id}`], 'one todo sent for one move');
    assert.deepEqual(await serverOrder(todos.map((t) => t.id)), [two, one, three, five, four].map((t) => t.title));
    // Each page shows the other's move too (by identifier: an open editor shows no title link).
    const want = [two, one, three, five, four].map((x) => x.id);
    for (const page of [a, b]) {
      await page.waitForFunction(({ ids, w }) => JSON.stringify([...document.querySelectorAll('#todo-list > li')]
        .map((li) => li.dataset.id).filter((id) => ids.includes(id))) === JSON.stringify(w), { ids: want, w: want }, soon);
    }
    // B's editor of three, open all along: no conflict, and its save goes through.
    assert.equal(await editor.locator('[data-role="conflict"]').count(), 0);
    const saved = await answerTo(b, 'PUT', `/api/todos/${three.id}`, () => editor.getByRole('button', { name: 'Save' }).click());
    assert.equal(saved.status(), 200);
    assert.equal((await getTodo(three.id)).content, 'typed meanwhile');
  });

  test('a completion can be undone from its toast', async () => {
    const todo = await addTodo({ title: `${tag} undo me` });
    const page = await person();
    await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => page.getByRole('checkbox', { name: `Done: ${todo.title}` }).click());
    assert.equal((await getTodo(todo.id)).completed, true);
    const toast = page.locator('#toasts .toast').filter({ hasText: `Marked “${todo.title}” done.` });
    await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => toast.getByRole('button', { name: 'Undo' }).click());
    assert.equal((await getTodo(todo.id)).completed, false);
    assert.equal(await page.getByRole('checkbox', { name: `Done: ${todo.title}` }).isChecked(), false);
  });

  test('a todo open at /todos/ID that someone deletes says so and restores; Recently deleted restores another', async () => {
    const open = await addTodo({ title: `${tag} open here`, content: 'kept' });
    const other = await addTodo({ title: `${tag} deleted elsewhere` });
    const before = await call('GET', `/api/todos/${open.id}`);
    const a = await person(`/todos/${open.id}`);
    const b = await person();
    await answerTo(b, 'DELETE', `/api/todos/${open.id}`, () => rowAction(itemOf(b, open.title), `Delete ${open.title}`));
    const notice = a.locator('[data-role="deleted-open"]');
    await notice.waitFor(soon);
    assert.match(await notice.innerText(), /was deleted by someone else/);
    assert.match(await a.title(), /^(\(\d+\) )?Deleted: /, 'the tab says so, after the count of open todos');
    await answerTo(a, 'POST', '/api/trash/restore', () => notice.getByRole('button', { name: 'Restore' }).click());
    await itemOf(a, open.title).waitFor();
    const after = await call('GET', `/api/todos/${open.id}`);
    assert.equal(after.text, before.text, 'restored exactly');

    await answerTo(b, 'DELETE', `/api/todos/${other.id}`, () => rowAction(itemOf(b, other.title), `Delete ${other.title}`));
    await answerTo(a, 'GET', '/api/trash', () => a.getByRole('link', { name: 'Recently deleted' }).click());
    assert.equal(new URL(a.url()).pathname, '/deleted');
    const entry = a.locator('#trash-list > li').filter({ hasText: other.title });
    await entry.waitFor();
    assert.match(await entry.innerText(), /Deleted/);
    await answerTo(a, 'POST', '/api/trash/restore', () => entry.getByRole('button', { name: `Restore ${other.title}` }).click());
    assert.ok(await getTodo(other.id));
    await a.getByRole('link', { name: 'Back to the list' }).click();
    await itemOf(a, other.title).waitFor();
  });

  test('typing goes on while adds are saving on a slow network', async () => {
    const page = await person('/', {
      route: (p) => p.route('**/api/todos', async (route) => {
        if (route.request().method() === 'POST') await new Promise((r) => setTimeout(r, 1500));
        await route.continue();
      }),
    });
    const titleField = page.locator('#add-form').getByLabel('Title', { exact: true });
    const titles = [`${tag} slow one`, `${tag} slow two`];
    const answers = titles.map(() => page.waitForResponse((r) => isRequest('POST', '/api/todos')(r) && r.request().postDataJSON().title !== undefined));
    for (const title of titles) {
      await titleField.fill(title);
      await titleField.press('Enter');
      assert.equal(await titleField.inputValue(), '', 'the field clears when the todo is sent');
    }
    for (const r of await Promise.all(answers)) created.add((await r.json()).id);
    for (const title of titles) await itemOf(page, title).waitFor();
    const stored = (await call('GET', '/api/todos')).json.map((t) => t.title);
    for (const title of titles) assert.ok(stored.includes(title), title);
  });

  test('a move that cannot be saved is put back at once', async () => {
    const todos = [];
    for (const name of ['left', 'right']) todos.push(await addTodo({ title: `${tag} ${name}` }));
    const page = await person();
    const before = await shownOrder(page);
    await page.route(`**/api/todos/${todos[1].id}`, (route) =>
      (route.request().method() === 'PUT' ? route.abort('connectionrefused') : route.continue()));
    await rowAction(itemOf(page, todos[1].title), `Move ${todos[1].title} up`);
    await page.locator('#notice .notice-error').filter({ hasText: 'it was put back' }).waitFor(soon);
    assert.deepEqual(await shownOrder(page), before);
    assert.deepEqual(await serverOrder(todos.map((t) => t.id)), todos.map((t) => t.title));
  });

  test('a page opened while the API fails loads by itself once it answers', async () => {
    const todo = await addTodo({ title: `${tag} there all along` });
    let refused = 0;
    const page = await suite.newPage(await suite.newContext());
    await page.route('**/api/todos', (route) => {
      if (route.request().method() === 'GET' && refused < 3) {
        refused += 1;
        return route.fulfill({ status: 503, contentType: 'text/plain', body: 'database down\n' });
      }
      return route.continue();
    });
    await page.goto(baseURL);
    await itemOf(page, todo.title).waitFor({ timeout: 20000 });
    assert.equal(refused, 3);
  });

  test('deleting a todo someone else deleted already is not an error', async () => {
    const todo = await addTodo({ title: `${tag} deleted twice` });
    // The page must not hear of the other deletion before it deletes: its
    // stream of changes is refused, so that it learns only by polling.
    const noStream = (page) => page.route('**/api/todos*', (route) =>
      ((route.request().headers().accept ?? '').includes('text/event-stream') ? route.abort() : route.continue()));
    const a = await person('/', { route: noStream });
    assert.equal((await call('DELETE', `/api/todos/${todo.id}`)).status, 204);
    const response = await answerTo(a, 'DELETE', `/api/todos/${todo.id}`, () => rowAction(itemOf(a, todo.title), `Delete ${todo.title}`));
    assert.equal(response.status(), 404);
    await itemOf(a, todo.title).waitFor({ state: 'detached' });
    assert.equal(await a.locator('#notice .notice-error').count(), 0, 'no error');
    assert.match(await a.locator('#notice').innerText(), /already deleted by someone else/);
  });
});
