// Resolves the loopback host many times over one holder, as a service does
// once per command; run under valgrind to show that nothing leaks.
#include <cstdio>
#include <cstdlib>

#include "core/link/resolve.h"

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 10000;
  const char *hosts[] = {"127.0.0.1", "localhost"};
  const char *ports[] = {"4433", "4433"};
  AddrHolder h;
  for (int i = 0; i < rounds; ++i) {
    if (i % 3 == 0)
      resolveHostListFresh(&h, 2, hosts, ports, 1, 0);
    else if (i % 3 == 1)
      resolveHostList(&h, 2, hosts + 1, ports + 1, 1, 0);
    else
      resolveHost(&h, "127.0.0.1", "4434", 1, 0);
    if (!firstAddr(&h)) {
      fprintf(stderr, "round %d resolved nothing\n", i);
      return 1;
    }
  }
  freeAddrs(&h);
  return 0;
}
