// A collaboration run: three people, each in a browser context of their own
// on a network that delays every call, act at random on one list (add, edit
// one field, complete, move, delete, undo, restore) from a fixed seed. At the
// end every change a page said was saved is in the database, unless a later
// saved change to the same field replaced it, and every deleted todo is in
// the list again or in the trash.
//
//   QUORREL_BROWSER_SEED=123 QUORREL_BROWSER_STEPS=300 … runs another one.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { BrowserSuite, apiClient, isRequest, openMenu, todoCalls } from './harness.mjs';

const baseURL = (process.env.QUORREL_BROWSER_BASE_URL ?? '').replace(/\/+$/, '');
const seed = Number(process.env.QUORREL_BROWSER_SEED || 20270101);
const steps = Number(process.env.QUORREL_BROWSER_STEPS || 200);
const tag = `r${Date.now().toString(36)}`;
const call = apiClient(baseURL);
const suite = new BrowserSuite(baseURL, call);
const { created } = suite;
const { addTodo } = todoCalls(call, created);

/** A small seeded generator of numbers in [0, 1). */
function random(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * The answer to `method` on `path` from `page` within `ms`, or null. A
 * refused conditional save (412) is passed over: the page makes it again on
 * the fresh version, and that answer is the one that tells.
 */
function answer(page, method, path, ms = 10000, sent = () => true) {
  return page.waitForResponse((r) => isRequest(method, path)(r) && r.status() !== 412 && sent(r.request().postDataJSON()),
    { timeout: ms }).catch(() => null);
}

describe('a collaboration run in Chromium', { skip: !baseURL }, () => {
  suite.hooks();

  test(`three people acting at random lose nothing (seed ${seed}, ${steps} steps)`, { timeout: 15 * 60 * 1000 }, async () => {
    const rand = random(seed);
    const pick = (list) => list[Math.floor(rand() * list.length)];
    // What pages said was saved: id -> field -> [{ value, at }] (at: the save time the answer gave).
    const saved = new Map();
    const note = (id, field, value, at) => {
      if (!saved.has(id)) saved.set(id, new Map());
      const fields = saved.get(id);
      if (!fields.has(field)) fields.set(field, []);
      fields.get(field).push({ value, at: Date.parse(at) });
    };
    const deleted = new Set();
    const counts = {};
    const writes = [];
    let current = -1; // the step being made
    let currentAction = '';

    for (let i = 0; i < 4; i += 1) await addTodo({ title: `${tag} seed ${i}` });
    const pages = [];
    for (let p = 0; p < 3; p += 1) {
      const page = await suite.newPage(await suite.newContext());
      const delay = random(seed + p + 1);
      await page.route('**/api/**', async (route) => {
        await sleep(20 + delay() * 250);
        await route.continue().catch(() => {});
      });
      // Every write of the run, to tell what happened to a change found lost.
      page.on('response', async (res) => {
        const req = res.request();
        if (req.method() === 'GET' || !new URL(req.url()).pathname.startsWith('/api/')) return;
        const entry = { page: p, step: current, action: currentAction, method: req.method(), path: new URL(req.url()).pathname, status: res.status(),
          sent: req.postDataJSON() };
        writes.push(entry);
        entry.answer = await res.json().catch(() => null);
      });
      await page.goto(baseURL);
      await page.locator('#list-loading[hidden]').waitFor({ state: 'attached', timeout: 30000 });
      pages.push(page);
    }

    /** The ids of this run's todos shown on `page`, with whether each is being edited. */
    const shown = (page) => page.$$eval('#todo-list > li[data-id]', (lis, t) => lis
      .filter((li) => (li.querySelector('.todo-title')?.textContent ?? li.querySelector('input')?.value ?? '').startsWith(t) ||
        li.classList.contains('is-editing'))
      .map((li) => ({ id: li.dataset.id, editing: li.classList.contains('is-editing') })), tag);
    const item = (page, id) => page.locator(`#todo-list > li[data-id="${id}"]`);
    const path = (id) => `/api/todos/${encodeURIComponent(id)}`;

    const actions = {
      async add(page, step) {
        const form = page.locator('#add-form');
        await form.getByLabel('Title', { exact: true }).fill(`${tag} added ${step}`);
        const r = answer(page, 'POST', '/api/todos');
        await form.getByLabel('Title', { exact: true }).press('Enter');
        const res = await r;
        if (res?.ok()) created.add((await res.json()).id);
      },
      async edit(page, step, todo) {
        if (todo.editing) return;
        const li = item(page, todo.id);
        await openMenu(li);
        await li.locator('[data-role="edit"]').click();
        const [field, role, value] = pick([
          ['title', 'edit-title', `${tag} edited ${step}`],
          ['dueAt', 'edit-due', `2031-${String(1 + (step % 12)).padStart(2, '0')}-${String(1 + (step % 28)).padStart(2, '0')}`],
          ['content', 'edit-notes', `notes of step ${step}`],
        ]);
        await li.locator(`[data-role="${role}"]`).fill(value);
        for (let round = 0; round < 3; round += 1) {
          // This save, not a move of the same todo still on its way.
          const r = answer(page, 'PUT', path(todo.id), 10000, (body) => (body?.[field] ?? '') === value);
          await li.locator('[data-role="save"]').click();
          const conflict = li.locator('[data-role="conflict"]');
          const res = await Promise.race([r, conflict.waitFor({ timeout: 10000 }).then(() => 'conflict', () => null)]);
          if (res === 'conflict') {
            counts.prompts = (counts.prompts ?? 0) + 1;
            if (rand() < 0.5) {
              await conflict.locator('[data-role="take-theirs"]').click();
              if (await li.locator('[data-role="cancel"]').count()) await li.locator('[data-role="cancel"]').click();
              return;
            }
            await conflict.locator('[data-role="keep-mine"]').click();
            continue;
          }
          if (res?.status() === 200) {
            const body = res.request().postDataJSON();
            note(todo.id, field, body[field] ?? null, (await res.json()).updatedAt);
          } else if (await li.locator('[data-role="cancel"]').count()) {
            await li.locator('[data-role="cancel"]').click();
          }
          return;
        }
        if (await li.locator('[data-role="cancel"]').count()) await li.locator('[data-role="cancel"]').click();
      },
      async complete(page, step, todo) {
        if (todo.editing) return;
        const box = item(page, todo.id).locator('[data-role="done"]');
        const completed = !(await box.isChecked());
        const r = answer(page, 'PUT', path(todo.id), 10000, (body) => body?.completed === completed);
        await box.click();
        const res = await r;
        if (res?.status() === 200) note(todo.id, 'completed', res.request().postDataJSON().completed, (await res.json()).updatedAt);
      },
      async move(page, step, todo) {
        if (todo.editing) return;
        await openMenu(item(page, todo.id));
        const button = item(page, todo.id).locator(`[data-role="${rand() < 0.5 ? 'up' : 'down'}"]`);
        if ((await button.getAttribute('aria-disabled')) === 'true') return;
        const r = answer(page, 'PUT', path(todo.id), 5000);
        await button.click();
        await r;
      },
      async delete(page, step, todo) {
        if (todo.editing) return;
        const r = answer(page, 'DELETE', path(todo.id));
        await openMenu(item(page, todo.id));
        await item(page, todo.id).locator('[data-role="delete"]').click();
        const res = await r;
        if (res?.status() === 204) deleted.add(todo.id);
      },
      async undo(page) {
        const undo = page.locator('#toasts [data-role="undo"]').last();
        if ((await undo.count()) === 0) return;
        const text = await page.locator('#toasts .toast').last().innerText();
        // "Marked “title” done.": the undo saves that todo not done, and the other way round.
        const title = /“(.*)”/.exec(text)?.[1];
        const completed = text.includes(' not done.');
        const put = page.waitForResponse((res) => {
          // A refused try (412) is followed by another on the fresh version.
          if (res.request().method() !== 'PUT' || res.status() !== 200) return false;
          const body = res.request().postDataJSON();
          // The todo of the toast, though someone may have renamed it since.
          const same = body?.title === title || writes.some((w) => w.sent?.id === body?.id && w.sent?.title === title);
          return same && body?.completed === completed;
        }, { timeout: 10000 }).catch(() => null);
        const restore = answer(page, 'POST', '/api/trash/restore');
        await undo.click().catch(() => {});
        if (text.startsWith('Marked')) {
          const res = await put;
          if (res?.status() === 200) {
            const body = res.request().postDataJSON();
            note(body.id, 'completed', body.completed, (await res.json()).updatedAt);
          }
        } else {
          await restore;
        }
      },
      async restore(page) {
        await page.getByRole('link', { name: 'Recently deleted' }).click();
        const entry = page.locator('#trash-list > li').filter({ hasText: tag }).first();
        if (await entry.waitFor({ timeout: 3000 }).then(() => true, () => false)) {
          const r = answer(page, 'POST', '/api/trash/restore');
          await entry.locator('[data-role="restore"]').click();
          await r;
        }
        await page.getByRole('link', { name: 'Back to the list' }).click();
      },
    };
    const weights = [['add', 2], ['edit', 4], ['complete', 2], ['move', 2], ['delete', 1], ['undo', 1], ['restore', 1]];
    const total = weights.reduce((s, [, w]) => s + w, 0);

    for (let step = 0; step < steps; step += 1) {
      current = step;
      const page = pick(pages);
      let r = rand() * total;
      const [name] = weights.find(([, w]) => (r -= w) < 0);
      const todos = await shown(page);
      const todo = todos.length > 0 ? pick(todos) : null;
      if (!todo && !['add', 'undo', 'restore'].includes(name)) continue;
      counts[name] = (counts[name] ?? 0) + 1;
      currentAction = `${name} on page ${pages.indexOf(page)}`;
      try {
        await actions[name](page, step, todo);
      } catch (err) {
        // A control that went away under the person (someone else's change) is part of sharing a list.
        if (!/Timeout|detached|not attached|Target closed|intercepts pointer/.test(String(err))) {
          throw new Error(`seed ${seed}, step ${step} (${name}): ${err}`);
        }
      }
    }
    await sleep(3000);

    const list = (await call('GET', '/api/todos')).json;
    const trash = (await call('GET', '/api/trash')).json;
    const stored = new Map([...trash, ...list].map((t) => [t.id, t])); // the list wins over an older entry
    const lost = [];
    for (const [id, fields] of saved) {
      const now = stored.get(id);
      if (!now) {
        lost.push(`${id}: neither in the list nor in the trash`);
        continue;
      }
      for (const [field, changes] of fields) {
        const last = changes.reduce((a, b) => (b.at >= a.at ? b : a));
        const have = now[field] ?? null;
        if (have !== last.value) lost.push(`${id}.${field}: saved ${JSON.stringify(last.value)}, stored ${JSON.stringify(have)}`);
      }
    }
    for (const id of deleted) if (!stored.has(id)) lost.push(`${id}: deleted, and not in the trash`);
    console.log(`# collaboration run, seed ${seed}: ${JSON.stringify(counts)}; ${[...saved.values()]
      .reduce((n, f) => n + [...f.values()].reduce((m, c) => m + c.length, 0), 0)} saved changes, ${deleted.size} deletions`);
    const story = (id) => writes.filter((w) => w.path.includes(encodeURIComponent(id)) || JSON.stringify(w.sent ?? '').includes(id))
      .map((w) => `  step ${w.step} (${w.action}) page ${w.page}: ${w.method} ${w.path} ${w.status} sent ${JSON.stringify(w.sent)} answer ${JSON.stringify(w.answer)}`);
    for (const line of lost) console.log(`# ${line}\n${story(line.split(/[.:]/)[0]).join('\n')}`);
    assert.deepEqual(lost, [], `seed ${seed}: changes lost`);
    for (const t of list) if (t.title.startsWith(tag)) created.add(t.id);
  });
});
