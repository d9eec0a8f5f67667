// Drives the web front end in Chromium against a server with access control
// (a tokens file), serving web/: signing in, a wrong token, a token that may
// only read, signing out, and a token kept for the tab or on the device.
//
//   QUORREL_BROWSER_AUTH_URL=http://127.0.0.1:8081 \
//   QUORREL_BROWSER_WRITE_TOKEN=... QUORREL_BROWSER_READ_TOKEN=... npm test
//
// The two tokens are lines of the server's tokens file with the scopes write
// and read. Without the variables, or when the server does not check tokens,
// the suite is skipped with a message. Each test works only on todos it
// created and deletes them afterwards.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BrowserSuite, answerTo, apiClient, isRequest } from './harness.mjs';

const baseURL = (process.env.QUORREL_BROWSER_AUTH_URL ?? '').replace(/\/+$/, '');
const writeToken = process.env.QUORREL_BROWSER_WRITE_TOKEN ?? '';
const readToken = process.env.QUORREL_BROWSER_READ_TOKEN ?? '';

const tag = `s${Date.now().toString(36)}`;
const writer = apiClient(baseURL, writeToken);
const suite = new BrowserSuite(baseURL, writer);
const { created } = suite; // ids to delete after each test

/** Why the suite can't run here, or '' when it can. */
async function unsupported() {
  if (!baseURL || !writeToken || !readToken) {
    return 'QUORREL_BROWSER_AUTH_URL, QUORREL_BROWSER_WRITE_TOKEN and QUORREL_BROWSER_READ_TOKEN are not all set: start a server with a tokens file holding both';
  }
  // A server without access control has no such route (404), or answers with the web app's page.
  // One that can't be reached is no reason to skip: the suite fails on it.
  const auth = await writer('GET', '/api/auth').catch(() => null);
  if (auth && (auth.status !== 200 || typeof auth.json?.scope !== 'string')) {
    return `the server at ${baseURL} does not check tokens: GET /api/auth answered ${auth.status}`;
  }
  return '';
}

const skip = await unsupported();

async function addTodo(fields) {
  const res = await writer('POST', '/api/todos', fields);
  assert.equal(res.status, 200, res.text);
  created.add(res.json.id);
  return res.json;
}

/** Waits until the page shows either the sign-in form or the list. */
const settled = (page) => page.locator('#sign-in:not([hidden]), #list-loading[hidden]').first().waitFor({ state: 'attached' });

/** A new page of `context` (a new one when not given) on `path`, once it has settled. */
async function openApp(context, path = '/') {
  const page = await suite.newPage(context ?? (await suite.newContext()));
  await page.goto(baseURL + path);
  await settled(page);
  return page;
}

const signInForm = (page) => page.getByRole('region', { name: 'Sign in' });

/** Signs in on the form with `token`, ticking "remember" when asked, and waits for the list. */
async function signIn(page, token, { remember = false } = {}) {
  const form = signInForm(page);
  await form.getByLabel('Access token').fill(token);
  if (remember) await form.getByLabel('Remember on this device').check();
  await form.getByRole('button', { name: 'Sign in' }).click();
  await form.waitFor({ state: 'hidden' });
  // "Loading…" is not visible while the form hides the list either: wait for the list itself.
  await page.locator('#list-loading[hidden]').waitFor({ state: 'attached' });
}

const itemOf = (page, title) =>
  page.locator('#todo-list > li').filter({ has: page.getByRole('link', { name: title, exact: true }) });

const kept = (page) => page.evaluate(() => [sessionStorage.length, localStorage.length]);
const focusedId = (page) => page.evaluate(() => document.activeElement?.id);

describe('signing in to a server that wants a token', skip ? { skip } : {}, () => {
  suite.hooks();

  test('asks for a token; the right one shows the list and goes with every call, the stream of changes too', async () => {
    const todo = await addTodo({ title: `${tag} behind the door` });
    const page = await openApp();
    const follows = [];
    page.on('request', (req) => {
      if (isRequest('GET', '/api/todos')(req) && (req.headers().accept ?? '').includes('text/event-stream')) follows.push(req);
    });
    assert.equal(await signInForm(page).isVisible(), true);
    assert.equal(await focusedId(page), 'token', 'focus is on the token field');
    assert.equal(await page.locator('#content').isVisible(), false, 'nothing of the list shows');
    assert.equal(await page.getByRole('button', { name: 'Refresh' }).isVisible(), false);

    await signIn(page, writeToken);
    await itemOf(page, todo.title).waitFor();
    assert.equal(await signInForm(page).isVisible(), false);
    const me = (await writer('GET', '/api/auth')).json;
    assert.equal(await page.locator('#account-name').innerText(), `Signed in as ${me.name}`);
    assert.equal(await focusedId(page), 'add-title', 'focus goes to the add form');
    assert.deepEqual(await kept(page), [1, 0], 'kept for the tab only');

    for (let i = 0; i < 80 && follows.length === 0; i++) await page.waitForTimeout(100);
    assert.equal(follows.length, 1, 'the page follows the list through the stream');
    assert.equal(follows[0].headers().authorization, `Bearer ${writeToken}`);

    // Changes go with it as well.
    const title = `${tag} added signed in`;
    await page.locator('#add-form').getByLabel('Title', { exact: true }).fill(title);
    const added = await answerTo(page, 'POST', '/api/todos', () => page.getByRole('button', { name: 'Add todo' }).click());
    assert.equal(added.status(), 200);
    created.add((await added.json()).id);
    assert.equal(added.request().headers().authorization, `Bearer ${writeToken}`);
    await itemOf(page, title).waitFor();
  });

  test("a wrong token is refused with the server's words, and the form stays with focus on the field", async () => {
    const page = await openApp();
    const form = signInForm(page);
    const field = page.locator('#token');
    await field.fill(`${writeToken}x`);
    const answer = await answerTo(page, 'GET', '/api/auth', () => form.getByRole('button', { name: 'Sign in' }).click());
    assert.equal(answer.status(), 401);

    const error = page.locator('#sign-in-error');
    await error.filter({ hasText: 'invalid token' }).waitFor({ timeout: 5000 });
    assert.equal(await error.getAttribute('aria-live'), 'assertive');
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.equal(await focusedId(page), 'token');
    assert.equal(await page.locator('#content').isVisible(), false);
    assert.deepEqual(await kept(page), [0, 0], 'a refused token is not kept');

    // Then the right one: the error goes.
    await signIn(page, writeToken);
    assert.equal(await error.innerText(), '');
    assert.equal(await field.getAttribute('aria-invalid'), null);
  });

  test('a token that may only read shows the list without any control that changes it', async () => {
    const open = await addTodo({ title: `${tag} to read`, dueAt: '2031-05-02', content: 'look only' });
    const done = await addTodo({ title: `${tag} read and done`, completed: true });
    const page = await openApp();
    const writes = [];
    page.on('request', (req) => {
      if (req.method() !== 'GET' && new URL(req.url()).pathname.startsWith('/api/')) writes.push(`${req.method()} ${req.url()}`);
    });
    await signIn(page, readToken);
    await itemOf(page, open.title).waitFor();
    assert.match(await page.locator('#account-name').innerText(), /^Signed in as .+ \(read only\)$/);

    assert.equal(await page.locator('#add-section').isVisible(), false, 'no add form');
    assert.equal(await page.locator('#reorder-help').isVisible(), false, 'no help on moving');
    const list = page.locator('#todo-list');
    assert.equal(await list.getByRole('checkbox').count(), 0, 'no done boxes');
    assert.equal(await list.locator('[data-role="handle"]').count(), 0, 'no drag handles');
    for (const name of [/^Edit /, /^Delete /, /^Move /]) {
      assert.equal(await list.getByRole('button', { name }).count(), 0, `no ${name} buttons`);
    }
    assert.equal(await itemOf(page, done.title).getByRole('img', { name: 'Done' }).count(), 1, 'done still shows');
    assert.equal(await itemOf(page, open.title).getByRole('img', { name: 'Not done' }).count(), 1);

    // Reading goes on: a todo opens; the keys that move a todo do nothing.
    await itemOf(page, open.title).getByRole('link').click();
    assert.equal(await itemOf(page, open.title).locator('.todo-notes').innerText(), 'look only');
    const order = () => page.locator('#todo-list .todo-title').allInnerTexts();
    const before = await order();
    await itemOf(page, open.title).getByRole('link').focus();
    await page.keyboard.press('Alt+ArrowDown');
    await page.keyboard.press('Alt+ArrowUp');
    // A move would be saved at once: a moment is long enough to see none.
    await page.waitForTimeout(1500);
    assert.deepEqual(await order(), before);
    assert.deepEqual(writes, [], 'the page asked for no change');
  });

  test('signing out forgets the token and goes back to the form', async () => {
    const todo = await addTodo({ title: `${tag} private` });
    const context = await suite.newContext();
    const page = await openApp(context);
    await signIn(page, writeToken, { remember: true });
    await itemOf(page, todo.title).waitFor();
    assert.deepEqual(await kept(page), [0, 1], 'kept on the device');

    await page.getByRole('button', { name: 'Sign out' }).click();
    await signInForm(page).waitFor();
    assert.equal(await focusedId(page), 'token');
    assert.equal(await page.locator('#content').isVisible(), false);
    assert.equal(await page.locator('#todo-list > li').count(), 0, 'the list is gone from the page');
    assert.equal(await page.locator('#account').isVisible(), false);
    assert.deepEqual(await kept(page), [0, 0], 'forgotten in both places');

    // Nothing lets the list back in: a reload, or another page of the same browser.
    await page.reload();
    await signInForm(page).waitFor();
    const other = await openApp(context);
    assert.equal(await signInForm(other).isVisible(), true);
  });

  test('"remember" keeps the token for new pages on the device; without it only the tab keeps it', async () => {
    const todo = await addTodo({ title: `${tag} remembered` });
    for (const remember of [false, true]) {
      const name = remember ? 'remembered' : 'for the tab';
      const context = await suite.newContext();
      const page = await openApp(context);
      await signIn(page, writeToken, { remember });

      await page.reload();
      await settled(page);
      assert.equal(await itemOf(page, todo.title).isVisible(), true, `${name}: still signed in after a reload`);

      const other = await openApp(context);
      assert.equal(await signInForm(other).isVisible(), !remember, `${name}: whether a new page asks again`);
      if (remember) await itemOf(other, todo.title).waitFor();
    }
  });

  test('a kept token the server refuses later brings the form back with the reason, and is forgotten', async () => {
    const todo = await addTodo({ title: `${tag} until it expires` });
    const page = await openApp();
    await signIn(page, writeToken, { remember: true });
    await itemOf(page, todo.title).waitFor();

    // The server stops taking the token while the page is offline for a
    // moment: coming back, its stream and its list reads are refused.
    await page.route('**/api/todos*', (route) => route.fulfill({
      status: 401,
      headers: { 'Content-Type': 'text/plain; charset=utf-8', 'WWW-Authenticate': 'Bearer' },
      body: 'token expired\n',
    }));
    await page.context().setOffline(true);
    await page.context().setOffline(false);
    await signInForm(page).waitFor({ timeout: 8000 });
    assert.match(await page.locator('#sign-in-error').innerText(), /token expired/);
    assert.equal(await focusedId(page), 'token');
    assert.deepEqual(await kept(page), [0, 0]);

    await page.unroute('**/api/todos*');
    await signIn(page, writeToken);
    await itemOf(page, todo.title).waitFor();
  });
});
