/* Loaded into the DICOM receiver by a test (LD_PRELOAD): stands for a power
 * cut between the answer to a store and the object's move into its target.
 * While the file named by RECEIVER_CUT_FLAG exists, the first move (a
 * rename that replaces nothing) removes the flag and kills the receiver's
 * listening process, which takes its associations with it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
  const char *flag = getenv("RECEIVER_CUT_FLAG");
  if ((flags & RENAME_NOREPLACE) && flag && unlink(flag) == 0) {
    kill(getppid(), SIGKILL);
    _exit(1);
  }
  int (*next)(int, const char *, int, const char *, unsigned int) =
      (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}
