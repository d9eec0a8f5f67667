// Hostile clients against the server, beside one legitimate client.
//
// For --seconds, the legitimate client creates a todo, reads it back and
// reads the list, in turn, on one keep-alive connection, timing each
// request. With --attackers N (0: none), N connections run each attack
// given by --attacks at the same time, each connecting again whenever the
// server closes it:
//   silent    a batch head announcing 64 MiB, then nothing
//   chunkline a chunked head, then a chunk-size line that never ends
//   trailer   a chunked head and last chunk, then trailer fields without end
//   fields    a head of 250,000 empty fields (976 KiB), again and again
//   drip      a head sent one byte a second
//   unread    GET /api/todos, its answer never read
//   anonbody  an anonymous chunked POST announcing a 64 MiB chunk, its bytes
//             sent as fast as the server takes them
//   expect    an anonymous POST of 10 MiB with Expect: 100-continue, its
//             body sent all the same
//   bighead   1 MiB of one header field, then nothing
//   badsig    GET /api/todos with a badly signed EdDSA token, again and
//             again, as fast as the server answers
// With --token T the legitimate client sends `Authorization: Bearer T`.
// Samples the resident memory of --pid every 50 ms. Prints one line of
// key=value figures: legitimate requests done and failed, their rate, p50
// and p99 in microseconds, the idle and peak resident memory in KiB, and
// how often the attackers were cut off.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kSilent, kChunkLine, kTrailer, kFields, kDrip, kUnread, kAnonBody, kExpect, kBigHead, kBadSig, kAttacks };
static const char* const kNames[kAttacks] = {"silent", "chunkline", "trailer", "fields",  "drip",
                                             "unread", "anonbody",  "expect",  "bighead", "badsig"};
static const char* token = "";
static char* big_head;
static size_t big_head_len;

static int port;
static double seconds = 20;
static int attackers;
static int enabled[kAttacks];
static int pid;
static atomic_int stop;
static atomic_long cut_off;
static char* field_head;
static size_t field_head_len;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int dial(int nonblocking) {
  int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static long rss_kib(void) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long kib = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  }
  fclose(f);
  return kib;
}

// One attacking connection: its kind, socket, what of its opening bytes it
// has sent, and when it last sent.
struct conn {
  int kind, fd;
  size_t sent;
  double last;
};

static const char* opening(int kind, size_t* len) {
  static const char* const heads[kAttacks] = {
      "PUT /api/todos/batch HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n",
      "PUT /api/todos/batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;",
      "PUT /api/todos/batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
      NULL,
      "GET /api/todos HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/todos HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /api/todos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3ffffff\r\n",
      "POST /api/todos HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\nExpect: 100-continue\r\n\r\n",
      NULL,
      // {"alg":"EdDSA"} . {"sub":"x","exp":9999999999} . 64 bytes that sign nothing
      "GET /api/todos HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer eyJhbGciOiJFZERTQSJ9."
      "eyJzdWIiOiJ4IiwiZXhwIjo5OTk5OTk5OTk5fQ."
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n\r\n",
  };
  if (kind == kFields) {
    *len = field_head_len;
    return field_head;
  }
  if (kind == kBigHead) {
    *len = big_head_len;
    return big_head;
  }
  *len = strlen(heads[kind]);
  return heads[kind];
}

static void redial(struct conn* c) {
  if (c->fd >= 0) {
    close(c->fd);
    atomic_fetch_add(&cut_off, 1);
  }
  c->fd = dial(1);
  c->sent = 0;
  c->last = 0;
}

static void* attack(void* arg) {
  (void)arg;
  int kinds = 0;
  for (int k = 0; k < kAttacks; ++k) kinds += enabled[k];
  const int n = attackers * kinds;
  struct conn* conns = calloc((size_t)n, sizeof *conns);
  struct pollfd* fds = calloc((size_t)n, sizeof *fds);
  static char filler[65536];
  memset(filler, 'a', sizeof filler);
  static char trailer[65536];
  for (size_t i = 0; i + 6 <= sizeof trailer; i += 6) memcpy(trailer + i, "a: b\r\n", 6);
  int i = 0;
  for (int k = 0; k < kAttacks; ++k) {
    for (int j = 0; enabled[k] && j < attackers; ++j, ++i) {
      conns[i].kind = k;
      conns[i].fd = -1;
      redial(&conns[i]);
    }
  }
  atomic_store(&cut_off, 0);
  char sink[4096];
  while (!atomic_load(&stop)) {
    double t = now();
    for (i = 0; i < n; ++i) {
      const struct conn* c = &conns[i];
      size_t len;
      (void)opening(c->kind, &len);
      // Asks to write only when there is something to send, and to read
      // only to see the end of the connection where the answer stays unread.
      const int streaming = c->kind == kChunkLine || c->kind == kTrailer || c->kind == kFields ||
                            c->kind == kAnonBody || c->kind == kExpect || c->kind == kBadSig;
      const int out = c->sent < len ? (c->kind != kDrip || t - c->last >= 1) : streaming;
      fds[i].fd = c->fd;
      fds[i].events = (short)((c->kind == kUnread ? POLLRDHUP : POLLIN) | (out ? POLLOUT : 0));
      fds[i].revents = 0;
    }
    poll(fds, (nfds_t)n, 20);
    t = now();
    for (i = 0; i < n; ++i) {
      struct conn* c = &conns[i];
      if (c->fd < 0) {
        redial(c);
        continue;
      }
      // Every attack but `unread` reads what comes back, to see a close.
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR) && c->kind == kUnread) {
        redial(c);
        continue;
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (c->kind == kUnread) continue;
        ssize_t r = recv(c->fd, sink, sizeof sink, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          redial(c);
          continue;
        }
      }
      if (!(fds[i].revents & POLLOUT)) continue;
      size_t len;
      const char* head = opening(c->kind, &len);
      if (c->sent < len) {
        size_t want = len - c->sent;
        if (c->kind == kDrip) {
          if (t - c->last < 1) continue;
          want = 1;
        }
        ssize_t w = send(c->fd, head + c->sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          c->sent += (size_t)w;
          c->last = t;
        } else if (w < 0 && errno != EAGAIN) {
          redial(c);
        }
        continue;
      }
      if (c->kind == kChunkLine || c->kind == kTrailer || c->kind == kAnonBody || c->kind == kExpect) {
        ssize_t w = send(c->fd, c->kind == kChunkLine ? filler : trailer, sizeof filler, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN) redial(c);
      } else if (c->kind == kFields || c->kind == kBadSig) {
        c->sent = 0;  // the same head again, on the same connection while it stays
      }
    }
  }
  for (i = 0; i < n; ++i) close(conns[i].fd);
  free(conns);
  free(fds);
  return NULL;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

// Sends `req` and reads one answer; its status, or 0 when the connection
// failed (then *fd is closed and -1).
static int roundtrip(int* fd, const char* req, char* id, size_t idsize) {
  if (*fd < 0) *fd = dial(0);
  if (*fd < 0) return 0;
  struct timeval tv = {.tv_sec = 10};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send(*fd, req, strlen(req), MSG_NOSIGNAL) != (ssize_t)strlen(req)) goto fail;
  static char buf[1 << 16];
  size_t got = 0;
  long length = -1;
  size_t head = 0;
  int status = 0;
  for (;;) {
    // The head is read whole into the buffer; the body only counted.
    ssize_t r = head == 0 ? recv(*fd, buf + got, sizeof buf - 1 - got, 0) : recv(*fd, buf, sizeof buf, 0);
    if (r <= 0) goto fail;
    if (head == 0) {
      got += (size_t)r;
      buf[got] = 0;
      char* end = strstr(buf, "\r\n\r\n");
      if (!end) continue;
      head = (size_t)(end + 4 - buf);
      status = atoi(buf + 9);
      char* cl = strcasestr(buf, "Content-Length:");
      length = cl && cl < end ? atol(cl + 15) : 0;
      if (id) {
        char* p = strstr(end, "\"id\":\"");
        if (p) snprintf(id, idsize, "%.18s", p + 6);
      }
      got -= head;
    } else {
      got += (size_t)r;
    }
    if ((long)got >= length) break;
  }
  return status;
fail:
  close(*fd);
  *fd = -1;
  return 0;
}

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
    else if (!strcmp(argv[i], "--attackers")) attackers = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--pid")) pid = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--token")) token = argv[i + 1];
    else if (!strcmp(argv[i], "--attacks")) {
      for (int k = 0; k < kAttacks; ++k) enabled[k] = strstr(argv[i + 1], kNames[k]) != NULL;
    } else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!port || !pid) {
    fprintf(stderr, "usage: %s --port P --pid PID [--seconds S] [--attackers N] [--attacks silent,drip,...]\n",
            argv[0]);
    return 2;
  }
  static const char fields_start[] = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  field_head_len = sizeof fields_start - 1 + 250000 * 4 + 2;
  field_head = malloc(field_head_len);
  memcpy(field_head, fields_start, sizeof fields_start - 1);
  for (size_t i = 0; i < 250000; ++i) memcpy(field_head + sizeof fields_start - 1 + i * 4, "a:\r\n", 4);
  memcpy(field_head + field_head_len - 2, "\r\n", 2);
  static const char big_start[] = "GET /api/todos HTTP/1.1\r\nHost: x\r\nX-Big: ";
  big_head_len = 1000000;
  big_head = malloc(big_head_len);
  memset(big_head, 'a', big_head_len);
  memcpy(big_head, big_start, sizeof big_start - 1);
  char auth[4096] = "";
  if (*token) snprintf(auth, sizeof auth, "Authorization: Bearer %s\r\n", token);

  const long idle = rss_kib();
  long peak = idle;
  pthread_t attacker;
  if (attackers > 0) pthread_create(&attacker, NULL, attack, NULL);
  size_t cap = 1 << 20, done = 0;
  long failed = 0;
  double* lat = malloc(cap * sizeof *lat);
  int fd = -1;
  char id[32] = "", req[8192];
  const double start = now(), until = start + seconds;
  double sampled = 0;
  for (unsigned k = 0; now() < until; ++k) {
    if (k % 3 == 0) {
      char body[64];
      const int len = snprintf(body, sizeof body, "{\"title\":\"legit %04u\"}", k % 10000);
      snprintf(req, sizeof req,
               "POST /api/todos HTTP/1.1\r\nHost: x\r\n%sContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
               auth, len, body);
    } else if (k % 3 == 1) {
      snprintf(req, sizeof req, "GET /api/todos/%s HTTP/1.1\r\nHost: x\r\n%s\r\n", id, auth);
    } else {
      snprintf(req, sizeof req, "GET /api/todos HTTP/1.1\r\nHost: x\r\n%s\r\n", auth);
    }
    const double t0 = now();
    const int status = roundtrip(&fd, req, k % 3 == 0 ? id : NULL, sizeof id);
    const double t1 = now();
    if (status != 200) ++failed;
    if (done < cap) lat[done++] = (t1 - t0) * 1e6;
    if (t1 - sampled > 0.05) {
      sampled = t1;
      const long r = rss_kib();
      if (r > peak) peak = r;
    }
  }
  const double elapsed = now() - start;
  atomic_store(&stop, 1);
  if (attackers > 0) pthread_join(attacker, NULL);
  qsort(lat, done, sizeof *lat, cmp);
  printf("requests=%zu failed=%ld rate=%.0f p50_us=%.0f p99_us=%.0f idle_kib=%ld peak_kib=%ld cut_off=%ld\n", done,
         failed, (double)done / elapsed, done ? lat[done / 2] : 0, done ? lat[done * 99 / 100] : 0, idle, peak,
         (long)atomic_load(&cut_off));
  return 0;
}
