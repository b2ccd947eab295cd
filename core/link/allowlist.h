// The list of peers that may use the local API port besides loopback
// (APIallow.txt in the data directory): IPv4 addresses and networks
// ("192.0.2.7", "192.0.2.0/24") separated by blanks, commas or line ends;
// '#' starts a comment to the line's end. The service reads a list as it
// finds it (an entry that is no address is skipped); the installer writes
// one only from entries that all read as addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One entry: "a.b.c.d", or "a.b.c.d/n" with n from 0 to 32 in one or two
// digits. false when it is neither; otherwise its network and mask, in host
// byte order.
bool readIpv4Network(const std::string &entry, uint32_t *network, uint32_t *mask);

// The list's entries in order, whatever they hold; comments left out.
std::vector<std::string> allowListEntries(const std::string &list);

// true when the peer (host byte order) is a loopback address (127.0.0.0/8)
// or lies in an entry of the list.
bool peerAllowed(uint32_t peer, const std::string &allowList);
