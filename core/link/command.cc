/*
 * Builds a connection's receiver host list from the data directory, sends one command line over
 * it, and refreshes that list. sendACommand fills the hosts through fillReceiverHosts and then
 * runs either a plain exchange or a receive into memory or a file. refreshReceiverHosts itself
 * sends commands through sendACommand, so it holds a HostRefreshScope. While that scope is open,
 * the thread-local depth is above zero and an empty host list is not refreshed again, which ends
 * the recursion.
 */
#include "core/link/command.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

#include <mbedtls/platform_util.h>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/link/transfer.h"

// ---- host lists ----

// A refresh sends commands itself; those must not refresh again.
static thread_local int refreshDepth = 0;

HostRefreshScope::HostRefreshScope() { ++refreshDepth; }
HostRefreshScope::~HostRefreshScope() { --refreshDepth; }

void fillReceiverHosts(SendFile *connection, const char *dataDir, int verbose, int quiet) {
  char *port = connection->pool.strdup(readSmallTxt(dataDir, datadir::kPort, 1));
  if (isEmpty(port)) port = connection->pool.strdup(datadir::kDefaultPort);
  char *list = readSmallTxt(dataDir, datadir::kHosts, 1);
  // Inside a refresh the depth is nonzero, so the fill skips this and falls through to the default
  // host instead of starting another refresh.
  if (isEmpty(list) && refreshDepth == 0) {
    refreshReceiverHosts(dataDir, verbose, quiet);
    list = readSmallTxt(dataDir, datadir::kHosts, 1);
  }
  if (isEmpty(list)) {
    ReceiverSettings settings;
    copyReceiverSettings(&settings);
    connection->addHost(settings.defaultHost, port);
    return;
  }
  int count = 0;
  char **names = splitText(list, '\n', &count, &connection->pool);
  uint32_t number = 0;
  randomBytes(&number, sizeof number);
  // The hosts are added from a random start and wrap around. For example, with count 3 and r 1 the
  // order is names[1], names[2], names[0], and every host gets the same port.
  int r = static_cast<int>(number % static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) connection->addHost(names[(r + i) % count], port);
}

char *sendACommand(const char *line, int *status, const char *dataDir, int verbose, int quiet, int mode) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 1;
  if (!line) line = "";
  if (!dataDir) dataDir = "";
  SendFile connection(dataDir);
  connection.verbose = static_cast<char>(verbose != 0);
  connection.quiet = static_cast<char>(quiet != 0);

  const char *sent = line;
  // Only the bare verb is joined with the device name, as "ips/<device>". A line that already has
  // arguments is sent unchanged.
  if (strcasecmp(line, "ips") == 0 || strcasecmp(line, "ipsDNS") == 0) {
    char *device = readSmallTxt(dataDir, datadir::kHostName, 1);
    if (!isEmpty(device)) {
      size_t size = strlen(line) + strlen(device) + 2;
      char *joined = connection.pool.alloc(size);
      snprintf(joined, size, "%s/%s", line, device);
      sent = joined;
    }
  }

  fillReceiverHosts(&connection, dataDir, verbose, quiet);

  char *answer;
  // A plain command needs no device or display name. The names are read and set only for the modes
  // that receive data.
  if (mode == kCommandPlain) {
    answer = exchangeCommand(&connection, sent, status, 1);
    if (verbose && isEmpty(answer)) fprintf(stderr, "NULL Results from sendACommand/%s\n", traceSafe(dataDir, sent));
    return answer;
  }

  char *device = ReadTxt(dataDir, datadir::kHostName);
  char *display = ReadTxt(dataDir, datadir::kDisplayName);
  connection.setDeviceName(device);
  connection.setDisplayName(display);
  answer = sendClientReceive(&connection, sent, status, mode);
  if (verbose) {
    // Received data may be a key: only its size is shown.
    if (isEmpty(answer))
      fprintf(stderr, "NULL Results from sendClientReceive\n");
    else if (mode == kCommandToFile)
      fprintf(stderr, "Results from sendClientReceive  %.256s\n", traceSafe(dataDir, answer));
    else
      fprintf(stderr, "Results from sendClientReceive  (%zu bytes)\n", strlen(answer));
  }
  if (!isEmpty(device)) free(device);
  // The display name is a secret, so its bytes are wiped before the buffer is freed.
  if (!isEmpty(display)) {
    mbedtls_platform_zeroize(display, strlen(display));
    free(display);
  }
  return answer;
}

// ---- receiver host list ----

int refreshReceiverHosts(const char *dataDir, int verbose, int quiet) {
  if (!dataDir) dataDir = "";
  // Every sendACommand below runs inside this scope, so none of them triggers a nested refresh
  // through fillReceiverHosts.
  HostRefreshScope scope;
  ReceiverSettings settings;
  copyReceiverSettings(&settings);
  Memory pool(16);
  char *current = pool.strdup(readSmallTxt(dataDir, datadir::kHosts, 1));
  // "ipsDNS" is asked only when the stored list already names the configured default host.
  const char *first = settings.defaultHost[0] && strstr(current, settings.defaultHost) ? "ipsDNS" : "ips";
  auto seed = [&] {
    char *receiver = readSmallTxt(dataDir, datadir::kReceiver, 1);
    writeTxt(dataDir, datadir::kHosts, !isEmpty(receiver) ? receiver : settings.fallbackHosts);
  };
  auto keep = [&](const char *answer) {
    if (strcmp(answer, current) != 0) writeTxt(dataDir, datadir::kHosts, answer);
  };

  if (isEmpty(current)) seed();
  int status = 1;
  const char *answer = sendACommand(first, &status, dataDir, verbose, quiet, kCommandPlain);
  if (!isEmpty(answer)) {
    keep(answer);
    return status;
  }

  // The second attempt reseeds hosts.txt from receiver.txt or the fallback list, even when the
  // list was not empty, and then always asks "ips".
  seed();
  answer = sendACommand("ips", &status, dataDir, verbose, quiet, kCommandPlain);
  if (!isEmpty(answer)) {
    keep(answer);
    return status;
  }

  char *receiver = pool.strdup(readSmallTxt(dataDir, datadir::kReceiver, 1));
  // The last attempt uses receiver.txt alone, or else the default host with "ipsDNS". Its answer
  // is written without the unchanged-list check.
  writeTxt(dataDir, datadir::kHosts, !isEmpty(receiver) ? receiver : settings.defaultHost);
  answer = sendACommand(!isEmpty(receiver) ? "ips" : "ipsDNS", &status, dataDir, verbose, quiet, kCommandPlain);
  if (!isEmpty(answer)) writeTxt(dataDir, datadir::kHosts, answer);
  return status;
}
