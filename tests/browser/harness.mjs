// What the browser test files share: Debian's Chromium started headless, a
// browser context per page as a person in one place would have it, and the
// JSON API called straight from Node.

import assert from 'node:assert/strict';
import { after, afterEach, before } from 'node:test';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

/** The axe-core violations of the page as it is now: [{ id, nodes }], none when all is well. */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }));
}

const chromiumPath = process.env.QUORREL_BROWSER_CHROMIUM || '/usr/bin/chromium';

/** Starts the browser; Playwright gives it a new, empty --user-data-dir of its own and removes it on close. */
function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** Options of a new browser context: one locale, zone and window size unless a test says otherwise. */
const contextOptions = (options = {}) => ({
  locale: 'en-US',
  timezoneId: 'Europe/Berlin',
  viewport: { width: 900, height: 800 },
  ...options,
});

/**
 * A caller of the API at `baseURL`, with `token` as its bearer token when
 * given: call(method, path, body) resolves with { status, text, json }.
 */
export function apiClient(baseURL, token) {
  return async function call(method, path, body) {
    const init = { method, headers: {} };
    if (token) init.headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(baseURL + path, init);
    const text = await res.text();
    const json = res.headers.get('content-type')?.startsWith('application/json') && text ? JSON.parse(text) : null;
    return { status: res.status, text, json, headers: res.headers };
  };
}

/**
 * The calls of the todo API that tests make from Node through `call`:
 * addTodo(fields) creates a todo and notes its id in `created` (to be
 * deleted after the test), getTodo(id) reads one (null when there is none),
 * serverOrder(ids) gives the titles of those todos in the server's order.
 */
export function todoCalls(call, created) {
  return {
    async addTodo(fields) {
      const res = await call('POST', '/api/todos', fields);
      assert.equal(res.status, 200, res.text);
      created.add(res.json.id);
      return res.json;
    },
    async getTodo(id) {
      const res = await call('GET', `/api/todos/${encodeURIComponent(id)}`);
      return res.status === 200 ? res.json : null;
    },
    async serverOrder(ids) {
      const res = await call('GET', '/api/todos');
      assert.equal(res.status, 200, res.text);
      return res.json.filter((t) => ids.includes(t.id)).map((t) => t.title);
    },
  };
}

/** Whether a request or response is `method` on `path`. */
export const isRequest = (method, path) => (r) => {
  const req = r.request?.() ?? r;
  return req.method() === method && new URL(req.url()).pathname === path;
};

/** Runs `action` and waits for the answer to the API request it makes. */
export async function answerTo(page, method, path, action) {
  const [response] = await Promise.all([page.waitForResponse(isRequest(method, path)), action()]);
  return response;
}

/** Opens the menu of actions of the todo item `item` (a locator), unless it is open. */
export async function openMenu(item) {
  const button = item.locator('[data-role="menu"]');
  if ((await button.getAttribute('aria-expanded')) !== 'true') await button.click();
}

/** Presses the action named `name` (such as "Delete Buy milk") in the menu of the todo item `item`. */
export async function rowAction(item, name) {
  await openMenu(item);
  await item.getByRole('button', { name, exact: true }).click();
}

/**
 * The browser of a suite against the server at `baseURL`, and what its tests
 * leave behind: browser contexts they opened (`contexts`), todos they created
 * (ids in `created`, deleted with `call`) and errors their pages threw
 * (`pageErrors`).
 */
export class BrowserSuite {
  browser = null;
  contexts = [];
  created = new Set();
  pageErrors = [];

  constructor(baseURL, call) {
    this.baseURL = baseURL;
    this.call = call;
  }

  /**
   * Registers hooks in the calling describe block: the browser starts before
   * its tests once the server answers its health route; after each test its
   * contexts close, its todos are deleted, and it fails when a page threw.
   */
  hooks() {
    before(async () => {
      this.browser = await launchBrowser();
      const health = await apiClient(this.baseURL)('GET', '/api/health');
      assert.equal(health.status, 200, `server at ${this.baseURL} is not healthy: ${health.text}`);
    });
    afterEach(async () => {
      await Promise.all(this.contexts.splice(0).map((c) => c.close()));
      await Promise.all([...this.created].map((id) => this.call('DELETE', `/api/todos/${encodeURIComponent(id)}`)));
      this.created.clear();
      const errors = this.pageErrors.splice(0);
      assert.deepEqual(errors.map(String), [], 'the page threw');
    });
    after(async () => {
      await this.browser?.close();
    });
  }

  /** A new browser context, closed after the test. */
  async newContext(options = {}) {
    const context = await this.browser.newContext(contextOptions(options));
    this.contexts.push(context);
    return context;
  }

  /** A new page of `context` whose errors fail the test. */
  async newPage(context) {
    const page = await context.newPage();
    page.on('pageerror', (err) => this.pageErrors.push(err));
    return page;
  }
}
