# Turns the rounds that bench/run recorded into the printed table (standard
# output) and the JSON file (-v json=PATH). Input lines:
#   who scenario connections round name value
# who is server, nginx or db (bench/dbceiling). The variables bench/run
# passes are listed in its call.
#
# Every figure is the median over the rounds, with the smallest and largest
# value as its spread. A ratio to the ceiling is taken per round (server
# round r against ceiling round r, measured one after the other) and then
# summarised the same way, so that its minimum says whether every round held it.

{ V[$1, $2, $3, $4, $5] = $6 }

END {
  nscen = split(scenarios, scen, " ")
  nlev = split(levels, lev, " ")
  header()
  jn = 0
  for (i = 1; i <= nscen; i++) {
    for (j = 1; j <= nlev; j++) row(scen[i], lev[j])
  }
  roundsTable()
  keptTable()
  footer()
  writeJSON()
}

function ceilingOf(s) { return (s == "health" || s == "static" || s == "list304") ? "nginx" : "db" }

# The value of derived figure `m` of round r, or "" when not recorded.
function fig(who, s, c, r, m,    k, n, d) {
  k = who SUBSEP s SUBSEP c SUBSEP r
  if (who == "db") {
    if (m == "rps") m = "ops_per_s"
    if (m == "db_cpu_us") m = "db_cpu_us_per_op"
    if (m == "client_cpu_us") m = "client_cpu_us_per_op"
    return V[k, m]
  }
  n = V[k, "requests"]; d = V[k, "duration_us"] / 1e6
  if (n == "" || n == 0 || d <= 0) return ""
  if (m == "rps") return n / d
  if (m == "kept_per_s") return V[k, "kept"] == "" ? "" : V[k, "kept"] / d
  if (m == "p50_ms") return V[k, "p50_us"] / 1000
  if (m == "p99_ms") return V[k, "p99_us"] / 1000
  if (m == "cpu_us") return V[k, "cpu_ticks"] / hz * 1e6 / n
  if (m == "db_cpu_us") return V[k, "db_ticks"] / hz * 1e6 / n
  if (m == "wrk_cpu_us") return wrkSeconds(V[k, "wrk_cpu_s"]) * 1e6 / n
  if (m == "cores") return V[k, "cpu_ticks"] / hz / d
  if (m == "db_cores") return V[k, "db_ticks"] / hz / d
  if (m == "wrk_cores") return wrkSeconds(V[k, "wrk_cpu_s"]) / d
  return V[k, m]
}

function wrkSeconds(t,    p) {
  split(t, p, "+")
  return p[1] + p[2]
}

# Sets MED, MIN, MAX and N over the values a[1..n].
function summarise(a, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    t = a[i]
    for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
  N = n
  if (n == 0) { MED = MIN = MAX = ""; return }
  MIN = a[1]; MAX = a[n]
  MED = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

function stat(who, s, c, m,    r, a, n, v) {
  n = 0
  for (r = 1; r <= rounds; r++) {
    v = fig(who, s, c, r, m)
    if (v != "") a[++n] = v + 0
  }
  summarise(a, n)
}

# Per-round ratio of the server's figure m to the ceiling's figure cm.
function ratio(s, c, m, cwho, cc, cm,    r, a, n, x, y) {
  n = 0
  for (r = 1; r <= rounds; r++) {
    x = fig("server", s, c, r, m); y = fig(cwho, s, cc, r, cm)
    if (x != "" && y != "" && y > 0) a[++n] = x / y
  }
  summarise(a, n)
}

function total(who, s, c, m,    r, t, seen) {
  t = 0; seen = 0
  for (r = 1; r <= rounds; r++) {
    if (V[who, s, c, r, m] != "") { t += V[who, s, c, r, m]; seen = 1 }
  }
  return seen ? t : ""
}

function f(x, d) { return x == "" ? "-" : sprintf("%." d "f", x) }
function spread(d) { return MED == "" ? "-" : f(MED, d) " [" f(MIN, d) "-" f(MAX, d) "]" }
function mib(k) { return k == "" ? "-" : sprintf("%.1f", k / 1024) }
function jv(x) { return x == "" ? "null" : x }
function jstat() { return "{\"median\": " jv(MED) ", \"min\": " jv(MIN) ", \"max\": " jv(MAX) "}" }

function header() {
  printf "\nquorrel benchmark, commit %s%s, %s\n", commit, (dirty == "true" ? " (work tree modified)" : ""), date
  printf "machine: %s cores (%s), kernel %s; wrk, server, nginx and MariaDB share these cores\n", cores, cpu, kernel
  printf "MariaDB %s, data on tmpfs (%s)%s\n", mariadb, datadir,
    (db_delay == "" ? "" : ", reached through bench/dbdelay: " db_delay " each way")
  printf "wrk: %s threads, %ss x %s rounds after %ss warm-up\n", wrk_threads, duration, rounds, warmup
  printf "ceilings: nginx with worker_processes %s (= server I/O threads); dbceiling with %s connections (server pool %s)%s\n",
    io_threads, db_connections, pool, (mode == "scaling" ? ", in this table as many as wrk" : "")
  printf "figures: median over the rounds [min-max]; ratio = server / ceiling per round, median [min-max]\n\n"
  if (mode == "scaling") {
    printf "%-8s %5s %22s %8s %8s %6s %7s %7s %7s %7s %20s %18s\n", "scenario", "conns", "req/s [min-max]",
      "p50 ms", "p99 ms", "non2xx", "srv us", "srv cpu", "db cpu", "wrk cpu", "dbceiling/s [conns]", "ratio [min-max]"
  } else {
    printf "%-8s %22s %8s %8s %6s %7s %7s %7s %13s %7s %18s %5s\n", "scenario", "req/s [min-max]", "p50 ms",
      "p99 ms", "non2xx", "srv us", "db us", "peakMiB", "ceiling/s", "ceil us", "ratio [min-max]", "cpu x"
  }
}

function row(s, c,    cw, cc, line, srv, ceil, rr, cr, j, r, rs, rc, m, k) {
  cw = ceilingOf(s)
  cc = (cw == "db" && mode != "scaling") ? db_connections : c

  stat("server", s, c, "rps"); rps = spread(0); srv = "\"rps\": " jstat()
  stat("server", s, c, "kept_per_s"); if (N > 0) srv = srv ", \"kept_per_s\": " jstat()
  stat("server", s, c, "p50_ms"); p50 = f(MED, 2); srv = srv ", \"p50_ms\": " jv(MED)
  stat("server", s, c, "p99_ms"); p99 = f(MED, 2); srv = srv ", \"p99_ms\": " jv(MED) ", \"p99_ms_max\": " jv(MAX)
  non2xx = total("server", s, c, "non2xx")
  srv = srv ", \"non2xx\": " jv(non2xx) ", \"socket_errors\": " jv(total("server", s, c, "socket_errors"))
  stat("server", s, c, "cpu_us"); cpu = f(MED, 0); srv = srv ", \"cpu_us_per_req\": " jv(MED)
  stat("server", s, c, "db_cpu_us"); dbcpu = f(MED, 0); srv = srv ", \"db_cpu_us_per_req\": " jv(MED)
  stat("server", s, c, "wrk_cpu_us"); srv = srv ", \"wrk_cpu_us_per_req\": " jv(MED)
  stat("server", s, c, "peak_rss_kib"); peak = mib(MAX); srv = srv ", \"peak_rss_kib\": " jv(MAX)
  stat("server", s, c, "cores"); cores_srv = f(MED, 2); srv = srv ", \"cores_busy\": {\"server\": " jv(MED)
  stat("server", s, c, "db_cores"); cores_db = f(MED, 2); srv = srv ", \"mariadb\": " jv(MED)
  stat("server", s, c, "wrk_cores"); cores_wrk = f(MED, 2); srv = srv ", \"wrk\": " jv(MED) "}"

  stat(cw, s, cc, "rps"); crps = f(MED, 0); ceil = "\"rps\": " jstat()
  if (cw == "nginx") {
    stat(cw, s, cc, "cpu_us"); ccpu = f(MED, 0); ceil = ceil ", \"cpu_us_per_op\": " jv(MED)
    stat(cw, s, cc, "p50_ms"); ceil = ceil ", \"p50_ms\": " jv(MED)
    stat(cw, s, cc, "p99_ms"); ceil = ceil ", \"p99_ms\": " jv(MED)
    ceil = ceil ", \"errors\": " jv(total(cw, s, cc, "non2xx"))
    ratio(s, c, "cpu_us", cw, cc, "cpu_us")
  } else {
    stat(cw, s, cc, "db_cpu_us"); ccpu = f(MED, 0); ceil = ceil ", \"cpu_us_per_op\": " jv(MED)
    stat(cw, s, cc, "client_cpu_us"); ceil = ceil ", \"client_cpu_us_per_op\": " jv(MED)
    stat(cw, s, cc, "statements_per_s"); ceil = ceil ", \"statements_per_s\": " jv(MED)
    stat(cw, s, cc, "p50_ms"); ceil = ceil ", \"p50_ms\": " jv(MED)
    stat(cw, s, cc, "p99_ms"); ceil = ceil ", \"p99_ms\": " jv(MED)
    ceil = ceil ", \"errors\": " jv(total(cw, s, cc, "errors"))
    ratio(s, c, "db_cpu_us", cw, cc, "db_cpu_us")
  }
  cx = f(MED, 2); rc = jstat()
  ratio(s, c, "rps", cw, cc, "rps"); rr = spread(2); rs = jstat()

  if (mode == "scaling") {
    printf "%-8s %5s %22s %8s %8s %6s %7s %7s %7s %7s %20s %18s\n", s, c, rps, p50, p99, (non2xx == "" ? "-" : non2xx),
      cpu, cores_srv, cores_db, cores_wrk, crps " [" cc "]", rr
  } else {
    printf "%-8s %22s %8s %8s %6s %7s %7s %7s %13s %7s %18s %5s\n", s, rps, p50, p99, (non2xx == "" ? "-" : non2xx),
      cpu, dbcpu, peak, crps " " cw, ccpu, rr, cx
  }

  # Every round as recorded, derived figures included.
  r = ""
  for (j = 1; j <= rounds; j++) {
    r = r (j > 1 ? ", " : "") "{\"server\": " roundJSON("server", s, c, j) ", \"ceiling\": " roundJSON(cw, s, cc, j) "}"
  }
  J[++jn] = "    {\"scenario\": \"" s "\", \"connections\": " c ", \"ceiling\": \"" cw "\", \"ceiling_connections\": " cc ",\n" \
    "     \"server\": {" srv "},\n" \
    "     \"ceiling_figures\": {" ceil "},\n" \
    "     \"ratio_rps\": " rs ", \"ratio_cpu\": " rc ",\n" \
    "     \"rounds\": [" r "]}"
}

function roundJSON(who, s, c, r,    names, n, i, out, v, any) {
  if (who == "db") {
    n = split("ops ops_per_s statements_per_s errors db_cpu_us_per_op client_cpu_us_per_op p50_ms p99_ms", names, " ")
  } else {
    n = split("rps kept kept_per_s p50_ms p99_ms requests non2xx socket_errors cpu_us db_cpu_us wrk_cpu_us peak_rss_kib cores db_cores wrk_cores", names, " ")
  }
  out = ""
  for (i = 1; i <= n; i++) {
    v = fig(who, s, c, r, names[i])
    if (v == "" && (names[i] == "peak_rss_kib" || names[i] ~ /^kept/)) continue
    if (v != "") any = 1
    out = out (out == "" ? "" : ", ") "\"" names[i] "\": " (v == "" ? "null" : (v ~ /^[0-9]+$/ ? v : sprintf("%.6g", v)))
  }
  return any ? "{" out "}" : "null"
}

# The server's latency of every round: the tail moves from round to round
# far more than the median.
function roundsTable(    i, j, r, line, cc) {
  printf "\nserver p50 / p99 ms per round (then the database ceiling's, where it has one):\n"
  for (i = 1; i <= nscen; i++) {
    for (j = 1; j <= nlev; j++) {
      line = sprintf("%-8s", scen[i]) (nlev > 1 ? sprintf(" %5s", lev[j]) : "")
      for (r = 1; r <= rounds; r++) {
        line = line sprintf("  %s / %s", f(fig("server", scen[i], lev[j], r, "p50_ms"), 2),
          f(fig("server", scen[i], lev[j], r, "p99_ms"), 2))
      }
      cc = mode != "scaling" ? db_connections : lev[j]
      if (ceilingOf(scen[i]) == "db" && fig("db", scen[i], cc, 1, "p99_ms") != "") {
        line = line "   | db"
        for (r = 1; r <= rounds; r++) {
          line = line sprintf("  %s / %s", f(fig("db", scen[i], cc, r, "p50_ms"), 2), f(fig("db", scen[i], cc, r, "p99_ms"), 2))
        }
      }
      print line
    }
  }
}

# Todos the server kept per second beside its answers per second, for the
# scenarios that create todos: an answer counts only when its todo is in the
# table after the round.
function keptTable(    i, j, s, head, a, k) {
  head = 0
  for (i = 1; i <= nscen; i++) {
    for (j = 1; j <= nlev; j++) {
      s = scen[i]
      stat("server", s, lev[j], "kept_per_s")
      if (N == 0) continue
      if (!head) {
        printf "\ntodos kept per second (rows in the table after each round, seeded ones left out):\n"
        printf "%-8s %s %22s %22s %12s\n", "scenario", (nlev > 1 ? "conns" : ""), "answers/s [min-max]", "kept/s [min-max]", "kept/answer"
        head = 1
      }
      k = spread(0); a = MED
      stat("server", s, lev[j], "rps")
      printf "%-8s %s %22s %22s %12s\n", s, (nlev > 1 ? sprintf("%5s", lev[j]) : ""), spread(0), k, (MED > 0 ? f(a / MED, 2) : "-")
    }
  }
}

function footer() {
  printf "\n"
  if (ceilings_only != 1) {
    printf "server RSS: idle after start %s MiB, idle after the load %s MiB, peak %s MiB over the process's life\n",
      mib(idle_start), mib(idle_end), mib(peak_life)
    if (peak_reset_ok != 1) print "(the kernel refused to reset the peak per round: peakMiB is the peak so far)"
  }
  if (mode == "scaling") {
    print "columns: srv us = server CPU time per request; srv cpu / db cpu / wrk cpu = cores kept busy by the"
    print "  server / MariaDB / wrk while measuring; dbceiling/s = the database ceiling with [conns] connections"
  } else {
    print "columns: srv us / db us = CPU time (user+system) of the server / of MariaDB per request;"
    print "  peakMiB = the server's peak resident memory within the rounds;"
    print "  ceil us = nginx CPU per request (health, static, list304) or MariaDB CPU per operation under dbceiling;"
    print "  cpu x = srv us / nginx us (health, static, list304) or db us / MariaDB us under dbceiling (the rest)"
  }
  printf "measuring took %ss; JSON: %s\n", elapsed, json_shown
}

function writeJSON(    i) {
  printf "{\n  \"commit\": \"%s\", \"dirty\": %s, \"date\": \"%s\", \"mode\": \"%s\",\n", commit, dirty, date, mode (ceilings_only == 1 ? "-ceilings" : "") > json
  printf "  \"machine\": {\"cores\": %s, \"cpu\": \"%s\", \"kernel\": \"%s\"},\n", cores, cpu, kernel > json
  printf "  \"settings\": {\"rounds\": %s, \"duration_s\": %s, \"warmup_s\": %s, \"wrk_threads\": %s, \"connections\": [%s],\n", rounds, duration, warmup, wrk_threads, levels_json() > json
  printf "               \"pool\": %s, \"db_connections\": %s, \"db_delay\": \"%s\", \"io_threads\": %s, \"nginx_worker_processes\": %s, \"mariadb\": \"%s\",\n", pool, db_connections, db_delay, io_threads, io_threads, mariadb > json
  printf "               \"mariadb_datadir_on_tmpfs\": true, \"static_path\": \"%s\"},\n", static_path > json
  printf "  \"server_rss_kib\": {\"idle_start\": %s, \"idle_end\": %s, \"peak\": %s},\n", jv(idle_start), jv(idle_end), jv(peak_life) > json
  printf "  \"scenarios\": [\n" > json
  for (i = 1; i <= jn; i++) printf "%s%s\n", J[i], (i < jn ? "," : "") > json
  printf "  ]\n}\n" > json
  close(json)
}

function levels_json(    i, s) {
  s = ""
  for (i = 1; i <= nlev; i++) s = s (i > 1 ? ", " : "") lev[i]
  return s
}
