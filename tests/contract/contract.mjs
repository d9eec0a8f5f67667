// Checks docs/openapi.yaml, and the answers the end-to-end tests recorded
// against it.
//
//   node contract.mjs lint                validate the description
//   node contract.mjs check <dir>         and every answer in <dir>/*.jsonl
//
// The description must be valid OpenAPI 3.1 (the official schema, through
// @seriousme/openapi-schema-validator), every $ref must resolve, and every
// example must fit its schema. Each recorded answer is matched to the path,
// method and status the description gives for it, and must carry the headers
// described as required, the described content type, and a body that fits
// the schema (JSON, or the text of an error). Exits 1 on the first kind of
// failure, listing every instance of it.
import { createReadStream, readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { dirname, join } from "node:path";
import { gunzipSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { parse as parseYAML } from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
const descriptionPath = join(here, "../../docs/openapi.yaml");
const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

function fail(title, problems) {
  console.error(`${title}:`);
  for (const p of problems.slice(0, 50)) console.error(`  ${p}`);
  if (problems.length > 50) console.error(`  ... and ${problems.length - 50} more`);
  process.exit(1);
}

// --- The description ---------------------------------------------------------

export async function loadDescription() {
  // Aliases keep the many identical answer lists short; the YAML reader's
  // default cap on them is meant for untrusted input.
  let doc;
  try {
    doc = parseYAML(readFileSync(descriptionPath, "utf8"), { maxAliasCount: -1 });
  } catch (e) {
    fail("docs/openapi.yaml is not YAML", [e.message]);
  }
  const validator = new Validator({ strict: false });
  const res = await validator.validate(doc);
  if (!res.valid) {
    const errors = Array.isArray(res.errors) ? res.errors.map((e) => JSON.stringify(e)) : [String(res.errors)];
    fail("docs/openapi.yaml is not valid OpenAPI", errors);
  }
  if (!validator.version.startsWith("3.1")) fail("docs/openapi.yaml", [`is OpenAPI ${validator.version}, not 3.1`]);
  let resolved;
  try {
    resolved = validator.resolveRefs();
  } catch (e) {
    fail("docs/openapi.yaml has a $ref that does not resolve", [e.message]);
  }
  return resolved;
}

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
const compiled = new WeakMap();
function validate(schema, value) {
  let v = compiled.get(schema);
  if (!v) {
    v = ajv.compile(schema);
    compiled.set(schema, v);
  }
  if (v(value)) return null;
  return ajv.errorsText(v.errors);
}

function isJSON(mediaType) {
  const base = mediaType.split(";")[0].trim().toLowerCase();
  return base === "application/json" || base.endsWith("+json");
}

// Every example of a response must fit its schema.
function checkExamples(doc) {
  const problems = [];
  const seen = new Set();
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const method of methods) {
      const op = item[method];
      if (!op) continue;
      for (const [status, response] of Object.entries(op.responses)) {
        for (const [type, media] of Object.entries(response.content ?? {})) {
          if (seen.has(media)) continue;
          seen.add(media);
          const examples = [];
          if ("example" in media) examples.push(["example", media.example]);
          for (const [name, ex] of Object.entries(media.examples ?? {})) examples.push([name, ex.value]);
          for (const [name, value] of examples) {
            const err = media.schema ? validate(media.schema, value) : null;
            if (err) problems.push(`${method.toUpperCase()} ${path} ${status} ${type} ${name}: ${err}`);
          }
        }
      }
    }
  }
  for (const [name, schema] of Object.entries(doc.components?.schemas ?? {})) {
    if (!("example" in schema)) continue;
    const err = validate(schema, schema.example);
    if (err) problems.push(`schema ${name} example: ${err}`);
  }
  if (problems.length) fail("examples that do not fit their schema", problems);
}

// --- Matching a request to an operation ------------------------------------

// The path as the server's router sees it: percent-decoded, in clean form
// (repeated slashes collapsed, "." and ".." segments resolved, a trailing
// slash kept).
function cleanPath(raw) {
  let p = raw;
  try {
    p = decodeURIComponent(raw);
  } catch {
    // An undecodable path never reaches the router; matching the raw text is
    // as good as any.
  }
  if (!p.startsWith("/")) p = "/" + p;
  const out = [];
  for (const seg of p.split("/").slice(1)) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") out.pop();
    else out.push(seg);
  }
  let clean = "/" + out.join("/");
  if (p.endsWith("/") && clean !== "/") clean += "/";
  return clean;
}

// Paths of one listener, most specific first: exact paths, then templates by
// the length of their literal start. A parameter at the end of a template
// takes the rest of the path, slashes included.
function routesOf(doc, listener) {
  const routes = [];
  for (const [path, item] of Object.entries(doc.paths)) {
    const admin = (item.servers ?? []).some((s) => s["x-listener"] === "admin");
    if ((listener === "admin") !== admin) continue;
    const literal = path.split("{")[0];
    const re = new RegExp(
      "^" + path.split(/\{[^}]+\}/).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("(.+)") + "$",
    );
    routes.push({ path, item, exact: !path.includes("{"), literal, re });
  }
  routes.sort((a, b) => (a.exact !== b.exact ? (a.exact ? -1 : 1) : b.literal.length - a.literal.length));
  return routes;
}

// --- Checking one answer -----------------------------------------------------

function mediaMatch(content, contentType) {
  const norm = (t) => t.toLowerCase().replace(/\s*;\s*/g, "; ").trim();
  const got = norm(contentType);
  const keys = Object.keys(content);
  const base = got.split(";")[0];
  return (
    keys.find((k) => norm(k) === got) ??
    keys.find((k) => norm(k).split(";")[0] === base && !k.includes(";")) ??
    keys.find((k) => k === base.split("/")[0] + "/*") ??
    keys.find((k) => k === "*/*")
  );
}

// The problems of answer `a` against response object `response`.
function checkAnswer(a, method, response) {
  const problems = [];
  const headers = a.headers;
  for (const [name, header] of Object.entries(response.headers ?? {})) {
    const value = headers[name.toLowerCase()];
    if (value === undefined) {
      // x-required-for: a header required only with answers of that media type.
      const requiredHere = header["x-required-for"] !== undefined &&
        (headers["content-type"] ?? "").split(";")[0].trim() === header["x-required-for"];
      if (header.required || requiredHere) problems.push(`header ${name} is missing`);
      continue;
    }
    const err = header.schema ? validate(header.schema, value) : null;
    if (err) problems.push(`header ${name}: ${JSON.stringify(value)} ${err}`);
  }
  let body = Buffer.from(a.body, "base64");
  const contentType = headers["content-type"];
  // The schema describes the representation; a coded body is checked as the
  // bytes it decodes to.
  if (headers["content-encoding"] === "gzip" && body.length && method !== "head") {
    try {
      body = gunzipSync(body);
    } catch (e) {
      return [...problems, `body is not gzip: ${e.message}`];
    }
  }
  const bodyless = method === "head" || a.status === 204 || a.status === 304;
  if (!response.content) {
    const want = response["x-content-type"];
    if (want !== contentType) {
      problems.push(`Content-Type ${JSON.stringify(contentType)}, described: ${JSON.stringify(want)}`);
    }
    if (body.length && !bodyless) problems.push(`a body where none is described: ${JSON.stringify(body.toString().slice(0, 200))}`);
    return problems;
  }
  if (contentType === undefined && body.length === 0 && response["x-body-optional"]) return problems;
  if (contentType === undefined) return [...problems, "no Content-Type"];
  const key = mediaMatch(response.content, contentType);
  if (!key) {
    return [...problems, `Content-Type ${contentType} is not among ${Object.keys(response.content).join(", ")}`];
  }
  const schema = response.content[key].schema;
  if (bodyless || !schema) return problems;
  if (isJSON(key)) {
    let value;
    try {
      value = JSON.parse(body.toString("utf8"));
    } catch (e) {
      return [...problems, `body is not JSON: ${e.message}`];
    }
    const err = validate(schema, value);
    if (err) problems.push(`body ${JSON.stringify(value).slice(0, 300)}: ${err}`);
    return problems;
  }
  const text = new TextDecoder("utf-8", { fatal: false }).decode(body);
  if (schema.type === "string" && schema.contentMediaType === undefined) {
    const err = validate(schema, text);
    if (err) problems.push(`body ${JSON.stringify(text.slice(0, 300))}: ${err}`);
  }
  return problems;
}

// The answers the server gives to requests it cannot read, for requests
// whose line names no path: by status.
const unreadable = { 400: "Unreadable", 413: "BodyTooLarge", 431: "HeaderTooLarge" };

// A check of recorded answers (parsed lines) against the resolved
// description, one answer at a time: add() each, then result().
export function answerChecker(doc) {
  const routes = { api: routesOf(doc, "api"), admin: routesOf(doc, "admin") };
  const problems = [];
  const covered = new Set();
  const skipped = new Map();
  let checked = 0;
  const add = (a) => {
    const [rawMethod = "", target = ""] = a.request.split(" ");
    const where = `${a.test}: ${a.request.slice(0, 120)} -> ${a.status}`;
    if (!target.startsWith("/")) {
      // No path to match ("GARBAGE", a TLS hello, "GET" alone, "*").
      const name = unreadable[a.status];
      if (!name) {
        problems.push(`${where}: an answer to a request without a path that no description covers`);
        return;
      }
      problems.push(...checkAnswer(a, "", doc.components.responses[name]).map((p) => `${where}: ${p}`));
      checked++;
      return;
    }
    const method = rawMethod.toLowerCase();
    if (!methods.includes(method)) {
      const why = `method ${rawMethod} cannot be named in OpenAPI 3.1`;
      skipped.set(why, (skipped.get(why) ?? 0) + 1);
      return;
    }
    const path = cleanPath(target.split("?")[0]);
    const route = routes[a.listener]?.find((r) => r.re.test(path));
    if (!route) {
      // A listener's server may describe the answer to every path it does
      // not name (x-other-paths), which OpenAPI has no template for.
      const other = routes[a.listener]
        ?.flatMap((r) => r.item.servers ?? [])
        .find((srv) => srv["x-other-paths"])?.["x-other-paths"][String(a.status)];
      if (other) {
        problems.push(...checkAnswer(a, method, other).map((p) => `${where}: ${p}`));
        checked++;
        return;
      }
      problems.push(`${where}: no path of the ${a.listener} listener matches ${path}`);
      return;
    }
    const op = route.item[method];
    if (!op) {
      problems.push(`${where}: ${route.path} describes no ${method.toUpperCase()}`);
      return;
    }
    const status = String(a.status);
    const response = op.responses[status] ?? op.responses[`${status[0]}XX`] ?? op.responses.default;
    if (!response) {
      problems.push(`${where}: ${method.toUpperCase()} ${route.path} describes no ${a.status}`);
      return;
    }
    covered.add(`${method.toUpperCase()} ${route.path} ${a.status}`);
    problems.push(...checkAnswer(a, method, response).map((p) => `${where}: ${p}`));
    checked++;
  };
  return { add, result: () => ({ problems, checked, covered, skipped }) };
}

// Checks recorded answers (parsed lines) against the resolved description.
export function checkAnswers(doc, answers) {
  const checker = answerChecker(doc);
  for (const a of answers) checker.add(a);
  return checker.result();
}

// Reads every file line by line, so that no file needs to fit in memory.
async function check(doc, dir) {
  const files = readdirSync(dir).filter((f) => f.endsWith(".jsonl"));
  const checker = answerChecker(doc);
  for (const file of files) {
    const lines = createInterface({ input: createReadStream(join(dir, file)), crlfDelay: Infinity });
    for await (const line of lines) {
      if (line) checker.add(JSON.parse(line));
    }
  }
  const { problems, checked, covered, skipped } = checker.result();
  if (problems.length) fail(`answers that do not fit docs/openapi.yaml (${problems.length})`, problems);
  const notChecked = [...skipped.values()].reduce((a, b) => a + b, 0);
  console.log(
    `${checked} answers from ${files.length} test processes fit docs/openapi.yaml` +
      ` (${covered.size} path, method and status combinations); ${notChecked} not checkable`,
  );
  for (const [why, n] of skipped) console.log(`  not checked: ${n} x ${why}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await main(process.argv.slice(2));
}

async function main([mode, dir]) {
  if (mode !== "lint" && !(mode === "check" && dir)) {
    console.error("usage: node contract.mjs lint | check <dir>");
    process.exit(2);
  }
  const doc = await loadDescription();
  checkExamples(doc);
  console.log("docs/openapi.yaml: valid OpenAPI 3.1; references resolve; examples fit their schemas");
  if (mode === "check") await check(doc, dir);
}
