// Name resolution of receiver hosts, and two plain network helpers.
#pragma once

#include <cstddef>

struct addrinfo;

// Owns one resolved address list; free it with freeAddrs.
struct AddrHolder {
  struct addrinfo *list = nullptr;
};

// hosts and ports are parallel lists of count texts (ports in decimal).
// Pairs with an empty host or port are skipped; the first pair that
// resolves to IPv4 addresses (TCP when stream is set, UDP otherwise)
// replaces the holder's list, freeing the old one; later pairs are not
// tried. A failing pair is reported on standard error unless quiet. When
// nothing resolves the holder keeps what it had.
void resolveHosts(AddrHolder *holder, int count, const char *const *hosts, const char *const *ports,
                  int stream, int quiet);
void resolveHostList(AddrHolder *holder, int count, const char *const *hosts, const char *const *ports,
                     int stream, int quiet);
// Empties the holder first, then resolves.
void resolveHostListFresh(AddrHolder *holder, int count, const char *const *hosts,
                          const char *const *ports, int stream, int quiet);
void resolveHost(AddrHolder *holder, const char *host, const char *port, int stream, int quiet);
const struct addrinfo *firstAddr(const AddrHolder *holder);
void freeAddrs(AddrHolder *holder);

// Sends one UDP datagram; 1 when it was sent.
int sendUdpDatagram(const char *host, const char *port, const void *bytes, size_t n);
// Sends request over a plain TCP connection and returns the whole response
// as a heap text (caller frees), or null. At most timeoutSeconds per step.
char *tcpRequest(const char *host, const char *port, const char *request, int timeoutSeconds);
// tcpRequest tried twice at most, with the response header (everything up
// to the first empty line) removed.
char *tcpRequestBody(const char *host, const char *port, const char *request, int timeoutSeconds);
