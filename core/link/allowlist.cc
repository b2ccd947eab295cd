/*
 * Checks an IPv4 peer against the API allow list. peerAllowed lets loopback through first, then
 * splits the list with allowListEntries and reads each entry with readIpv4Network, stopping at the
 * first network that holds the peer.
 */
#include "core/link/allowlist.h"

#include <arpa/inet.h>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool endsEntry(char c) { return isBlank(c) || c == ',' || c == '#'; }

}  // namespace

bool readIpv4Network(const std::string &entry, uint32_t *network, uint32_t *mask) {
  std::string address = entry;
  int bits = 32;
  const size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    address = entry.substr(0, slash);
    const std::string length = entry.substr(slash + 1);
    // The prefix must be one or two digits, so "/", "/x" or "/032" fail here and stoi only ever
    // sees a short number.
    if (length.empty() || length.size() > 2 || length.find_first_not_of("0123456789") != std::string::npos)
      return false;
    bits = std::stoi(length);
    if (bits > 32) return false;
  }
  struct in_addr parsed;
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  *mask = bits == 0 ? 0 : ~0u << (32 - bits);
  *network = ntohl(parsed.s_addr) & *mask;
  return true;
}

std::vector<std::string> allowListEntries(const std::string &list) {
  std::vector<std::string> entries;
  size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    // A comment runs to the line end; the newline left there is then skipped as a blank.
    if (c == '#') {
      while (i < list.size() && list[i] != '\n') ++i;
      continue;
    }
    if (isBlank(c) || c == ',') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < list.size() && !endsEntry(list[end])) ++end;
    entries.push_back(list.substr(i, end - i));
    i = end;
  }
  return entries;
}

bool peerAllowed(uint32_t peer, const std::string &allowList) {
  // Any 127.x.x.x peer passes, even with an empty list.
  if ((peer >> 24) == 127) return true;
  for (const std::string &entry : allowListEntries(allowList)) {
    uint32_t network, mask;
    if (readIpv4Network(entry, &network, &mask) && (peer & mask) == network) return true;
  }
  return false;
}
