// The real edgehub in the console against the local cloud receiver: a run
// of the program and a fixture that reads what the receiver got.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "cloudtest.h"

// The program in the console, standard error into a file; killed at the end.
class EdgehubRun {
 public:
  EdgehubRun(std::vector<std::string> args, const std::string &errPath) {
    args.insert(args.begin(), {std::string(EDGE_PROCESS_DIR) + "/edgehub", "--forked-child"});
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~EdgehubRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

class EdgehubCloudTest : public CloudTest {
 protected:
  // A fresh data directory (receiver.txt names the local receiver, so a
  // host list refresh never leads elsewhere) and no receiver yet.
  void freshCase() {
    stopReceiver();
    std::filesystem::remove(logPath);
    std::filesystem::remove(tmp / "port");
    layOutData();
    putFile(dataDir + "/" + datadir::kReceiver, "127.0.0.1");
  }

  // The lines of a verb that arrived, without the verb and the line end.
  std::vector<std::string> payloads(const std::string &verb) const {
    std::vector<std::string> out;
    for (const std::string &l : lines())
      if (l.compare(0, verb.size() + 1, verb + "|") == 0 && l.size() >= verb.size() + 4)
        out.push_back(l.substr(verb.size() + 1, l.size() - verb.size() - 4));
    return out;
  }

  // Waits until n lines of the verb arrived; the limit only keeps a broken
  // program from hanging the test.
  bool waitForLines(const std::string &verb, size_t n) const {
    for (int i = 0; i < 1500; ++i) {
      if (payloads(verb).size() >= n) return true;
      platform::sleepMs(20);
    }
    return false;
  }

  std::string file(const char *name) const { return getFile(dataDir + "/" + name); }
};
