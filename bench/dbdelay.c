// A TCP proxy for the benchmark that makes the database look as if it ran on
// another host: every byte it carries, in either direction, is passed on a
// fixed time after it arrived, in the order it arrived. A delay of 500us each
// way gives a 1 ms round trip.
//
//   dbdelay --listen PORT --to HOST:PORT --delay 500us
//
// One thread and one epoll loop. Because the delay is the same for all, the
// chunks read from every connection form one queue ordered by the time they
// are due; the loop sleeps until the next chunk is due or a socket is ready.
// When a side closes or fails, its peer is closed once the data read before
// that has been passed on.
//
// Build: gcc -O2 -o dbdelay dbdelay.c
//
// Prints "DBDELAY listening" on standard output once it accepts connections,
// then runs until killed.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kReadSize = 65536, kMaxEvents = 256 };

struct Pair;

// One direction of a proxied connection: bytes read from `from` go to `to`.
struct Side {
  struct Pair* pair;
  int from;
  int to;
  // Bytes due but not yet taken by `to` (it was full).
  char* out;
  size_t out_len;
  size_t out_cap;
  bool waiting_writable;  // `to` registered for EPOLLOUT
};

struct Pair {
  struct Side dir[2];  // 0: client to database, 1: database to client
  int queued;          // chunks of this pair still in the queue
  bool closed;         // both sockets closed; freed once `queued` is 0
};

// A piece of data (or, with len 0, the end of a side) due at `due_ns`.
struct Chunk {
  struct Chunk* next;
  struct Side* side;
  int64_t due_ns;
  size_t len;
  char data[];
};

static struct Chunk* head;
static struct Chunk* tail;
static int epfd;
static int64_t delay_ns;
static struct sockaddr_in upstream;

// epoll data: the listener is NULL; a socket's data is its reading side
// (readable) and, for EPOLLOUT, the side that writes to it.
struct Watch {
  struct Side* reads;   // the side whose `from` is this socket
  struct Side* writes;  // the side whose `to` is this socket
};

static void die(const char* what) {
  fprintf(stderr, "dbdelay: %s: %s\n", what, strerror(errno));
  exit(1);
}

static int64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void setNonBlocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) die("fcntl");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The Watch records live just before their Pair, so that one allocation holds all.
struct PairBlock {
  struct Watch watch[2];  // per socket: 0 the client, 1 the database
  struct Pair pair;
};

static void freeIfDone(struct Pair* p) {
  if (p->closed && p->queued == 0) {
    struct PairBlock* b = (struct PairBlock*)((char*)p - offsetof(struct PairBlock, pair));
    free(b);
  }
}

static void shut(struct Pair* p) {
  if (p->closed) return;
  p->closed = true;
  for (int i = 0; i < 2; i++) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, p->dir[i].from, NULL);
    close(p->dir[i].from);
    free(p->dir[i].out);
    p->dir[i].out = NULL;
  }
}

static void enqueue(struct Side* s, const char* data, size_t len, int64_t now) {
  struct Chunk* c = malloc(sizeof *c + len);
  if (c == NULL) die("malloc");
  c->next = NULL;
  c->side = s;
  c->due_ns = now + delay_ns;
  c->len = len;
  if (len > 0) memcpy(c->data, data, len);
  if (tail) tail->next = c; else head = c;
  tail = c;
  s->pair->queued++;
}

// Writes what `s` holds to its destination; false when the pair was shut.
static bool flush(struct Side* s) {
  while (s->out_len > 0) {
    ssize_t n = send(s->to, s->out, s->out_len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      shut(s->pair);
      enqueue(s, NULL, 0, nowNs());  // its delivery frees the pair
      return false;
    }
    memmove(s->out, s->out + n, s->out_len - (size_t)n);
    s->out_len -= (size_t)n;
  }
  bool want = s->out_len > 0;
  if (want != s->waiting_writable) {
    s->waiting_writable = want;
    struct PairBlock* b = (struct PairBlock*)((char*)s->pair - offsetof(struct PairBlock, pair));
    // The socket `to` is read by the other side; it keeps EPOLLIN and gains or loses EPOLLOUT.
    int idx = (s == &s->pair->dir[0]) ? 1 : 0;
    struct epoll_event ev = {.events = EPOLLIN | (want ? EPOLLOUT : 0), .data.ptr = &b->watch[idx]};
    epoll_ctl(epfd, EPOLL_CTL_MOD, s->to, &ev);
  }
  return true;
}

static void deliver(struct Chunk* c) {
  struct Side* s = c->side;
  struct Pair* p = s->pair;
  if (!p->closed) {
    if (c->len == 0) {
      shut(p);  // the end of this side, passed on after the data before it
    } else {
      if (s->out_len + c->len > s->out_cap) {
        size_t cap = s->out_cap ? s->out_cap : 4096;
        while (cap < s->out_len + c->len) cap *= 2;
        char* out = realloc(s->out, cap);
        if (out == NULL) die("realloc");
        s->out = out;
        s->out_cap = cap;
      }
      memcpy(s->out + s->out_len, c->data, c->len);
      s->out_len += c->len;
      flush(s);
    }
  }
  p->queued--;
  freeIfDone(p);
}

static void accepted(int client) {
  setNonBlocking(client);
  int db = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (db < 0) { close(client); return; }
  // A blocking connect on loopback is immediate; the delay applies to data only.
  if (connect(db, (struct sockaddr*)&upstream, sizeof upstream) < 0) {
    perror("dbdelay: connect");
    close(db);
    close(client);
    return;
  }
  setNonBlocking(db);
  struct PairBlock* b = calloc(1, sizeof *b);
  if (b == NULL) die("calloc");
  struct Pair* p = &b->pair;
  p->dir[0] = (struct Side){.pair = p, .from = client, .to = db};
  p->dir[1] = (struct Side){.pair = p, .from = db, .to = client};
  b->watch[0] = (struct Watch){.reads = &p->dir[0], .writes = &p->dir[1]};
  b->watch[1] = (struct Watch){.reads = &p->dir[1], .writes = &p->dir[0]};
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &b->watch[0]};
  epoll_ctl(epfd, EPOLL_CTL_ADD, client, &ev);
  ev.data.ptr = &b->watch[1];
  epoll_ctl(epfd, EPOLL_CTL_ADD, db, &ev);
}

static void readable(struct Side* s) {
  static char buf[kReadSize];
  for (;;) {
    if (s->pair->closed) return;
    ssize_t n = recv(s->from, buf, sizeof buf, 0);
    if (n > 0) {
      enqueue(s, buf, (size_t)n, nowNs());
      if ((size_t)n < sizeof buf) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of stream or an error: the pair closes after what came before.
    epoll_ctl(epfd, EPOLL_CTL_DEL, s->from, NULL);
    enqueue(s, NULL, 0, nowNs());
    return;
  }
}

static int64_t parseDelay(const char* text) {
  char* end = NULL;
  double v = strtod(text, &end);
  if (end == text || v < 0) return -1;
  if (strcmp(end, "us") == 0) return (int64_t)(v * 1e3);
  if (strcmp(end, "ms") == 0) return (int64_t)(v * 1e6);
  if (strcmp(end, "s") == 0) return (int64_t)(v * 1e9);
  return -1;
}

int main(int argc, char** argv) {
  const char* listen_port = NULL;
  const char* to = NULL;
  const char* delay = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--listen") == 0) listen_port = argv[i + 1];
    else if (strcmp(argv[i], "--to") == 0) to = argv[i + 1];
    else if (strcmp(argv[i], "--delay") == 0) delay = argv[i + 1];
  }
  if (listen_port == NULL || to == NULL || delay == NULL) {
    fprintf(stderr, "usage: dbdelay --listen PORT --to HOST:PORT --delay 500us|1ms|...\n");
    return 2;
  }
  delay_ns = parseDelay(delay);
  if (delay_ns < 0) {
    fprintf(stderr, "dbdelay: bad delay %s (a number followed by us, ms or s)\n", delay);
    return 2;
  }
  char host[256];
  const char* colon = strrchr(to, ':');
  if (colon == NULL || (size_t)(colon - to) >= sizeof host) {
    fprintf(stderr, "dbdelay: --to wants HOST:PORT\n");
    return 2;
  }
  memcpy(host, to, (size_t)(colon - to));
  host[colon - to] = '\0';
  upstream.sin_family = AF_INET;
  upstream.sin_port = htons((uint16_t)atoi(colon + 1));
  if (inet_pton(AF_INET, host, &upstream.sin_addr) != 1) {
    fprintf(stderr, "dbdelay: --to wants a numeric IPv4 address\n");
    return 2;
  }

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lfd < 0) die("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(listen_port))};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) < 0) die("bind");
  if (listen(lfd, 1024) < 0) die("listen");
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) die("epoll_create1");
  struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev);
  printf("DBDELAY listening\n");
  fflush(stdout);

  struct epoll_event events[kMaxEvents];
  for (;;) {
    struct timespec timeout;
    struct timespec* tp = NULL;
    if (head != NULL) {
      int64_t wait = head->due_ns - nowNs();
      if (wait < 0) wait = 0;
      timeout.tv_sec = wait / 1000000000;
      timeout.tv_nsec = wait % 1000000000;
      tp = &timeout;
    }
    int n = epoll_pwait2(epfd, events, kMaxEvents, tp, NULL);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_pwait2");
    }
    for (int i = 0; i < n; i++) {
      struct Watch* w = events[i].data.ptr;
      if (w == NULL) {
        for (;;) {
          int c = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
          if (c < 0) break;
          accepted(c);
        }
        continue;
      }
      if (w->reads->pair->closed) continue;
      if (events[i].events & EPOLLOUT) {
        if (!flush(w->writes)) continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable(w->reads);
    }
    int64_t now = nowNs();
    while (head != NULL && head->due_ns <= now) {
      struct Chunk* c = head;
      head = c->next;
      if (head == NULL) tail = NULL;
      deliver(c);
      free(c);
    }
  }
}
