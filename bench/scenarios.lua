-- Requests of the benchmark's scenarios, for wrk:
--   BENCH_SCENARIO=NAME wrk ... -s bench/scenarios.lua http://HOST:PORT
-- NAME is one of health, list, list-gzip, list304, get, create, update,
-- batch, static (list-gzip is list from a client accepting gzip;
-- BENCH_STATIC_PATH names the file of the static scenario, default /app.js;
-- BENCH_LIST_TAG the list's current ETag, which list304 sends in
-- If-None-Match: a client polling an unchanged list).
--
-- get and update walk the ids of the 100 seeded todos, each wrk thread from
-- its own starting point; every other scenario sends one fixed request,
-- which wrk formats once. At the end one line is printed for bench/run:
--   WRK requests=N duration_us=N bytes=N p50_us=N p99_us=N mean_us=N max_us=N
--       non2xx=N connect=N read=N write=N timeout=N
-- where non2xx counts answers with a status of 400 or more (wrk's
-- "Non-2xx or 3xx" counter; the scenarios expect no 3xx).

local scenario = os.getenv("BENCH_SCENARIO") or ""
local seeded = 100

local function seededID(i)
  return string.format("20250101000000%04d", i)
end

local json = { ["Content-Type"] = "application/json" }

if scenario == "health" then
  wrk.path = "/api/health"
elseif scenario == "list" then
  wrk.path = "/api/todos"
elseif scenario == "list-gzip" then
  wrk.path = "/api/todos"
  wrk.headers["Accept-Encoding"] = "gzip"
elseif scenario == "list304" then
  wrk.path = "/api/todos"
  wrk.headers["If-None-Match"] = os.getenv("BENCH_LIST_TAG") or "*"
elseif scenario == "static" then
  wrk.path = os.getenv("BENCH_STATIC_PATH") or "/app.js"
elseif scenario == "create" then
  wrk.method = "POST"
  wrk.path = "/api/todos"
  wrk.headers = json
  wrk.body = '{"title":"Created by the benchmark"}'
elseif scenario == "batch" then
  local todos = {}
  for i = 1, 50 do
    todos[i] = string.format(
      '{"title":"Batch todo %d from the benchmark","completed":false,"content":"Planned in one batch with 49 others."}',
      i)
  end
  wrk.method = "PUT"
  wrk.path = "/api/todos/batch"
  wrk.headers = json
  wrk.body = '{"todos":[' .. table.concat(todos, ",") .. ']}'
elseif scenario == "get" or scenario == "update" then
  -- Formatted once per thread in init; request() only hands them out.
  local requests = {}
  local cursor = 0

  function init(args)
    for i = 1, seeded do
      local path = "/api/todos/" .. seededID(i)
      if scenario == "get" then
        requests[i] = wrk.format("GET", path)
      else
        local body = string.format(
          '{"title":"Updated in the benchmark","completed":true,"dueAt":"2025-07-01",' ..
          '"content":"Edited by the benchmark\'s update scenario.","sortOrder":%d}', i)
        requests[i] = wrk.format("PUT", path, json, body)
      end
    end
    cursor = ((tonumber(offset) or 0) * 37) % seeded
  end

  function request()
    cursor = cursor % seeded + 1
    return requests[cursor]
  end
else
  error("BENCH_SCENARIO must be one of health, list, list-gzip, list304, get, create, update, batch, static")
end

local thread_count = 0
function setup(thread)
  thread:set("offset", thread_count)
  thread_count = thread_count + 1
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRK requests=%d duration_us=%d bytes=%d p50_us=%d p99_us=%d mean_us=%.1f max_us=%d " ..
    "non2xx=%d connect=%d read=%d write=%d timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99), latency.mean, latency.max,
    e.status, e.connect, e.read, e.write, e.timeout))
end
