/* A tiny HTTP status responder for one Galera node, for HAProxy's
 * `option httpchk`: every request on 127.0.0.1:PORT is answered
 * "200 Synced" when the node's wsrep_local_state is 4 (Synced), and 503 with
 * the state otherwise or when the node does not answer. It keeps one client
 * connection to the node over its socket, reconnecting after a failure, so a
 * check costs one status query instead of a process and a login.
 *
 *   cluster-health PORT SOCKET
 *
 * Single-threaded: checks are few and short; each connection is served and
 * closed before the next is accepted, and every read is bounded by one
 * second, so a stuck checker delays the others by at most that. Built and
 * started by scripts/cluster. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static MYSQL* node;

/* The node's wsrep_local_state, or -1 when it cannot be read. */
static int local_state(const char* socket_path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (node == NULL) {
      node = mysql_init(NULL);
      if (node == NULL) return -1;
      const unsigned timeout = 1;
      mysql_options(node, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      mysql_options(node, MYSQL_OPT_READ_TIMEOUT, &timeout);
      mysql_options(node, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
      if (mysql_real_connect(node, NULL, "root", NULL, NULL, 0, socket_path, 0) == NULL) {
        mysql_close(node);
        node = NULL;
        return -1;
      }
    }
    int state = -1;
    if (mysql_query(node, "SHOW GLOBAL STATUS LIKE 'wsrep_local_state'") == 0) {
      MYSQL_RES* res = mysql_store_result(node);
      if (res != NULL) {
        MYSQL_ROW row = mysql_fetch_row(res);
        if (row != NULL && row[1] != NULL) state = atoi(row[1]);
        mysql_free_result(res);
        return state;
      }
    }
    /* A connection from before a restart of the node: try a fresh one once. */
    mysql_close(node);
    node = NULL;
  }
  return -1;
}

/* Reads the request head (up to a blank line, one second at most); its
 * content does not matter. */
static void read_request(int fd) {
  char buf[2048];
  size_t have = 0;
  while (have < sizeof buf - 1) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return;
    const ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) return;
    have += (size_t)n;
    buf[have] = '\0';
    if (strstr(buf, "\r\n\r\n") != NULL) return;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT SOCKET\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 16) != 0) {
    perror("cluster-health: listen");
    return 1;
  }
  mysql_library_init(0, NULL, NULL);
  for (;;) {
    const int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    read_request(fd);
    const int state = local_state(argv[2]);
    char body[64], answer[256];
    if (state == 4) {
      snprintf(body, sizeof body, "Synced\n");
    } else {
      snprintf(body, sizeof body, "not synced: wsrep_local_state %d\n", state);
    }
    const int n = snprintf(answer, sizeof answer,
                           "HTTP/1.0 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
                           "Connection: close\r\n\r\n%s",
                           state == 4 ? "200 OK" : "503 Service Unavailable", strlen(body), body);
    ssize_t ignored = write(fd, answer, (size_t)n);
    (void)ignored;
    close(fd);
  }
}
