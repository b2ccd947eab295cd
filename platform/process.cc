#include "platform/process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform {

std::string shellQuote(const std::string &arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string shellCommand(const std::vector<std::string> &argv) {
  std::string out;
  for (const auto &a : argv) {
    if (!out.empty()) out += ' ';
    out += shellQuote(a);
  }
  return out;
}

std::string toolBatchText(const std::string &dictionaryPath, const std::string &commandLine) {
  return "#!/bin/sh\n"
         "DCMDICTPATH=" + shellQuote(dictionaryPath) + "; export DCMDICTPATH\n" +
         commandLine + "\n"
         "exit $?\n";
}

static int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

int runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
               const std::string &stderrPath) {
  if (argv.empty()) return 127;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!stdoutPath.empty()) posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), flags, 0664);
  if (!stderrPath.empty()) {
    if (stderrPath == stdoutPath)
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), flags, 0664);
  }
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return statusOf(status);
}

int runToolBatch(const std::string &batchPath, const std::string &stderrPath) {
  return runProgram({"/bin/sh", batchPath}, "", stderrPath);
}

}  // namespace platform
