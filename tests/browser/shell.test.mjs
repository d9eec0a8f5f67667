// The page around the list, in Chromium against the real server: messages as
// toasts that never move the list, errors in plain words, the filters and
// search in the address with their counts, "Clear completed" and its undo
// seen by a second person, the add form and focus on load, axe-core in
// every state, light and dark; and, against a server with access control,
// the sign-in form before anything else.
//
//   QUORREL_BROWSER_BASE_URL=http://127.0.0.1:8080 \
//   QUORREL_BROWSER_NOSTREAM_URL=http://127.0.0.1:8082 \
//   QUORREL_BROWSER_AUTH_URL=http://127.0.0.1:8081 QUORREL_BROWSER_WRITE_TOKEN=... npm test
//
// The list is shared: each test works on todos it created (titles carry a
// per-run tag, searched for where the whole list would count) and deletes
// them afterwards.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BrowserSuite, answerTo, apiClient, axeViolations, todoCalls } from './harness.mjs';

const baseURL = (process.env.QUORREL_BROWSER_BASE_URL ?? '').replace(/\/+$/, '');
const nostreamURL = (process.env.QUORREL_BROWSER_NOSTREAM_URL ?? '').replace(/\/+$/, '');
const authURL = (process.env.QUORREL_BROWSER_AUTH_URL ?? '').replace(/\/+$/, '');
const writeToken = process.env.QUORREL_BROWSER_WRITE_TOKEN ?? '';

const tag = `w${Date.now().toString(36)}`;
const soon = { timeout: 5000 };

const call = apiClient(baseURL);
const suite = new BrowserSuite(baseURL, call);
const { created } = suite;
const { addTodo, getTodo } = todoCalls(call, created);

/** A fresh context (with `options`) on `url`, once the list has loaded. */
async function openAt(url, options = {}) {
  const page = await suite.newPage(await suite.newContext(options));
  await page.goto(url);
  await page.locator('#list-loading[hidden]').waitFor({ state: 'attached' });
  return page;
}
const openApp = (path = '/', options = {}) => openAt(baseURL + path, options);

const rows = (page) => page.locator('#todo-list > li');
const titles = (page) => page.locator('#todo-list > li [data-role="open"]').allInnerTexts();
const filterLink = (page, name) => page.locator('#view-bar').getByRole('link', { name: new RegExp(`^${name}\\b`) });
const search = (page) => page.getByRole('searchbox', { name: 'Search titles and notes' });

/** The todos of the whole list, from the server. */
async function serverList() {
  const res = await call('GET', '/api/todos');
  assert.equal(res.status, 200, res.text);
  return res.json;
}

/** A completed todo titled `title`, made through the API. */
async function addDone(title, fields = {}) {
  const todo = await addTodo({ title, ...fields });
  const res = await call('PUT', `/api/todos/${encodeURIComponent(todo.id)}`, { ...todo, completed: true });
  assert.equal(res.status, 200, res.text);
  return res.json;
}

const box = (locator) => locator.evaluate((node) => {
  const r = node.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
});

if (!baseURL) test('the page around the list', { skip: 'QUORREL_BROWSER_BASE_URL is not set' }, () => {});

describe('the page around the list', { skip: !baseURL }, () => {
  suite.hooks();

  test('messages come and go as toasts at the foot of the window without moving the list; errors are assertive, confirmations polite', async () => {
    await addTodo({ title: `${tag} stays put` });
    for (const [viewport, corner] of [[{ width: 1280, height: 800 }, 'end'], [{ width: 390, height: 844 }, 'across']]) {
      const page = await openApp('/', { viewport });
      const list = page.locator('#todo-list');
      const before = await box(list);

      // An error (the server's own words for a blank title) stays until dismissed.
      await page.locator('#add-title').fill('   ');
      await page.getByRole('button', { name: 'Add todo' }).click();
      const error = page.locator('#notice-alert .notice-error', { hasText: 'todo title is required' });
      await error.waitFor(soon);
      assert.equal(await page.locator('#notice-alert').getAttribute('aria-live'), 'assertive');
      assert.deepEqual(await box(list), before, 'the list did not move when the error came');
      const toast = await box(error);
      assert.ok(viewport.height - (toast.y + toast.height) <= 24, `at the foot of the window: ${JSON.stringify(toast)}`);
      if (corner === 'end') assert.ok(toast.x > viewport.width / 2, 'in the corner on a wide screen');
      else assert.ok(toast.width >= viewport.width - 32, 'across the foot on a phone');
      await error.getByRole('button', { name: 'Dismiss message' }).click();
      await error.waitFor({ state: 'detached' });
      assert.deepEqual(await box(list), before, 'nor when it went');

      // A confirmation is polite, in the same stack.
      const title = `${tag} confirmed ${viewport.width}`;
      await page.locator('#add-title').fill(title);
      const added = await answerTo(page, 'POST', '/api/todos', () => page.locator('#add-title').press('Enter'));
      created.add((await added.json()).id);
      await page.locator('#notice-status', { hasText: `Added “${title}”.` }).waitFor(soon);
      assert.equal(await page.locator('#notice-status').getAttribute('aria-live'), 'polite');
    }
  });

  test('failures are said in plain words, with what the page does next; a refusal keeps the server’s words', async () => {
    const page = await openApp();
    const cases = [
      { name: 'server stopped', answer: (route) => route.abort('connectionrefused'), says: 'Could not add the todo: the server cannot be reached. Try again once it answers.' },
      {
        name: 'storage unreachable', answer: (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: "Can't connect to server on '127.0.0.1' (115)" }),
        says: 'Could not add the todo: the server ran into a problem of its own and could not finish. Try again once it answers.',
      },
      { name: 'busy', answer: (route) => route.fulfill({ status: 503, contentType: 'text/plain', body: 'server busy' }), says: 'Could not add the todo: the server is too busy to answer just now. Try again once it answers.' },
      { name: 'gateway timeout', answer: (route) => route.fulfill({ status: 504, body: '' }), says: 'Could not add the todo: the server took too long to answer. Try again once it answers.' },
      { name: 'validation', answer: (route) => route.fulfill({ status: 400, contentType: 'text/plain', body: 'todo title is too long' }), says: 'Could not add the todo: todo title is too long.' },
    ];
    for (const { name, answer, says } of cases) {
      await page.route('**/api/todos', (route) => (route.request().method() === 'POST' ? answer(route) : route.fallback()));
      const title = `${tag} ${name}`;
      await page.locator('#add-title').fill(title);
      await page.locator('#add-title').press('Enter');
      const error = page.locator('#notice-alert .notice-text');
      await error.filter({ hasText: says }).waitFor(soon).catch(async () => assert.fail(`${name}: ${await error.allInnerTexts()}`));
      assert.equal(await error.innerText(), says, name);
      assert.equal(await page.locator('#add-title').inputValue(), title, `${name}: what was typed is back`);
      await page.unroute('**/api/todos');
      await page.locator('#add-title').fill('');
    }
  });

  test('a list that cannot be followed says so in a readable polite line, and clears it when the server answers', { skip: !nostreamURL && 'QUORREL_BROWSER_NOSTREAM_URL is not set' }, async () => {
    const page = await openAt(`${nostreamURL}/`);
    const line = page.locator('#sync-status');
    assert.equal(await line.getAttribute('role'), 'status');
    await page.route('**/api/todos', (route) => route.abort('connectionrefused'));
    await line.filter({ hasText: 'The list may be out of date: the server cannot be reached. The page keeps trying.' }).waitFor(soon);
    const style = await line.evaluate((node) => {
      const s = getComputedStyle(node);
      return { size: parseFloat(s.fontSize), color: s.color, text: getComputedStyle(document.body).color };
    });
    assert.ok(style.size >= 16, `readable size: ${style.size}px`);
    assert.equal(style.color, style.text, 'in the text colour, not grey');
    await page.unroute('**/api/todos');
    await page.waitForFunction(() => document.getElementById('sync-status').textContent === '', null, soon);
  });

  test('All / Active / Completed live in the address: a link opens the view, reload keeps it, back and forward walk it; counts follow', async () => {
    const active = await addTodo({ title: `${tag} filters active` });
    const done = await addDone(`${tag} filters done`);
    const page = await openApp(`/?show=completed&q=${tag}`);
    assert.deepEqual(await titles(page), [done.title], 'a link opens the completed view');
    assert.equal(await filterLink(page, 'Completed').getAttribute('aria-current'), 'page');
    assert.equal(await search(page).inputValue(), tag);

    const counts = async () => Object.fromEntries(await Promise.all(['All', 'Active', 'Completed'].map(
      async (name) => [name, Number(await filterLink(page, name).locator('.view-count').innerText())])));
    const expected = (list) => ({ All: list.length, Active: list.filter((t) => !t.completed).length, Completed: list.filter((t) => t.completed).length });
    assert.deepEqual(await counts(), expected(await serverList()));

    await filterLink(page, 'Active').click();
    assert.deepEqual(await titles(page), [active.title]);
    assert.equal(new URL(page.url()).search, `?show=active&q=${tag}`);
    await page.reload();
    await page.locator('#list-loading[hidden]').waitFor({ state: 'attached' });
    assert.deepEqual(await titles(page), [active.title], 'a reload keeps the view');

    await page.goBack();
    assert.equal(new URL(page.url()).searchParams.get('show'), 'completed');
    assert.deepEqual(await titles(page), [done.title], 'back shows the view before');
    await page.goForward();
    assert.deepEqual(await titles(page), [active.title], 'forward again');

    // Completing the active todo takes it out of this view, and the counts follow.
    const saved = answerTo(page, 'PUT', `/api/todos/${active.id}`, () => rows(page).first().locator('[data-role="done"]').click());
    assert.equal((await saved).status(), 200);
    await rows(page).first().waitFor({ state: 'detached' });
    await page.locator('#view-empty', { hasText: `No todos match “${tag}” among the active ones.` }).waitFor(soon);
    assert.deepEqual(await counts(), expected(await serverList()));

    // A todo opened from a filtered view keeps the filter in its address.
    await filterLink(page, 'All').click();
    assert.equal(new URL(page.url()).search, `?q=${tag}`);
    await rows(page).filter({ hasText: done.title }).locator('[data-role="open"]').click();
    assert.equal(new URL(page.url()).pathname, `/todos/${done.id}`);
    assert.equal(new URL(page.url()).search, `?q=${tag}`);
  });

  test('search finds words in titles and notes regardless of case and accents, says when nothing matches, and the tab counts the open todos', async () => {
    const cafe = await addTodo({ title: `${tag} Meet at the Café` });
    const notes = await addTodo({ title: `${tag} travel`, content: 'Tickets to Zürich' });
    await addDone(`${tag} old café`);
    const page = await openApp();
    for (const [query, want] of [
      [`${tag} cafe`, [cafe.title]],
      [`ZURICH ${tag}`, [notes.title]],
      [`${tag} nothing-like-this`, []],
    ]) {
      await page.locator('#view-bar').getByRole('link', { name: /^Active\b/ }).click();
      await search(page).fill(query);
      await page.waitForURL((url) => url.searchParams.get('q') === query);
      assert.deepEqual(await titles(page), want, query);
      assert.equal(await page.locator('#view-empty').isVisible(), want.length === 0);
    }
    assert.equal(await page.locator('#view-empty').innerText(), `No todos match “${tag} nothing-like-this” among the active ones.`);
    await search(page).press('Escape');
    await page.waitForURL((url) => !url.searchParams.has('q'));

    const open = (await serverList()).filter((t) => !t.completed).length;
    assert.equal(await page.title(), `(${open}) Todos`);
    await page.locator('#add-title').fill(`${tag} one more`);
    const added = await answerTo(page, 'POST', '/api/todos', () => page.locator('#add-title').press('Enter'));
    created.add((await added.json()).id);
    await page.waitForFunction((n) => document.title === `(${n}) Todos`, open + 1);
  });

  test('Clear completed deletes them all; its one undo brings them all back through the trash, and another person sees both', async () => {
    const keep = await addTodo({ title: `${tag} keep me` });
    const gone = [await addDone(`${tag} clear one`), await addDone(`${tag} clear two`)];
    const a = await openApp();
    const b = await openApp(`/?q=${tag}`);
    const shown = async (page) => (await titles(page)).sort();
    assert.deepEqual(await shown(b), [keep.title, ...gone.map((t) => t.title)].sort());

    await a.getByRole('button', { name: 'Clear completed' }).click();
    const toast = a.locator('#toasts .toast', { hasText: /^Cleared \d+ completed todos?\./ });
    await toast.waitFor(soon);
    for (const todo of gone) assert.equal(await getTodo(todo.id), null, `${todo.title} is deleted`);
    assert.ok(await getTodo(keep.id), 'the active todo stays');
    await b.waitForFunction((n) => document.querySelectorAll('#todo-list > li').length === n, 1);
    assert.deepEqual(await titles(b), [keep.title], 'the other person sees them go');
    assert.equal(await a.getByRole('button', { name: 'Clear completed' }).isVisible(), false, 'nothing left to clear');

    const restore = await answerTo(a, 'POST', '/api/trash/restore', () => toast.getByRole('button', { name: 'Undo' }).click());
    const asked = restore.request().postDataJSON().ids;
    for (const todo of gone) assert.ok(asked.includes(todo.id), 'one call restores them all');
    for (const todo of gone) assert.equal((await getTodo(todo.id))?.completed, true, `${todo.title} is back as it was`);
    await b.waitForFunction((n) => document.querySelectorAll('#todo-list > li').length === n, 3);
    assert.deepEqual(await shown(b), [keep.title, ...gone.map((t) => t.title)].sort(), 'and sees them come back');
    await a.locator('#notice-status .notice-text', { hasText: /^Restored \d+ todos?\.$/ }).waitFor(soon);
  });

  test('the add form is one line, with the date and notes behind More; its title has focus on load, a deep link’s todo keeps it, shown whatever the filter', async () => {
    const todo = await addTodo({ title: `${tag} deep link` });
    const page = await openApp('/', { viewport: { width: 390, height: 844 } });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-title');
    const more = page.locator('#add-form').getByRole('button', { name: 'More' });
    assert.equal(await page.locator('#add-form').getByLabel('Due date').isVisible(), false);
    const form = await box(page.locator('#add-section'));
    assert.ok(form.y + form.height <= 130, `the header and add form take little of a phone: ${form.y + form.height}px`);
    await more.click();
    assert.equal(await more.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-due');

    // The date and notes go with the todo, and the form stays as the person left it.
    await page.locator('#add-title').fill(`${tag} with a date`);
    await page.locator('#add-due').fill('2031-04-05');
    await page.locator('#add-notes').fill('behind more');
    const added = await answerTo(page, 'POST', '/api/todos', () => page.getByRole('button', { name: 'Add todo' }).click());
    const saved = await added.json();
    created.add(saved.id);
    assert.deepEqual([saved.dueAt?.slice(0, 10), saved.content], ['2031-04-05', 'behind more']);
    assert.equal(await page.locator('#add-due').isVisible(), true);

    // Even in a view that would not show it.
    const deep = await openApp(`/todos/${encodeURIComponent(todo.id)}?show=completed`);
    await deep.waitForFunction((id) => document.activeElement?.closest('li')?.dataset.id === id, todo.id);
  });

  test('axe-core finds nothing in any state of the page around the list, light and dark', async () => {
    await addTodo({ title: `${tag} axe active`, content: 'notes' });
    for (const colorScheme of ['light', 'dark']) {
      for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
        await addDone(`${tag} axe done`); // cleared below
        const page = await openApp('/', { colorScheme, viewport });
        const states = [
          ['the list', async () => {}],
          ['More open', () => page.locator('#add-form').getByRole('button', { name: 'More' }).click()],
          ['a completed view', () => filterLink(page, 'Completed').click()],
          ['a search matching nothing', async () => {
            await search(page).fill(`${tag} no such words`);
            await page.locator('#view-empty').waitFor();
          }],
          ['an error toast', async () => {
            await page.locator('#add-title').fill(' ');
            await page.locator('#add-title').press('Enter');
            await page.locator('#notice-alert .notice').waitFor();
          }],
          ['an undo toast', async () => {
            await search(page).fill('');
            await filterLink(page, 'All').click();
            await page.getByRole('button', { name: 'Clear completed' }).click();
            await page.locator('#toasts .toast').waitFor();
          }],
        ];
        for (const [name, reach] of states) {
          await reach();
          assert.deepEqual(await axeViolations(page), [], `${colorScheme}, ${viewport.width}px: ${name}`);
        }
      }
    }
  });
});

// Against a server with access control: nothing of the list is shown before the page knows it may.
const authSkip = (!authURL || !writeToken) && 'QUORREL_BROWSER_AUTH_URL and QUORREL_BROWSER_WRITE_TOKEN are not set';

describe('the page against a server with access control', { skip: authSkip }, () => {
  const writer = apiClient(authURL, writeToken);
  const authSuite = new BrowserSuite(authURL, writer);
  authSuite.hooks();

  test('shows the sign-in form before anything else: the add form and the list are never on screen without a token', async () => {
    const page = await authSuite.newPage(await authSuite.newContext());
    // From the first paint on, every change to the page is checked.
    await page.addInitScript(() => {
      window.seen = [];
      const look = () => {
        for (const id of ['add-section', 'list-section', 'view-bar']) {
          const node = document.getElementById(id);
          if (node?.checkVisibility() && !window.seen.includes(id)) window.seen.push(id);
        }
      };
      new MutationObserver(look).observe(document, { subtree: true, childList: true, attributes: true });
      requestAnimationFrame(function frame() {
        look();
        if (document.getElementById('sign-in')?.hidden !== false) requestAnimationFrame(frame);
      });
    });
    await page.goto(`${authURL}/`);
    await page.getByRole('region', { name: 'Sign in' }).waitFor(soon);
    await page.waitForTimeout(200);
    assert.deepEqual(await page.evaluate(() => window.seen), [], 'nothing of the list before the token');

    await page.getByLabel('Access token').fill(writeToken);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('#add-section').waitFor(soon);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'add-title');
  });
});
