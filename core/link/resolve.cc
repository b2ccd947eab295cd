/*
 * Resolves receiver hosts to IPv4 address lists held in an AddrHolder, and builds a one-shot UDP
 * send and a plain TCP request on top of it. Every resolve entry point ends in resolveHosts, which
 * keeps the first host and port pair that getaddrinfo accepts. The variants differ only in whether
 * the holder is emptied first, so that a failed resolve leaves it null instead of keeping the old
 * list. The helpers resolve on each call, use only the first address of the list and free it
 * before returning.
 */
#include "core/link/resolve.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/base/text.h"

static struct addrinfo *lookup(const char *host, const char *port, int stream, int quiet) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Only IPv4 addresses are asked for, so a host with only IPv6 addresses fails to resolve.
  hints.ai_family = AF_INET;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = stream ? IPPROTO_TCP : IPPROTO_UDP;
  struct addrinfo *list = nullptr;
  int rc = getaddrinfo(host, port, &hints, &list);
  if (rc != 0) {
    if (!quiet)
      fprintf(stderr, "getaddrinfo failed for domain = |%s|, port = |%s|, error=%d/%s \n", host, port, rc,
              gai_strerror(rc));
    return nullptr;
  }
  return list;
}

void resolveHosts(AddrHolder *holder, int count, const char *const *hosts, const char *const *ports,
                  int stream, int quiet) {
  for (int i = 0; i < count; ++i) {
    if (isEmpty(hosts[i]) || isEmpty(ports[i])) continue;
    struct addrinfo *list = lookup(hosts[i], ports[i], stream, quiet);
    if (!list) continue;
    // The old list is freed only once a new one exists, which is why a failed resolve keeps the
    // previous addresses.
    freeAddrs(holder);
    holder->list = list;
    return;
  }
}

void resolveHostList(AddrHolder *holder, int count, const char *const *hosts, const char *const *ports,
                     int stream, int quiet) {
  resolveHosts(holder, count, hosts, ports, stream, quiet);
}

// The old list is freed, not dropped: a service resolves once per command.
void resolveHostListFresh(AddrHolder *holder, int count, const char *const *hosts,
                          const char *const *ports, int stream, int quiet) {
  // Emptying first means a failed resolve leaves the holder null rather than stale.
  freeAddrs(holder);
  resolveHosts(holder, count, hosts, ports, stream, quiet);
}

void resolveHost(AddrHolder *holder, const char *host, const char *port, int stream, int quiet) {
  freeAddrs(holder);
  resolveHosts(holder, 1, &host, &port, stream, quiet);
}

const struct addrinfo *firstAddr(const AddrHolder *holder) { return holder->list; }

void freeAddrs(AddrHolder *holder) {
  if (holder->list) freeaddrinfo(holder->list);
  holder->list = nullptr;
}

// ---- plain helpers ----

int sendUdpDatagram(const char *host, const char *port, const void *bytes, size_t n) {
  AddrHolder h;
  resolveHost(&h, host, port, 0, 0);
  const struct addrinfo *a = firstAddr(&h);
  int sent = 0;
  if (a) {
    int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s >= 0) {
      // A datagram sent only in part counts as not sent.
      sent = sendto(s, bytes, n, 0, a->ai_addr, a->ai_addrlen) == static_cast<ssize_t>(n);
      close(s);
    }
  }
  freeAddrs(&h);
  return sent;
}

char *tcpRequest(const char *host, const char *port, const char *request, int timeoutSeconds) {
  AddrHolder h;
  resolveHost(&h, host, port, 1, 0);
  const struct addrinfo *a = firstAddr(&h);
  if (!a) return nullptr;
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  char *out = nullptr;
  if (s >= 0) {
    // Zero or a negative value means 60 seconds. The limit applies to each blocking send and
    // receive call, not to the request as a whole.
    struct timeval tv = {timeoutSeconds > 0 ? timeoutSeconds : 60, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t len = strlen(request), done = 0;
    bool ok = connect(s, a->ai_addr, a->ai_addrlen) == 0;
    while (ok && done < len) {
      // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE.
      ssize_t n = send(s, request + done, len - done, MSG_NOSIGNAL);
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    size_t size = 0, cap = 4096;
    out = ok ? static_cast<char *>(malloc(cap)) : nullptr;
    while (out) {
      // One byte is always kept free for the terminator. With cap 4096 and size 4095, the buffer
      // doubles to 8192 before the next receive.
      if (size + 1 >= cap) {
        char *p = static_cast<char *>(realloc(out, cap *= 2));
        if (!p) {
          free(out);
          out = nullptr;
          break;
        }
        out = p;
      }
      ssize_t n = recv(s, out + size, cap - size - 1, 0);
      // An interrupted receive is retried. Any other error discards everything received and
      // returns null.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        free(out);
        out = nullptr;
      }
      // The response ends only when the peer closes the connection, or a receive times out or
      // fails.
      if (n <= 0) break;
      size += static_cast<size_t>(n);
    }
    if (out) out[size] = '\0';
    close(s);
  }
  freeAddrs(&h);
  return out;
}

char *tcpRequestBody(const char *host, const char *port, const char *request, int timeoutSeconds) {
  char *response = tcpRequest(host, port, request, timeoutSeconds);
  // A null from the first attempt causes exactly one retry.
  if (!response) response = tcpRequest(host, port, request, timeoutSeconds);
  if (!response) return nullptr;
  const char *body = strstr(response, "\r\n\r\n");
  size_t skip = body ? static_cast<size_t>(body - response) + 4 : 0;
  // "HTTP/1.0 200 OK\r\n\r\nabc" has its blank line at offset 15, so skip is 19 and "abc" remains.
  // A response with no blank line at all is returned whole.
  if (!body && (body = strstr(response, "\n\n"))) skip = static_cast<size_t>(body - response) + 2;
  // The body is moved in place, so the same heap block is returned and the caller frees it.
  memmove(response, response + skip, strlen(response + skip) + 1);
  return response;
}
