// The web front end following the list through the server's stream of
// changes, in Debian's Chromium against the real binary: two people see each
// other's changes without polling; with the stream refused the pages poll
// instead; the tabs of one browser share one stream, and another tab takes
// it over when the one holding it closes.
//
//   QUORREL_BROWSER_BASE_URL=http://127.0.0.1:8080 \
//   QUORREL_BROWSER_NOSTREAM_URL=http://127.0.0.1:8081 npm test   (the second with QUORREL_STREAMS=off)

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BrowserSuite, apiClient } from './harness.mjs';

const baseURL = (process.env.QUORREL_BROWSER_BASE_URL ?? '').replace(/\/+$/, '');
const noStreamURL = (process.env.QUORREL_BROWSER_NOSTREAM_URL ?? '').replace(/\/+$/, '');
const skip = 'QUORREL_BROWSER_BASE_URL and QUORREL_BROWSER_NOSTREAM_URL are not both set';
const tag = `l${Date.now().toString(36)}`;

const isStream = (req) => req.method() === 'GET' && new URL(req.url()).pathname === '/api/todos' &&
  (req.headers().accept ?? '').includes('text/event-stream');
const isPoll = (req) => req.method() === 'GET' && new URL(req.url()).pathname === '/api/todos' && !isStream(req);

const itemOf = (page, title) =>
  page.locator('#todo-list > li').filter({ has: page.getByRole('link', { name: title, exact: true }) });

/** Requests of `context` that `pick` selects, as they are made. */
function recorded(context, pick) {
  const seen = [];
  context.on('request', (req) => { if (pick(req)) seen.push(req); });
  return seen;
}

async function until(probe, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (!(await probe())) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function suiteFor(url) {
  const call = apiClient(url);
  const suite = new BrowserSuite(url, call);
  const add = async (title) => {
    const res = await call('POST', '/api/todos', { title });
    assert.equal(res.status, 200, res.text);
    suite.created.add(res.json.id);
    return res.json;
  };
  const open = async (context) => {
    const page = await suite.newPage(context);
    await page.goto(url + '/');
    await page.locator('#list-loading[hidden]').waitFor({ state: 'attached' });
    return page;
  };
  return { call, suite, add, open };
}

if (!baseURL || !noStreamURL) test('web front end following the stream', { skip }, () => {});

describe('web front end following the stream', { skip: !baseURL || !noStreamURL }, () => {
  const live = suiteFor(baseURL);
  live.suite.hooks();

  test("two pages see each other's changes through the stream, without polling", async () => {
    const contexts = [await live.suite.newContext(), await live.suite.newContext()];
    const streams = contexts.map((c) => recorded(c, isStream));
    const polls = contexts.map((c) => recorded(c, isPoll));
    const [a, b] = [await live.open(contexts[0]), await live.open(contexts[1])];
    await until(() => streams.every((s) => s.length === 1), 'both pages to open their stream');
    // The stream's first event makes it live; polls stop from then on.
    await new Promise((r) => setTimeout(r, 500));
    const before = polls.map((p) => p.length);

    const title = `${tag} from A`;
    await a.locator('#add-form').getByLabel('Title', { exact: true }).fill(title);
    await a.getByRole('button', { name: 'Add todo' }).click();
    const started = Date.now();
    await itemOf(b, title).waitFor({ timeout: 5000 });
    const took = Date.now() - started;
    const added = (await live.call('GET', '/api/todos')).json.find((t) => t.title === title);
    live.suite.created.add(added.id);

    const other = await live.add(`${tag} from elsewhere`);
    await itemOf(a, other.title).waitFor({ timeout: 5000 });
    await itemOf(b, other.title).waitFor({ timeout: 5000 });
    // Waited longer than a poll's interval: no page asked again on its own.
    await new Promise((r) => setTimeout(r, Math.max(0, 2500 - took)));
    assert.equal(polls[1].length, before[1], 'B never polled');
    assert.ok(polls[0].length <= before[0] + 1, 'A asked only once, after its own save');
    assert.equal(streams[0].length + streams[1].length, 2, 'one stream each');
  });

  test('ten tabs of one browser hold one stream, and another tab takes it when its holder closes', async () => {
    const context = await live.suite.newContext();
    const streams = recorded(context, isStream);
    const pages = [];
    for (let i = 0; i < 10; i++) pages.push(await live.open(context));
    await until(() => streams.length === 1, 'the first stream');
    const first = await live.add(`${tag} ten tabs`);
    for (const page of pages) await itemOf(page, first.title).waitFor({ timeout: 5000 });
    assert.equal(streams.length, 1, 'one stream for ten tabs');

    const holder = streams[0].frame().page();
    await holder.close();
    const rest = pages.filter((p) => p !== holder);
    await until(() => streams.length === 2, 'a second tab to take the stream over');
    const second = await live.add(`${tag} after the holder left`);
    for (const page of rest) await itemOf(page, second.title).waitFor({ timeout: 5000 });
    assert.equal(streams.length, 2);
  });

  describe('with the stream refused', () => {
    const refused = suiteFor(noStreamURL);
    refused.suite.hooks();

    test('pages fall back to polling and still see changes', async () => {
      const context = await refused.suite.newContext();
      const polls = recorded(context, isPoll);
      const page = await refused.open(context);
      const other = await refused.add(`${tag} while polling`);
      await itemOf(page, other.title).waitFor({ timeout: 10000 });
      assert.ok(polls.length >= 2, `the page polled (${polls.length} list reads)`);
    });
  });
});
