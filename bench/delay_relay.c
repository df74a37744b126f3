/* A slow link for the benchmark: a TCP relay that forwards every chunk it
 * reads, in both directions, only after a fixed one-way delay. Put between a
 * client and the directory, it turns loopback into a link whose round trip
 * is twice the delay, so that each wait for an answer shows in the wall time.
 *
 * Each listening address has its target; every accepted connection gets its
 * own connection to the target. Order and content are kept; the end of a
 * stream (FIN) is passed on after the same delay as the data before it. The
 * TCP connect itself is not delayed: figures measured through the relay count
 * the round trips after it.
 *
 * Usage: delay_relay DELAY_MS LISTEN_IP:PORT=TARGET_IP:PORT...  (IPv4)
 * Prints "ready" on stdout once every address listens, then runs until it is
 * killed. Built by bench/run with cc; it is not part of the product. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxListeners = 8, kMaxConnections = 64, kChunk = 64 * 1024 };

/* A chunk read from one side, due on the other at `due`; len 0 marks the end
 * of the stream. */
struct Chunk {
  int64_t due;
  size_t len, sent;
  struct Chunk* next;
  char data[];
};

/* One direction of a relayed connection. */
struct Flow {
  int from, to;
  int read_done; /* the end of `from` has been read */
  int done;      /* and passed on to `to` */
  struct Chunk *head, *tail;
};

struct Relayed {
  int used;
  struct Flow up, down; /* client to target, target to client */
};

struct Listener {
  int fd;
  struct sockaddr_in target;
};

static int64_t delay_ns;
static struct Listener listeners[kMaxListeners];
static int listener_count;
static struct Relayed relayed[kMaxConnections];

static int64_t Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void Die(const char* what) {
  perror(what);
  exit(1);
}

static void BadMapping(const char* mapping) {
  fprintf(stderr, "delay_relay: bad mapping %s (want LISTEN_IP:PORT=TARGET_IP:PORT)\n", mapping);
  exit(2);
}

static int ParseAddress(const char* text, size_t len, struct sockaddr_in* addr) {
  char host[64];
  const char* colon = memrchr(text, ':', len);
  if (colon == NULL || (size_t)(colon - text) >= sizeof host) return 0;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons((uint16_t)atoi(colon + 1));
  return inet_pton(AF_INET, host, &addr->sin_addr) == 1;
}

/* Each write goes out at once: Nagle's wait would add a delay of its own. */
static void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* The relay's own end acknowledges what it reads at once. Left to the
 * kernel's delayed acknowledgement, a sender whose next segment waits for
 * that acknowledgement (Nagle) would stall up to 40 ms, once per connection
 * or so: a stall of the relay, not of the link it stands for. Linux clears
 * the flag as it goes, so it is set again after every read. */
static void QuickAck(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

static void Listen(const char* mapping) {
  const char* equals = strchr(mapping, '=');
  if (equals == NULL || listener_count == kMaxListeners) BadMapping(mapping);
  struct sockaddr_in at;
  struct Listener* l = &listeners[listener_count++];
  if (!ParseAddress(mapping, (size_t)(equals - mapping), &at) ||
      !ParseAddress(equals + 1, strlen(equals + 1), &l->target))
    BadMapping(mapping);
  int one = 1;
  l->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->fd < 0) Die("socket");
  setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l->fd, (struct sockaddr*)&at, sizeof at) != 0) Die(mapping);
  if (listen(l->fd, 64) != 0) Die("listen");
}

static void FreeChunks(struct Flow* f) {
  while (f->head != NULL) {
    struct Chunk* next = f->head->next;
    free(f->head);
    f->head = next;
  }
  f->tail = NULL;
}

static void Drop(struct Relayed* r) {
  close(r->up.from);
  close(r->up.to);
  FreeChunks(&r->up);
  FreeChunks(&r->down);
  memset(r, 0, sizeof *r);
}

static void Accept(const struct Listener* l) {
  int client = accept4(l->fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  struct Relayed* r = NULL;
  for (int i = 0; i < kMaxConnections && r == NULL; ++i)
    if (!relayed[i].used) r = &relayed[i];
  /* The target is on loopback: a blocking connect returns at once. */
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r == NULL || server < 0 || connect(server, (const struct sockaddr*)&l->target, sizeof l->target) != 0 ||
      fcntl(server, F_SETFL, O_NONBLOCK) != 0) {
    close(client);
    if (server >= 0) close(server);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  r->used = 1;
  r->up = (struct Flow){.from = client, .to = server};
  r->down = (struct Flow){.from = server, .to = client};
}

static void Queue(struct Flow* f, const char* data, size_t len) {
  struct Chunk* c = malloc(sizeof *c + len);
  if (c == NULL) Die("malloc");
  c->due = Now() + delay_ns;
  c->len = len;
  c->sent = 0;
  c->next = NULL;
  memcpy(c->data, data, len);
  if (f->tail != NULL)
    f->tail->next = c;
  else
    f->head = c;
  f->tail = c;
}

/* Reads what `from` has; returns 0 when the connection is to be dropped. */
static int ReadSide(struct Flow* f) {
  static char buf[kChunk];
  ssize_t n = read(f->from, buf, sizeof buf);
  QuickAck(f->from);
  if (n > 0) {
    Queue(f, buf, (size_t)n);
    return 1;
  }
  if (n == 0) {
    f->read_done = 1;
    Queue(f, buf, 0);
    return 1;
  }
  return errno == EAGAIN || errno == EINTR;
}

/* Passes on the chunks that are due; returns 0 when the connection is to be
 * dropped. */
static int WriteSide(struct Flow* f, int64_t now) {
  while (f->head != NULL && f->head->due <= now) {
    struct Chunk* c = f->head;
    if (c->len == 0) {
      shutdown(f->to, SHUT_WR);
      f->done = 1;
    } else {
      ssize_t n = send(f->to, c->data + c->sent, c->len - c->sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c->sent += (size_t)n;
      if (c->sent < c->len) return 1;
    }
    f->head = c->next;
    if (f->head == NULL) f->tail = NULL;
    free(c);
  }
  return 1;
}

static short Events(const struct Flow* out, const struct Flow* in, int64_t now) {
  short events = 0;
  if (!in->read_done) events |= POLLIN;
  if (out->head != NULL && out->head->due <= now && out->head->len > 0) events |= POLLOUT;
  return events;
}

static void Serve(void) {
  struct pollfd fds[kMaxListeners + 2 * kMaxConnections];
  int slot_at[kMaxConnections]; /* where a connection's two entries start, or -1 */
  for (;;) {
    int64_t now = Now(), next_due = -1;
    int n = 0;
    for (int i = 0; i < listener_count; ++i) fds[n++] = (struct pollfd){listeners[i].fd, POLLIN, 0};
    for (int i = 0; i < kMaxConnections; ++i) {
      struct Relayed* r = &relayed[i];
      slot_at[i] = -1;
      if (!r->used) continue;
      slot_at[i] = n;
      /* The client's socket reads the up flow and writes the down flow. */
      fds[n++] = (struct pollfd){r->up.from, Events(&r->down, &r->up, now), 0};
      fds[n++] = (struct pollfd){r->up.to, Events(&r->up, &r->down, now), 0};
      const struct Flow* flows[] = {&r->up, &r->down};
      for (int k = 0; k < 2; ++k) {
        const struct Chunk* head = flows[k]->head;
        if (head != NULL && head->due > now && (next_due < 0 || head->due < next_due)) next_due = head->due;
      }
    }
    /* To the nanosecond: a timeout in whole milliseconds would add up to one
     * to every delay. */
    struct timespec wait = {0, 0};
    if (next_due >= 0) wait = (struct timespec){(next_due - now) / 1000000000, (next_due - now) % 1000000000};
    if (ppoll(fds, (nfds_t)n, next_due >= 0 ? &wait : NULL, NULL) < 0 && errno != EINTR) Die("ppoll");

    for (int i = 0; i < kMaxConnections; ++i) {
      struct Relayed* r = &relayed[i];
      if (slot_at[i] < 0) continue;
      const short readable = POLLIN | POLLHUP | POLLERR;
      int ok = 1;
      if ((fds[slot_at[i]].revents & readable) && !r->up.read_done) ok = ReadSide(&r->up);
      if ((fds[slot_at[i] + 1].revents & readable) && !r->down.read_done) ok = ok && ReadSide(&r->down);
      now = Now();
      ok = ok && WriteSide(&r->up, now) && WriteSide(&r->down, now);
      if (!ok || (r->up.done && r->down.done)) Drop(r);
    }
    for (int i = 0; i < listener_count; ++i)
      if (fds[i].revents & POLLIN) Accept(&listeners[i]);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: delay_relay DELAY_MS LISTEN_IP:PORT=TARGET_IP:PORT...\n");
    return 2;
  }
  delay_ns = (int64_t)atoi(argv[1]) * 1000000;
  signal(SIGPIPE, SIG_IGN);
  for (int i = 2; i < argc; ++i) Listen(argv[i]);
  printf("ready\n");
  fflush(stdout);
  Serve();
  return 0;
}
