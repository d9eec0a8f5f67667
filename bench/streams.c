// Pages following the list on one server: N connections either hold the
// list's event stream (--mode stream) or poll it with a conditional GET every
// two seconds as the web app did before (--mode poll). First an idle phase
// of --idle seconds: the server's CPU and resident memory, and the requests
// the pages made. Then, in stream mode, a writer saves --writes todos at
// --rate a second and every stream's arrival of every write is timed, from
// the write's answer to the event that carries it. One line of figures.
//
//   streams --port P --pid PID --mode stream|poll --pages N [--idle S] [--writes W] [--rate R]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port, pid, db_pid, settle = 3, pages = 100, idle = 10, writes = 500, rate = 100, poll_mode;
static int64_t *acked;       // per write: when its answer came, ns; 0 until then
static int64_t *delays;      // per arrival, ns
static long arrivals;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A process's CPU time in clock ticks and resident memory in KiB.
static void usage_of(int of, long *ticks, long *rss_kib) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", of);
  FILE *f = fopen(path, "r");
  *ticks = 0;
  if (f && fgets(buf, sizeof buf, f)) {
    char *p = strrchr(buf, ')');
    long ut = 0, st = 0;
    // Fields after the name: state is 3; utime 14, stime 15.
    if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &ut, &st) == 2) *ticks = ut + st;
  }
  if (f) fclose(f);
  snprintf(path, sizeof path, "/proc/%d/status", of);
  f = fopen(path, "r");
  *rss_kib = 0;
  while (f && fgets(buf, sizeof buf, f)) {
    if (strncmp(buf, "VmRSS:", 6) == 0) *rss_kib = atol(buf + 6);
  }
  if (f) fclose(f);
}

static void *writer(void *arg) {
  (void)arg;
  int fd = dial();
  char req[512], buf[8192];
  const int64_t start = now_ns(), every = 1000000000 / rate;
  for (int i = 0; i < writes; i++) {
    const int64_t due = start + (int64_t)i * every;
    while (now_ns() < due) {
      struct timespec t = {0, 200000};
      nanosleep(&t, NULL);
    }
    char body[64];
    const int blen = snprintf(body, sizeof body, "{\"title\":\"w%d\"}", i);
    const int n = snprintf(req, sizeof req,
                           "PUT /api/todos/w%d HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n%s", i, blen, body);
    if (write(fd, req, (size_t)n) != n) exit(1);
    // One answer: a head and a small body with Content-Length.
    size_t got = 0;
    for (;;) {
      const ssize_t r = read(fd, buf + got, sizeof buf - got - 1);
      if (r <= 0) exit(1);
      got += (size_t)r;
      buf[got] = 0;
      char *head_end = strstr(buf, "\r\n\r\n");
      char *cl = strcasestr(buf, "Content-Length: ");
      if (head_end && cl && got >= (size_t)(head_end + 4 - buf) + (size_t)atol(cl + 16)) break;
    }
    __atomic_store_n(&acked[i], now_ns(), __ATOMIC_RELEASE);
  }
  close(fd);
  return NULL;
}

struct conn {
  int fd;
  char tail[64];  // the end of the last read, for a title cut by a read
  size_t tail_len;
  int64_t next_poll;
  char etag[48];
  int answered;
};

// Times the writes whose titles `text` carries: those whose closing quote
// lies at or after `fresh`, the first byte not seen before.
static void arrived(const char *text, size_t fresh) {
  for (const char *p = text; (p = strstr(p, "\"title\":\"w")) != NULL; p += 10) {
    char *end = NULL;
    const long i = strtol(p + 10, &end, 10);
    if (*end != '"' || (size_t)(end - text) < fresh || i < 0 || i >= writes) continue;
    const int64_t at = now_ns(), ack = __atomic_load_n(&acked[i], __ATOMIC_ACQUIRE);
    pthread_mutex_lock(&mu);
    delays[arrivals++] = ack == 0 || at < ack ? 0 : at - ack;
    pthread_mutex_unlock(&mu);
  }
}

static int cmp64(const void *a, const void *b) {
  const int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--pid")) pid = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--db-pid")) db_pid = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--settle")) settle = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--pages")) pages = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--idle")) idle = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--writes")) writes = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--rate")) rate = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--mode")) poll_mode = !strcmp(argv[i + 1], "poll");
  }
  acked = calloc((size_t)writes, sizeof *acked);
  delays = calloc((size_t)writes * (size_t)pages + 1, sizeof *delays);
  struct conn *c = calloc((size_t)pages, sizeof *c);
  const int ep = epoll_create1(0);
  const char *stream_req = "GET /api/todos HTTP/1.1\r\nHost: b\r\nAccept: text/event-stream\r\n\r\n";
  const int64_t t0 = now_ns();
  for (int i = 0; i < pages; i++) {
    c[i].fd = dial();
    fcntl(c[i].fd, F_SETFL, O_NONBLOCK);
    if (!poll_mode) {
      if (write(c[i].fd, stream_req, strlen(stream_req)) < 0) exit(1);
    }
    c[i].next_poll = t0 + (int64_t)i * 2000000000 / pages;  // polls spread over the interval
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, c[i].fd, &ev);
  }
  char buf[65536 + 64];
  long answered = 0, closed = 0;
  long polls = 0, ticks0 = 0, ticks1 = 0, rss = 0, rss_idle = 0, db_ticks0 = 0, db_ticks1 = 0, db_rss = 0;
  int64_t idle_from = 0;
  int phase = 0;  // 0 settling, 1 idle measured, 2 writing, 3 draining
  pthread_t w;
  int64_t phase_end = now_ns() + (int64_t)settle * 1000000000;  // to open and settle
  const long expected = (long)writes * pages;
  for (;;) {
    const int64_t now = now_ns();
    if (now >= phase_end) {
      if (phase == 0) {
        usage_of(pid, &ticks0, &rss);
        usage_of(db_pid, &db_ticks0, &db_rss);
        idle_from = now;
        polls = 0;
        phase = 1;
        phase_end = now + (int64_t)idle * 1000000000;
      } else if (phase == 1) {
        usage_of(pid, &ticks1, &rss_idle);
        usage_of(db_pid, &db_ticks1, &db_rss);
        const double secs = (double)(now - idle_from) / 1e9;
        const double cpu = 100.0 * (double)(ticks1 - ticks0) / (double)sysconf(_SC_CLK_TCK) / secs;
        const double db_cpu = 100.0 * (double)(db_ticks1 - db_ticks0) / (double)sysconf(_SC_CLK_TCK) / secs;
        printf("mode=%s pages=%d idle: cpu=%.2f%% rss=%.1fMB requests/s=%.1f database cpu=%.2f%%",
               poll_mode ? "poll" : "stream", pages, cpu, (double)rss_idle / 1024.0, (double)polls / secs, db_cpu);
        if (poll_mode) break;
        phase = 2;
        pthread_create(&w, NULL, writer, NULL);
        phase_end = now + (int64_t)writes * 1000000000 / rate + 10000000000LL;
      } else {
        break;
      }
    }
    if (phase == 2 && arrivals >= expected) break;
    if (poll_mode) {
      for (int i = 0; i < pages; i++) {
        if (now < c[i].next_poll) continue;
        char req[256];
        const int n = c[i].etag[0] ? snprintf(req, sizeof req, "GET /api/todos HTTP/1.1\r\nHost: b\r\nIf-None-Match: %s\r\n\r\n", c[i].etag)
                                   : snprintf(req, sizeof req, "GET /api/todos HTTP/1.1\r\nHost: b\r\n\r\n");
        if (write(c[i].fd, req, (size_t)n) == n) polls++;
        c[i].next_poll += 2000000000;
      }
    }
    struct epoll_event evs[256];
    const int n = epoll_wait(ep, evs, 256, 10);
    for (int k = 0; k < n; k++) {
      struct conn *cn = &c[evs[k].data.u32];
      memcpy(buf, cn->tail, cn->tail_len);
      const ssize_t r = read(cn->fd, buf + cn->tail_len, sizeof buf - cn->tail_len - 1);
      if (r <= 0) {
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          closed++;
          epoll_ctl(ep, EPOLL_CTL_DEL, cn->fd, NULL);
        }
        continue;
      }
      if (!cn->answered && strstr(buf, "HTTP/1.1 200")) {
        cn->answered = 1;
        answered++;
      }
      const size_t len = cn->tail_len + (size_t)r;
      buf[len] = 0;
      if (poll_mode) {
        char *tag = strcasestr(buf, "ETag: ");
        if (tag) sscanf(tag + 6, "%47s", cn->etag);
      } else if (phase >= 2) {
        arrived(buf, cn->tail_len);
      }
      // The end, for a title cut by the read.
      cn->tail_len = len < 40 ? len : 40;
      memmove(cn->tail, buf + len - cn->tail_len, cn->tail_len);
    }
  }
  if (!poll_mode) {
    long done = 0;
    for (int i = 0; i < writes; i++) done += acked[i] != 0;
    printf(" | writes answered by the end=%ld", done);
    pthread_join(w, NULL);
    qsort(delays, (size_t)arrivals, sizeof *delays, cmp64);
    const double ms = 1e6;
    printf(" | writes=%d at %d/s: arrivals=%ld of %ld p50=%.1fms p99=%.1fms max=%.1fms", writes, rate, arrivals,
           expected, arrivals ? (double)delays[arrivals / 2] / ms : 0, arrivals ? (double)delays[arrivals * 99 / 100] / ms : 0,
           arrivals ? (double)delays[arrivals - 1] / ms : 0);
  }
  printf(" | pages answered=%ld closed=%ld\n", answered, closed);
  return 0;
}
