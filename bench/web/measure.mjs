// Measures the web app's list in Debian's Chromium against a running server
// (its static directory set to web/): seeds 1,000, 5,000 and 10,000 todos
// (one batch PUT each), and prints, for each, the time until the list shows
// (its summary counts them all and its first row is there), the longest task while loading and the
// page's DOM node count, with the CPU at full speed and slowed 4×; then, at
// the largest count with the CPU slowed 4×, the interaction to next paint of
// completing, editing, moving and deleting one todo, the main-thread time to
// apply a change someone else made, and what deleting the top todo (by
// someone else) changes: DOM mutation records and how far the view moves.
// The seeded todos are deleted at the end.
//
//   node bench/web/measure.mjs http://127.0.0.1:PORT [counts...]
//
// A measurement, not a test: it asserts nothing. The list should hold no
// other todos (a fresh database), so that the counts are what they say.

import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/browser/', import.meta.url));
const { chromium } = require('playwright-core');

const base = process.argv[2];
if (!base) {
  console.error('usage: node bench/web/measure.mjs BASE_URL [counts...]');
  process.exit(2);
}
const counts = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [1000, 5000, 10000];
const chromiumPath = process.env.QUORREL_BROWSER_CHROMIUM || '/usr/bin/chromium';

async function call(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + path, init);
  const text = await res.text();
  if (res.status >= 400) throw new Error(`${method} ${path}: ${res.status} ${text.slice(0, 200)}`);
  return text ? JSON.parse(text) : null;
}

const idOf = (i) => `bench-${String(i).padStart(6, '0')}`;

/** Makes the list hold todos 1..n (those below `have` are there already). */
async function seed(have, n) {
  const todos = [];
  for (let i = have + 1; i <= n; i += 1) {
    todos.push({
      id: idOf(i), title: `Todo number ${i}: ${'something to do '.repeat(1 + (i % 3))}`.trim(),
      completed: i % 7 === 0, dueAt: i % 5 === 0 ? '2030-01-15' : null, content: i % 4 === 0 ? `Notes of todo ${i}` : '',
      sortOrder: i * 1000,
    });
  }
  if (todos.length > 0) await call('PUT', '/api/todos/batch', { todos });
}

async function unseed(n) {
  const ids = Array.from({ length: n }, (_, k) => idOf(k + 1));
  const workers = Array.from({ length: 16 }, async () => {
    while (ids.length > 0) {
      const id = ids.pop();
      await fetch(`${base}/api/todos/${id}`, { method: 'DELETE' });
    }
  });
  await Promise.all(workers);
}

// Installed before the page's own scripts: long tasks and interactions as they come.
function watch() {
  window.benchLong = [];
  window.benchEvents = [];
  new PerformanceObserver((l) => window.benchLong.push(...l.getEntries().map((e) => e.duration)))
    .observe({ type: 'longtask', buffered: true });
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) if (e.interactionId) window.benchEvents.push({ name: e.name, duration: e.duration });
  }).observe({ type: 'event', durationThreshold: 16, buffered: true });
}

async function openPage(browser, rate) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate });
  await cdp.send('Performance.enable');
  await page.addInitScript(watch);
  return { context, page, cdp };
}

/** Whether the page has taken the list of `n` todos (its summary says so) and shows its first row. */
const listShown = (n) => {
  const list = document.getElementById('todo-list');
  return document.getElementById('list-summary').textContent.startsWith(`${n} todos`) && list.firstElementChild
    ? performance.now() : 0;
};

/** Loads the app with `n` todos: ms until the list shows, the longest task, DOM nodes. */
async function load(browser, n, rate) {
  const { context, page } = await openPage(browser, rate);
  await page.goto(base, { waitUntil: 'commit' });
  const shown = await page.waitForFunction(listShown, n, { polling: 'raf', timeout: 120000 }).then((h) => h.jsonValue());
  await page.waitForTimeout(1000);
  const { longest, nodes } = await page.evaluate(() => ({
    longest: Math.max(0, ...window.benchLong),
    nodes: document.getElementsByTagName('*').length,
  }));
  await context.close();
  return { shown, longest, nodes };
}

/** The longest interaction (event duration: input to next paint) that `act` causes. */
async function interaction(page, act, settle) {
  await page.evaluate(() => {
    window.benchEvents = [];
  });
  await act();
  await settle();
  await page.waitForTimeout(300);
  return page.evaluate(() => Math.max(0, ...window.benchEvents.map((e) => e.duration)));
}

const titleOf = (page, id) => page.locator(`#todo-list > li[data-id="${id}"] .todo-title`);
const rowOf = (page, id) => page.locator(`#todo-list > li[data-id="${id}"]`);

async function interactions(browser, n) {
  const { context, page, cdp } = await openPage(browser, 4);
  await page.goto(base);
  await page.waitForFunction(listShown, n, { timeout: 120000 });
  await page.waitForTimeout(1000);
  // The page has the actions' buttons in the row (before) or behind its menu (after).
  const menu = (await page.locator('#todo-list [data-role="menu"]').count()) > 0;
  const out = {};

  const done = rowOf(page, idOf(2)).locator('[data-role="done"]');
  out.complete = await interaction(page, () => done.click(), () => page.waitForFunction(
    (id) => !document.querySelector(`li[data-id="${id}"] [data-role="done"]`).closest('li').querySelector('[aria-busy]'),
    idOf(2)));

  out.edit = await interaction(page, async () => {
    if (menu) await titleOf(page, idOf(3)).dblclick();
    else await rowOf(page, idOf(3)).locator('[data-role="edit"]').click();
  }, () => page.locator(`li[data-id="${idOf(3)}"] [data-role="edit-title"]`).waitFor());
  await page.keyboard.press('Escape');
  if (!menu) await rowOf(page, idOf(3)).locator('[data-role="cancel"]').click();

  await titleOf(page, idOf(4)).focus();
  out.move = await interaction(page, () => page.keyboard.press('Alt+ArrowDown'), () => page.waitForFunction(
    (id) => document.querySelector(`li[data-id="${id}"]`)?.previousElementSibling?.dataset.id === id.replace(/\d+$/, '000005'),
    idOf(4)));
  await page.waitForTimeout(1500);

  out.delete = await interaction(page, async () => {
    if (menu) {
      await titleOf(page, idOf(6)).focus();
      await page.keyboard.press('Delete');
    } else {
      await rowOf(page, idOf(6)).locator('[data-role="delete"]').click();
    }
  }, () => rowOf(page, idOf(6)).waitFor({ state: 'detached' }));
  await page.waitForTimeout(1500);

  // Someone else renames a todo: main-thread time from the save until the page shows it, and 300 ms on.
  const taskTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const target = idOf(8);
  const stored = await call('GET', `/api/todos/${target}`);
  const t0 = await taskTime();
  await call('PUT', `/api/todos/${target}`, { ...stored, title: 'Renamed by someone else' });
  await page.waitForFunction((id) => document.querySelector(`li[data-id="${id}"] .todo-title`)?.textContent === 'Renamed by someone else',
    target, { polling: 50, timeout: 30000 });
  await page.waitForTimeout(300);
  out.othersChange = ((await taskTime()) - t0) * 1000;

  // Someone else deletes the top todo while the view shows todo 40 at its top.
  const anchor = idOf(40);
  await page.evaluate(async (id) => {
    // Both the page of today and earlier ones find an item by id here, giving it one if need be.
    const { itemOf } = await import('/dom.js');
    itemOf(id).scrollIntoView({ block: 'start' });
  }, anchor);
  await page.waitForTimeout(300);
  await page.evaluate((id) => {
    window.benchTop = () => document.querySelector(`li[data-id="${id}"]`).getBoundingClientRect().top;
    window.benchBefore = window.benchTop();
    window.benchRecords = 0;
    window.benchNodes = 0;
    new MutationObserver((records) => {
      window.benchRecords += records.length;
      for (const r of records) window.benchNodes += r.addedNodes.length + r.removedNodes.length + (r.type === 'attributes' ? 1 : 0);
    }).observe(document.getElementById('todo-list'), { subtree: true, childList: true, attributes: true, characterData: true });
  }, anchor);
  await page.waitForTimeout(300);
  const total = () => page.evaluate(() => parseInt(document.getElementById('list-summary').textContent, 10));
  const before = await total();
  await call('DELETE', `/api/todos/${idOf(1)}`);
  await page.waitForFunction((want) => parseInt(document.getElementById('list-summary').textContent, 10) === want, before - 1,
    { timeout: 30000 });
  await page.waitForTimeout(500);
  Object.assign(out, await page.evaluate(() => ({
    records: window.benchRecords, nodesChanged: window.benchNodes, shift: window.benchTop() - window.benchBefore,
  })));
  await context.close();
  return out;
}

const ms = (v) => `${Math.round(v)} ms`;
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
let have = 0;
try {
  for (const n of counts) {
    await seed(have, n);
    have = n;
    for (const rate of [1, 4]) {
      const r = await load(browser, n, rate);
      console.log(`${n} todos, CPU ${rate}×: shown ${ms(r.shown)}, longest task ${ms(r.longest)}, ${r.nodes} DOM nodes`);
    }
  }
  const r = await interactions(browser, have);
  console.log(`${have} todos, CPU 4×: interaction to next paint: complete ${ms(r.complete)}, edit ${ms(r.edit)}, ` +
    `move ${ms(r.move)}, delete ${ms(r.delete)}; another's change applied in ${ms(r.othersChange)} of main-thread time`);
  console.log(`${have} todos, CPU 4×: the top todo deleted by someone else: ${r.records} mutation records ` +
    `(${r.nodesChanged} nodes added, removed or changed), view moved ${Math.round(r.shift)} px`);
} finally {
  await browser.close();
  await unseed(have);
}
