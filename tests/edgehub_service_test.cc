// The real edgehub program as a service: its state reports, stop, pause and
// continue through signals, and the console start.
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/base/datadir.h"
#include "platform/sync.h"
#include "testutil.h"

extern char **environ;
namespace fs = std::filesystem;

// One run of the program in the background, standard error into a file.
class Edgehub {
 public:
  Edgehub(const std::vector<std::string> &args, const std::string &errPath, bool closeStderr = false) {
    std::vector<std::string> words = {std::string(EDGE_PROCESS_DIR) + "/edgehub"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (closeStderr)
      posix_spawn_file_actions_addclose(&actions, 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Edgehub() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int sig) { kill(pid_, sig); }
  // The exit code, or 128 + the signal that ended the program; -1 when it
  // does not end (the limit only keeps a broken program from hanging the test).
  int wait() {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (done < 0) return -1;
      platform::sleepMs(20);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

static int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits until the file holds the text at least n times. The limit only
// keeps a broken program from hanging the test.
static bool waitFor(const std::string &path, const std::string &what, int n = 1) {
  for (int i = 0; i < 3000; ++i) {
    if (count(getFile(path), what) >= n) return true;
    platform::sleepMs(20);
  }
  return false;
}

// The state names of the service's reports, in order.
static std::vector<std::string> reportedStates(const std::string &text) {
  const std::string head = "Zorvik_edgehub: ";
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, head.size(), head) == 0) out.push_back(line.substr(head.size(), line.find(" (") - head.size()));
  return out;
}

typedef std::vector<std::string> States;

// Stop ends the process cleanly after STOP_PENDING and STOPPED; the reports
// stay on the service's standard error also when the body sends its own
// output into the data directory.
TEST(EdgehubService, StopReportsEveryStateAndEndsWithExitZero) {
  for (bool quiet : {false, true}) {
    TempDir data, io;
    std::vector<std::string> args = {"-d", data.path(), "-v", "-s", "3"};
    if (quiet) args.push_back("-q");
    Edgehub edgehub(args, io / "err");
    ASSERT_TRUE(edgehub.started());
    const std::string bodyErr = quiet ? data / datadir::kStderr : io / "err";
    ASSERT_TRUE(waitFor(bodyErr, "First check-in 2")) << getFile(io / "err");
    edgehub.signal(SIGTERM);
    EXPECT_EQ(edgehub.wait(), 0);
    const std::string err = getFile(io / "err");
    EXPECT_EQ(reportedStates(err), (States{"START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"})) << err;
    EXPECT_NE(err.find("Zorvik_edgehub: START_PENDING (state 2, check point 1, wait hint 50000 ms, "
                       "controls accepted 0)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Zorvik_edgehub: STOPPED (state 1, check point 3, wait hint 1000 ms, controls accepted 7)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(err, "First check-in") > 0, !quiet) << err;
  }
}

// Pause holds the body at its safe point: no check-in pass starts until
// continue. Repeated controls change nothing; stop also ends a paused service.
TEST(EdgehubService, PauseHoldsTheBodyUntilContinue) {
  TempDir data, io;
  const std::string err = io / "err";
  Edgehub edgehub({"-d", data.path(), "-v", "-s", "3"}, err);
  ASSERT_TRUE(edgehub.started());
  ASSERT_TRUE(waitFor(err, "First check-in 2")) << getFile(err);

  edgehub.signal(SIGUSR1);
  ASSERT_TRUE(waitFor(err, "Service paused: the main loop holds")) << getFile(err);
  const int held = count(getFile(err), "First check-in");
  edgehub.signal(SIGUSR1);  // paused already
  ASSERT_TRUE(waitFor(err, ": PAUSED (", 2)) << getFile(err);
  edgehub.signal(SIGHUP);   // interrogate
  ASSERT_TRUE(waitFor(err, ": PAUSED (", 3)) << getFile(err);
  platform::sleepMs(8000);  // more than one check-in pass
  EXPECT_EQ(count(getFile(err), "First check-in"), held);

  edgehub.signal(SIGUSR2);
  ASSERT_TRUE(waitFor(err, "Service continues")) << getFile(err);
  ASSERT_TRUE(waitFor(err, "First check-in", held + 1)) << getFile(err);
  edgehub.signal(SIGUSR2);  // running already
  ASSERT_TRUE(waitFor(err, ": RUNNING (", 3)) << getFile(err);

  edgehub.signal(SIGUSR1);
  ASSERT_TRUE(waitFor(err, "Service paused: the main loop holds", 2)) << getFile(err);
  edgehub.signal(SIGTERM);
  EXPECT_EQ(edgehub.wait(), 0);
  EXPECT_EQ(reportedStates(getFile(err)),
            (States{"START_PENDING", "RUNNING", "PAUSE_PENDING", "PAUSED", "PAUSED", "PAUSED", "CONTINUE_PENDING",
                     "RUNNING", "RUNNING", "PAUSE_PENDING", "PAUSED", "STOP_PENDING", "STOPPED"}))
      << getFile(err);
}

// A body that fails its start-up ends the process itself: exit code 1, no
// STOPPED. The console start reports no states at all.
TEST(EdgehubService, BodyEndsAndConsoleRuns) {
  {
    TempDir io;
    Edgehub edgehub({"-v"}, io / "err");
    EXPECT_EQ(edgehub.wait(), 1);
    const std::string err = getFile(io / "err");
    EXPECT_NE(err.find("No Data Dir\n"), std::string::npos) << err;
    States states = reportedStates(err);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0], "START_PENDING");
    EXPECT_EQ(count(err, "STOP"), 0) << err;
  }
  {
    TempDir data, io;
    Edgehub edgehub({"--forked-child", "-d", data.path(), "-v", "-s", "3"}, io / "err");
    ASSERT_TRUE(waitFor(io / "err", "First check-in 1")) << getFile(io / "err");
    edgehub.signal(SIGTERM);
    EXPECT_EQ(edgehub.wait(), 128 + SIGTERM);  // no service host in the console
    EXPECT_EQ(count(getFile(io / "err"), "Zorvik_edgehub"), 0);
  }
}

// A service whose reports cannot be written does not run: its manager
// would not see it.
TEST(EdgehubService, UnwritableReportsEndTheService) {
  TempDir root;
  const std::string data = root / "data";
  Edgehub edgehub({"-d", data}, "", true);
  EXPECT_EQ(edgehub.wait(), 1);
  EXPECT_FALSE(fs::exists(data));
}

// -q sends standard error and output into the data directory, truncating
// what a former start left there, whatever the directory's length.
TEST(EdgehubService, QuietOutputGoesIntoTheDataDirectory) {
  TempDir root, io;
  const std::string data = root / std::string(150, 'd');
  fs::create_directories(data);
  putFile(data + "/" + datadir::kStderr, "OLD STDERR\n");
  putFile(data + "/" + datadir::kStdout, "OLD STDOUT\n");
  Edgehub edgehub({"--forked-child", "-d", data, "-v", "-q", "-s", "3"}, io / "err");
  ASSERT_TRUE(waitFor(data + "/" + datadir::kStderr, "First check-in 1")) << getFile(io / "err");
  edgehub.signal(SIGTERM);
  edgehub.wait();
  EXPECT_EQ(getFile(data + "/" + datadir::kStderr).find("OLD"), std::string::npos);
  EXPECT_EQ(getFile(data + "/" + datadir::kStdout), "");
  EXPECT_EQ(getFile(io / "err"), "");
  int entries = 0;
  for (const auto &e : fs::directory_iterator(root.path())) entries += e.path() != data;
  EXPECT_EQ(entries, 0);  // nothing at a shortened path
}
