// Commands to the cloud receivers: one command line on a fresh connection
// to the data directory's receiver hosts, and the upkeep of that host list
// (a refresh sends commands itself).
#pragma once

#include "core/link/box.h"
#include "core/link/exchange.h"

// Delivers one command line and returns the answer. The receiver-list verbs
// "ips" and "ipsDNS" (any case) given alone get "/<device name>" appended
// when hostName.txt holds one.
char *sendACommand(const char *line, int *status, const char *dataDir, int verbose, int quiet, int mode);

// Fills the connection's host and port lists from the data directory:
// port.txt (or "443") for every host of hosts.txt, starting at a random
// entry; an empty list is refreshed once (never from inside a refresh),
// and when it stays empty the default receiver host alone is used.
void fillReceiverHosts(SendFile *connection, const char *dataDir, int verbose, int quiet);

// Commands sent while the host list is being refreshed do not start a
// refresh of their own: one scope per thread, nested freely.
class HostRefreshScope {
 public:
  HostRefreshScope();
  ~HostRefreshScope();
  HostRefreshScope(const HostRefreshScope &) = delete;
  HostRefreshScope &operator=(const HostRefreshScope &) = delete;
};

// Asks the receivers for their host list ("ipsDNS" when hosts.txt names the
// default receiver host, else "ips") in up to three attempts, seeding an
// empty hosts.txt from receiver.txt or the fallback list first, and keeps
// the answer in hosts.txt (an unchanged list is not rewritten). The status
// of the last command sent.
int refreshReceiverHosts(const char *dataDir, int verbose, int quiet);
