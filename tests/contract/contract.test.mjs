// The answer check itself, on answers written by hand against the real
// description: what fits passes, and each kind of drift is caught.
import assert from "node:assert/strict";
import { test } from "node:test";
import { gzipSync } from "node:zlib";
import { checkAnswers, loadDescription } from "./contract.mjs";

const doc = await loadDescription();

const cors = {
  "access-control-allow-origin": "*",
  "access-control-allow-methods": "GET, POST, PUT, DELETE, OPTIONS",
  "access-control-allow-headers": "Content-Type, If-Match, If-None-Match",
  "access-control-expose-headers": "ETag",
};
const plain = { ...cors, "content-type": "text/plain; charset=utf-8", "x-content-type-options": "nosniff" };
const tag = '"0123456789abcdef0123456789abcdef"';
const stored = {
  id: "a/b",
  title: "t",
  completed: false,
  dueAt: "2024-06-01",
  content: "",
  sortOrder: 1,
  createdAt: "2024-05-01T10:20:30Z",
  updatedAt: "2024-05-01T10:20:30Z",
};

function answer(request, status, headers, body = "") {
  return { listener: "api", request, status, headers, body: Buffer.from(body).toString("base64"), test: "t" };
}
const json = (v) => JSON.stringify(v) + "\n";
const todoAnswer = (todo) =>
  answer("GET /api/todos/a%2Fb HTTP/1.1", 200, { ...cors, "content-type": "application/json", etag: tag }, json(todo));
const gzipTag = tag.slice(0, -1) + '-gzip"';
const gzipListAnswer = (body) =>
  answer("GET /api/todos HTTP/1.1", 200,
    { ...cors, "content-type": "application/json", etag: gzipTag, vary: "Accept-Encoding", "content-encoding": "gzip" }, body);

test("answers that fit the description pass", () => {
  const fits = [
    answer("GET /api/health HTTP/1.1", 200, { ...cors, "content-type": "application/json" }, json({ status: "ok" })),
    answer("HEAD /api/health HTTP/1.1", 200, { ...cors, "content-type": "application/json" }),
    todoAnswer(stored),
    gzipListAnswer(gzipSync(json([stored]))),
    answer("GET /api/todos HTTP/1.1", 304, { ...cors, etag: tag }),
    answer("GET /api/todos HTTP/1.1", 304, { ...cors, etag: gzipTag, vary: "Accept-Encoding" }),
    answer("DELETE /api/todos/x HTTP/1.1", 204, { ...cors, "content-type": "application/json" }),
    answer("OPTIONS /anything/at/all HTTP/1.1", 204, cors),
    answer("PATCH /api/todos/ HTTP/1.1", 400, plain, "missing id\n"),
    answer("GET /api//todos?x=1 HTTP/1.1", 301,
      { ...cors, location: "/api/todos?x=1", "content-type": "text/html; charset=utf-8" }, "<a>\n"),
    answer("GARBAGE", 400, { ...plain, connection: "close" }, "400 Bad Request\n"),
    answer("GET / HTTP/1.1", 404, plain, "404 page not found\n"),
  ];
  const got = checkAnswers(doc, fits);
  assert.deepEqual(got.problems, []);
  assert.equal(got.checked, fits.length);
});

test("each kind of drift is caught", () => {
  const cases = [
    ["an undescribed status", answer("GET /api/todos HTTP/1.1", 418, plain, "teapot\n"), /describes no 418/],
    ["a missing CORS header", answer("GET /api/todos/x HTTP/1.1", 404, { ...plain, "access-control-allow-origin": undefined }, "not found\n"), /Access-Control-Allow-Origin is missing/],
    ["a changed CORS value", answer("GET /api/todos/x HTTP/1.1", 404, { ...plain, "access-control-allow-headers": "Content-Type" }, "not found\n"), /Access-Control-Allow-Headers/],
    ["an error without nosniff", answer("GET /api/todos/x HTTP/1.1", 404, { ...plain, "x-content-type-options": undefined }, "not found\n"), /X-Content-Type-Options is missing/],
    ["JSON where text is described", answer("GET /api/todos/x HTTP/1.1", 404, { ...plain, "content-type": "application/json" }, "{}\n"), /Content-Type application\/json is not among/],
    ["an error text without its line feed", answer("GET /api/todos/x HTTP/1.1", 404, plain, "not found"), /must match pattern/],
    ["a todo missing a member", todoAnswer({ ...stored, content: undefined }), /must have required property 'content'/],
    ["a stored instant with a zone", todoAnswer({ ...stored, createdAt: "2024-05-01T10:20:30+01:00" }), /createdAt must match pattern/],
    ["a member too many", todoAnswer({ ...stored, colour: "red" }), /must NOT have additional properties/],
    ["a list without its tag", answer("GET /api/todos HTTP/1.1", 200, { ...cors, "content-type": "application/json" }, "[]\n"), /ETag is missing/],
    ["a body where none is described", answer("POST /api//todos HTTP/1.1", 301, { ...cors, location: "/api/todos" }, "moved"), /a body where none is described/],
    ["a preflight with a content type", answer("OPTIONS /api/todos HTTP/1.1", 204, { ...cors, "content-type": "application/json" }), /Content-Type "application\/json", described: undefined/],
    ["a gzip coding that is not gzip", gzipListAnswer(json([stored])), /body is not gzip/],
    ["a gzip-coded body that does not fit", gzipListAnswer(gzipSync(json([{ ...stored, title: 1 }]))), /title must be string/],
    ["a tag of an unknown coding", answer("GET /api/todos HTTP/1.1", 304, { ...cors, etag: tag.slice(0, -1) + '-br"' }), /ETag/],
    ["an unreadable request with 200", answer("GARBAGE", 200, plain, "ok\n"), /no description covers/],
  ];
  for (const [name, a, want] of cases) {
    for (const k of Object.keys(a.headers)) if (a.headers[k] === undefined) delete a.headers[k];
    const { problems } = checkAnswers(doc, [a]);
    assert.equal(problems.length, 1, `${name}: ${problems.join("; ")}`);
    assert.match(problems[0], want, name);
  }
});

test("methods OpenAPI 3.1 cannot name are counted, not checked", () => {
  const got = checkAnswers(doc, [answer("BREW /api/todos HTTP/1.1", 405, plain, "method not allowed\n")]);
  assert.deepEqual(got.problems, []);
  assert.equal(got.checked, 0);
  assert.equal([...got.skipped.values()][0], 1);
});
