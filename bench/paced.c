// An open-loop load generator for one request: sends it at a fixed total
// rate over keep-alive connections, whatever the answers' pace, and measures
// each request's latency from the moment it was due, not from the moment it
// was sent. A slow answer thus counts for the requests queued behind it, as
// a client population arriving at that rate would see it (a closed-loop
// tool like wrk waits instead, and hides that queueing).
//
// Connection i sends requests number i, i + C, i + 2C, ... (C connections),
// request k being due at start + k / rate; one request is in flight per
// connection, so a request due while the previous one is unanswered goes
// out as soon as that answer arrives, its wait counted.
//
// Built by bench/run with plain gcc:
//   gcc -O2 -o bench/out/paced bench/paced.c
//   paced --port P --rate R [--connections C] [--duration S] [--warmup S]
//         [--method POST] [--path /api/todos] [--body '{"title":"paced"}']
// Prints one line:
//   PACED rate=R sent=N answered=N non2xx=N errors=N p50_us=.. p90_us=.. p99_us=.. p999_us=.. max_us=..
// for the requests due after the warm-up and before its end.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  int fd;
  long long next;    // the number of the connection's next request to send
  long long flight;  // the number of the request in flight, or -1
  char buf[65536];
  size_t have;
} Conn;

static int64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static int cmpI64(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static int dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) die("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// The length of the answer at the start of `b` (head and body), 0 while it
// is incomplete; sets *status.
static size_t answerLength(const char* b, size_t n, int* status) {
  const char* end = memmem(b, n, "\r\n\r\n", 4);
  if (!end) return 0;
  const size_t head = (size_t)(end - b) + 4;
  *status = n > 12 ? atoi(b + 9) : 0;
  size_t body = 0;
  for (const char* p = b; p < end; p = memchr(p, '\n', (size_t)(end - p)) + 1) {
    if (strncasecmp(p, "content-length:", 15) == 0) body = (size_t)strtoull(p + 15, NULL, 10);
    if (!memchr(p, '\n', (size_t)(end - p))) break;
  }
  return n >= head + body ? head + body : 0;
}

int main(int argc, char** argv) {
  int port = 0, conns = 64;
  double rate = 1000, duration = 10, warmup = 2;
  const char *method = "POST", *path = "/api/todos", *body = "{\"title\":\"paced\"}";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--rate")) rate = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--connections")) conns = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--duration")) duration = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--warmup")) warmup = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--method")) method = argv[i + 1];
    else if (!strcmp(argv[i], "--path")) path = argv[i + 1];
    else if (!strcmp(argv[i], "--body")) body = argv[i + 1];
    else { fprintf(stderr, "paced: unknown option %s\n", argv[i]); return 2; }
  }
  if (port <= 0 || rate <= 0 || conns <= 0) { fprintf(stderr, "paced: --port and a positive --rate are needed\n"); return 2; }

  char req[4096];
  const int reqlen = snprintf(req, sizeof req,
                              "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: %zu\r\n\r\n%s",
                              method, path, strlen(body), body);
  if (reqlen <= 0 || (size_t)reqlen >= sizeof req) { fprintf(stderr, "paced: request too long\n"); return 2; }

  const long long total = (long long)((warmup + duration) * rate);
  const long long first_measured = (long long)(warmup * rate);
  int64_t* lat = calloc((size_t)(total + 1), sizeof *lat);
  Conn* cs = calloc((size_t)conns, sizeof *cs);
  const int ep = epoll_create1(0);
  if (!lat || !cs || ep < 0) die("setup");
  for (int i = 0; i < conns; ++i) {
    cs[i].fd = dial(port);
    cs[i].next = i;
    cs[i].flight = -1;
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev) != 0) die("epoll_ctl");
  }
  const double step_ns = 1e9 / rate;
  const int64_t start = nowNs() + 10000000;
  long long answered = 0, non2xx = 0, errors = 0, sent = 0, measured = 0;
  int open = conns;
  struct epoll_event evs[256];
  while (open > 0) {
    // Send every request now due on an idle connection; note the next due.
    const int64_t now = nowNs();
    int64_t wake = now + 100000000;
    for (int i = 0; i < conns; ++i) {
      Conn* c = &cs[i];
      if (c->fd < 0 || c->flight >= 0) continue;
      if (c->next >= total) {
        close(c->fd);
        c->fd = -1;
        --open;
        continue;
      }
      const int64_t due = start + (int64_t)((double)c->next * step_ns);
      if (due > now) {
        if (due < wake) wake = due;
        continue;
      }
      // Small requests on an idle connection go out whole.
      if (write(c->fd, req, (size_t)reqlen) != reqlen) {
        ++errors;
        close(c->fd);
        c->fd = -1;
        --open;
        continue;
      }
      c->flight = c->next;
      c->next += conns;
      ++sent;
    }
    if (open == 0) break;
    const int64_t wait = wake - nowNs();
    struct timespec ts = {.tv_sec = 0, .tv_nsec = wait > 0 ? (long)wait : 0};
    const int n = epoll_pwait2(ep, evs, 256, &ts, NULL);
    if (n < 0 && errno != EINTR) die("epoll_pwait2");
    for (int e = 0; e < n; ++e) {
      Conn* c = &cs[evs[e].data.u32];
      if (c->fd < 0) continue;
      const ssize_t got = read(c->fd, c->buf + c->have, sizeof c->buf - c->have);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        ++errors;
        close(c->fd);
        c->fd = -1;
        --open;
        continue;
      }
      c->have += (size_t)got;
      int status = 0;
      const size_t len = answerLength(c->buf, c->have, &status);
      if (len == 0 || c->flight < 0) continue;
      const int64_t due = start + (int64_t)((double)c->flight * step_ns);
      if (c->flight >= first_measured) {
        lat[measured++] = nowNs() - due;
        if (status < 200 || status > 299) ++non2xx;
      }
      ++answered;
      memmove(c->buf, c->buf + len, c->have - len);
      c->have -= len;
      c->flight = -1;
    }
  }
  qsort(lat, (size_t)measured, sizeof *lat, cmpI64);
#define PCT(q) (measured ? lat[(long long)((double)(measured - 1) * (q))] / 1000 : 0)
  printf("PACED rate=%.0f sent=%lld answered=%lld measured=%lld non2xx=%lld errors=%lld p50_us=%lld p90_us=%lld "
         "p99_us=%lld p999_us=%lld max_us=%lld\n",
         rate, sent, answered, measured, non2xx, errors, (long long)PCT(0.5), (long long)PCT(0.9),
         (long long)PCT(0.99), (long long)PCT(0.999), (long long)PCT(1.0));
  return errors ? 1 : 0;
}
