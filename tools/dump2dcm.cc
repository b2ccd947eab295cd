// dump2dcm: the toolkit's dump2dcm with the option it lacks:
//
//   --dict-path FILE   the data dictionary (the toolkit's dump2dcm takes it
//                      from DCMDICTPATH only)
//
// and a line limit that no line of the dump can exceed: the toolkit's
// dump2dcm skips a longer line silently and still succeeds. A line is never
// longer than the file that holds it, so the limit is one more than the
// largest regular file among the arguments, and never below the toolkit's
// default of 4096. Every other argument goes to the toolkit's dump2dcm in
// its order, after "+l LIMIT".
//
// The program replaces itself with the toolkit's: it runs once per scrubbed
// file, so it forks nothing and links nothing beyond the C library.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kToolkitProgram[] = "/usr/bin/dump2dcm";
constexpr unsigned long long kDefaultLineLimit = 4096;

}  // namespace

int main(int argc, char *argv[]) {
  // The toolkit's arguments: its name, "+l", the limit, then ours but the
  // dictionary option, and the closing null.
  char **args = static_cast<char **>(calloc(static_cast<size_t>(argc) + 3, sizeof(char *)));
  if (!args) {
    fputs("dump2dcm: out of memory\n", stderr);
    return 1;
  }
  int n = 3;
  unsigned long long limit = kDefaultLineLimit;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--dict-path") == 0) {
      // The next argument, whatever it reads, names the dictionary; a
      // trailing option without one names none.
      if (++i < argc && setenv("DCMDICTPATH", argv[i], 1) != 0) {
        fputs("dump2dcm: cannot set DCMDICTPATH\n", stderr);
        return 1;
      }
      continue;
    }
    args[n++] = argv[i];
    struct stat st;
    if (stat(argv[i], &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
      const unsigned long long size = static_cast<unsigned long long>(st.st_size);
      if (size >= limit) limit = size + 1;
    }
  }
  char limitText[24];
  snprintf(limitText, sizeof limitText, "%llu", limit);
  args[0] = const_cast<char *>(kToolkitProgram);
  args[1] = const_cast<char *>("+l");
  args[2] = limitText;
  args[n] = nullptr;
  execv(kToolkitProgram, args);
  fprintf(stderr, "dump2dcm: cannot run %s: %s\n", kToolkitProgram, strerror(errno));
  return 127;
}
