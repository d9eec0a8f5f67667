// The list of the web front end in Chromium: its keyboard (one tab stop,
// arrow keys between todos, keys for the common actions, the dialog of
// keys), editing a title in place, rendering keyed by todo (a change by
// someone else touches only its own rows and keeps the view), rows built
// after the first part of a long list reached by keyboard and deep link,
// and the one-line rows of a phone; axe-core in each state, light and dark.
//
//   QUORREL_BROWSER_BASE_URL=http://127.0.0.1:8080 npm test

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BrowserSuite, answerTo, apiClient, axeViolations, rowAction } from './harness.mjs';

const baseURL = (process.env.QUORREL_BROWSER_BASE_URL ?? '').replace(/\/+$/, '');
const skip = 'QUORREL_BROWSER_BASE_URL is not set: start the server with QUORREL_STATIC_DIR pointing at web/ and set it to its base URL';
const tag = `l${Date.now().toString(36)}`;

const call = apiClient(baseURL);
const suite = new BrowserSuite(baseURL, call);
const { created } = suite;

/** Stores `n` todos in one batch, in this order ahead of any other, each with `fields(i)`; returns them. */
async function seed(name, n, fields = () => ({})) {
  const todos = Array.from({ length: n }, (_, i) => ({
    id: `${tag}-${name}-${i + 1}`, title: `${tag} ${name} ${i + 1}`, sortOrder: -1000000 + i * 10, ...fields(i),
  }));
  const res = await call('PUT', '/api/todos/batch', { todos });
  assert.equal(res.status, 204, res.text);
  for (const t of todos) created.add(t.id);
  return todos;
}

async function openApp(path = '/', options = {}) {
  const page = await suite.newPage(await suite.newContext(options));
  await page.goto(baseURL + path);
  await page.locator('#list-loading').waitFor({ state: 'hidden' });
  return page;
}

const row = (page, id) => page.locator(`#todo-list > li[data-id="${id}"]`);
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent ?? null);
const focusedRole = (page) => page.evaluate(() => document.activeElement?.dataset.role ?? null);

/** The requests of `page` other than GETs to the API, as "METHOD path", from now on. */
function writesOf(page) {
  const writes = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/') && r.method() !== 'GET') writes.push(`${r.method()} ${decodeURIComponent(url.pathname)}`);
  });
  return writes;
}

if (!baseURL) test('the list in Chromium', { skip }, () => {});

describe('the list in Chromium', { skip: !baseURL }, () => {
  suite.hooks();

  test('the list is one tab stop; keys go between todos and complete, edit, delete and move them', async () => {
    const todos = await seed('keys', 4);
    const page = await openApp();
    const [one, two, three, four] = todos;

    // Tab reaches the first todo's title, and the next Tab leaves the list.
    await page.locator('#list-keys-button').focus();
    await page.keyboard.press('Tab');
    assert.equal(await focusedText(page), one.title);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('todo-list').contains(document.activeElement)), false);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedText(page), one.title, 'back into the list at the todo it left');

    for (const [key, want] of [['ArrowDown', two], ['End', null], ['Home', one], ['ArrowUp', one], ['ArrowDown', two]]) {
      await page.keyboard.press(key);
      if (want) assert.equal(await focusedText(page), want.title, key);
    }
    assert.equal(await page.locator('#todo-list [data-role="open"][tabindex="0"]').count(), 1, 'one tab stop');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedRole(page), 'done');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focusedRole(page), 'menu');
    await page.keyboard.press('ArrowLeft');

    // Space completes.
    let put = await answerTo(page, 'PUT', `/api/todos/${two.id}`, () => page.keyboard.press('Space'));
    assert.equal(put.request().postDataJSON().completed, true);
    assert.equal(await row(page, two.id).locator('[data-role="done"]').isChecked(), true);

    // Enter edits the title in place, Enter saves; focus is back on the title.
    await page.keyboard.press('Enter');
    const input = row(page, two.id).locator('[data-role="edit-title"]');
    assert.equal(await focusedRole(page), 'edit-title');
    await input.fill(`${tag} keys renamed`);
    put = await answerTo(page, 'PUT', `/api/todos/${two.id}`, () => page.keyboard.press('Enter'));
    assert.equal(put.request().postDataJSON().title, `${tag} keys renamed`);
    await page.waitForFunction(() => document.activeElement?.dataset.role === 'open');
    assert.equal(await focusedText(page), `${tag} keys renamed`);

    // F2 edits too; Escape cancels without a request.
    const writes = writesOf(page);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('F2');
    await row(page, three.id).locator('[data-role="edit-title"]').fill('not kept');
    await page.keyboard.press('Escape');
    assert.equal(await focusedText(page), three.title);
    assert.deepEqual(writes, []);

    // Alt+Arrow moves; Delete deletes, and focus goes on to the next todo.
    put = await answerTo(page, 'PUT', `/api/todos/${three.id}`, () => page.keyboard.press('Alt+ArrowDown'));
    assert.equal(put.status(), 200);
    assert.deepEqual(await page.locator('#todo-list > li').evaluateAll((lis) => lis.slice(0, 4).map((li) => li.dataset.id)),
      [one.id, two.id, four.id, three.id]);
    assert.equal(await focusedText(page), three.title, 'a moved todo keeps focus');
    await page.keyboard.press('ArrowUp');
    const del = await answerTo(page, 'DELETE', `/api/todos/${four.id}`, () => page.keyboard.press('Delete'));
    assert.equal(del.status(), 204);
    assert.equal(await focusedText(page), three.title);

    // "?" opens the dialog of keys; Escape closes it.
    await page.keyboard.press('?');
    const dialog = page.getByRole('dialog', { name: 'Keys of the list' });
    await dialog.waitFor();
    assert.deepEqual(await axeViolations(page), [], 'with the dialog of keys open');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await focusedText(page), three.title);
    await page.locator('#list-keys-button').click();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'hidden' });
  });

  test('a title is edited in place: double-click, leaving saves, and one over 255 characters is refused uncut', async () => {
    const [todo, other] = await seed('edit', 2);
    const page = await openApp();
    const title = row(page, todo.id).locator('.todo-title');

    // Double-click edits; leaving the field saves.
    await title.dblclick();
    const input = row(page, todo.id).locator('[data-role="edit-title"]');
    await input.fill(`${tag} edit left`);
    const put = await answerTo(page, 'PUT', `/api/todos/${todo.id}`, () => page.locator('#list-heading').click());
    assert.equal(put.request().postDataJSON().title, `${tag} edit left`);
    await row(page, todo.id).getByRole('link', { name: `${tag} edit left` }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/', 'the double-click left no todo open');

    // Too long (a paste of 301 characters): said, kept whole, not sent. 255 of
    // characters outside the BMP (510 UTF-16 units) are not too long.
    const writes = writesOf(page);
    const long = 'word '.repeat(60) + 'e';
    await row(page, other.id).locator('.todo-title').dblclick();
    const field = row(page, other.id).locator('[data-role="edit-title"]');
    await field.fill(long);
    await field.press('Enter');
    await row(page, other.id).locator('.form-error').getByText('at most 255 characters; this one has 301').waitFor();
    assert.equal(await field.inputValue(), long);
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.deepEqual(writes, []);
    const astral = '𝄞'.repeat(255);
    await field.fill(astral);
    const saved = await answerTo(page, 'PUT', `/api/todos/${other.id}`, () => field.press('Enter'));
    assert.equal(saved.status(), 200);
    assert.equal((await call('GET', `/api/todos/${other.id}`)).json.title, astral);

    // The add form refuses one as well, with what was typed kept.
    const add = page.locator('#add-title');
    await add.fill(long);
    await add.press('Enter');
    assert.equal(await add.inputValue(), long);
    assert.deepEqual(writes.filter((w) => w.startsWith('POST')), []);

    // Details open from the menu too (Enter edits the title).
    await rowAction(row(page, todo.id), `Details of ${tag} edit left`);
    await row(page, todo.id).locator('.todo-details').waitFor();
    assert.equal(new URL(page.url()).pathname, `/todos/${encodeURIComponent(todo.id)}`);

    // The whole editor (date, notes) is still in the menu.
    await rowAction(row(page, todo.id), `Edit ${tag} edit left`);
    await row(page, todo.id).getByLabel('Notes').waitFor();
  });

  test('others\' changes touch only their rows and keep the todo under the top of the view', async () => {
    const todos = await seed('keyed', 150);
    const page = await openApp();
    // Near the top, so that the todos deleted and added above it have items in the page too.
    const anchor = todos[20];
    await row(page, anchor.id).evaluate((li) => {
      li.scrollIntoView({ block: 'start' });
    });
    await page.waitForTimeout(100);
    await page.evaluate(() => {
      window.records = 0;
      new MutationObserver((r) => {
        window.records += r.length;
      }).observe(document.getElementById('todo-list'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const top = () => row(page, anchor.id).evaluate((li) => li.getBoundingClientRect().top);
    const before = await top();

    // Someone else deletes three above it, adds one above it, and renames one.
    for (const t of todos.slice(0, 3)) assert.equal((await call('DELETE', `/api/todos/${t.id}`)).status, 204);
    const added = await call('PUT', `/api/todos/${tag}-keyed-new`, { title: `${tag} keyed new`, sortOrder: -999995 });
    assert.equal(added.status, 200, added.text);
    created.add(`${tag}-keyed-new`);
    const renamed = await call('PUT', `/api/todos/${todos[10].id}`, { ...todos[10], title: `${tag} keyed renamed` });
    assert.equal(renamed.status, 200, renamed.text);
    await page.waitForFunction(async (ids) => {
      const { state } = await import('/state.js');
      return !state.todos.some((t) => ids.includes(t.id)) && state.todos.some((t) => t.id.endsWith('-keyed-new')) &&
        state.todos.some((t) => t.title.endsWith('keyed renamed'));
    }, todos.slice(0, 3).map((t) => t.id));
    await page.waitForTimeout(200);

    // Three removed, one added, one replaced (two records), and for each change that arrives on
    // its own the list's padding and the rows at the window's foot: a few dozen at most, never one
    // per row below (about 130 here).
    const records = await page.evaluate(() => window.records);
    assert.ok(records < 50, `${records} mutation records`);
    const after = await top();
    assert.ok(Math.abs(after - before) < 1, `the view stays on the same todo: its top moved from ${before} to ${after}`);
  });

  test('todos of a long list without items in the page are reached by keyboard and deep link', async () => {
    const todos = await seed('long', 1200);
    const far = todos[1150];
    const page = await openApp(`/todos/${encodeURIComponent(far.id)}`);
    await row(page, far.id).locator('.todo-details').waitFor();
    assert.equal(await focusedText(page), far.title, 'the todo of the address has focus');
    assert.equal(await row(page, far.id).isVisible(), true);

    await page.keyboard.press('End');
    // The last todo the list shows (others may follow this test's).
    const last = await page.evaluate(async () => (await import('/render.js')).shownTodos().at(-1).title);
    assert.equal(await focusedText(page), last);
    assert.ok(await page.locator('#todo-list > li').filter({ hasText: last }).isVisible());
    await page.keyboard.press('Home');
    assert.equal(await focusedText(page), todos[0].title);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedText(page), todos[1].title);
    const items = await page.locator('#todo-list > li').count();
    assert.ok(items < 200, `${items} of ${todos.length} todos have items in the page`);
  });

  for (const colorScheme of ['light', 'dark']) {
    test(`a phone shows one line a todo, targets of 24 px, and axe finds nothing (${colorScheme})`, async () => {
      const todos = await seed(`phone-${colorScheme}`, 8, (i) => ({
        title: `${tag} phone ${i + 1} ${'a rather long title that would wrap '.repeat(i % 3)}`.trim(),
        dueAt: i % 2 ? '2030-06-01' : null, content: i % 3 ? 'notes' : '',
      }));
      const page = await openApp('/', { viewport: { width: 390, height: 844 }, colorScheme, hasTouch: true, isMobile: true });
      for (const t of todos) {
        const li = await row(page, t.id).boundingBox();
        assert.ok(li.height <= 48, `${t.title}: ${li.height} px high`);
        for (const part of ['[data-role="done"]', '[data-role="menu"]']) {
          const box = await row(page, t.id).locator(part).boundingBox();
          assert.ok(box.width >= 24 && box.height >= 24, `${part}: ${box.width}×${box.height}`);
        }
      }
      assert.deepEqual(await axeViolations(page), [], 'the list');
      await row(page, todos[1].id).locator('[data-role="menu"]').click();
      await row(page, todos[1].id).getByRole('button', { name: `Delete ${todos[1].title}` }).waitFor();
      assert.deepEqual(await axeViolations(page), [], 'a menu open');
      await page.keyboard.press('Escape');
      assert.equal(await focusedRole(page), 'menu');
      await row(page, todos[2].id).locator('.todo-title').dblclick();
      const field = row(page, todos[2].id).locator('[data-role="edit-title"]');
      await field.fill('x'.repeat(256));
      await field.press('Enter');
      await row(page, todos[2].id).locator('.form-error').waitFor();
      assert.deepEqual(await axeViolations(page), [], 'an editor in place with its error');
      const writes = writesOf(page);
      await field.press('Escape');
      assert.deepEqual(writes, []);
      assert.equal(await page.locator('#todo-list [dir="auto"]').count() >= todos.length, true, 'titles take their direction');
    });
  }
});
