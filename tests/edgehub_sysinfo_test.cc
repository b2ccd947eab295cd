// What the check-in will report about the machine: processors, adapter
// addresses, whether a program runs, and the operating system.
#include <arpa/inet.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "platform/sysinfo.h"
#include "platform/sync.h"
#include "testutil.h"

extern char **environ;
using namespace platform;

TEST(SysInfo, ProcessorCountIsTheSystems) {
  EXPECT_EQ(processorCount(), static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(SysInfo, AdapterAddressesAreOnePerAdapterAndNeverLoopback) {
  std::vector<AdapterAddress> list = adapterAddresses();
  for (size_t i = 0; i < list.size(); ++i) {
    in_addr a;
    ASSERT_EQ(inet_pton(AF_INET, list[i].address.c_str(), &a), 1) << list[i].address;
    EXPECT_NE(list[i].address.compare(0, 4, "127."), 0) << list[i].adapter;
    EXPECT_NE(list[i].adapter, "lo");
    for (size_t j = 0; j < i; ++j) EXPECT_NE(list[i].adapter, list[j].adapter);
  }
}

// A program copied under a name of its own is found while it runs, without
// regard to case, and not once it has ended; a part of its name finds nothing.
TEST(SysInfo, FindsARunningProgramByName) {
  TempDir dir;
  const std::string program = dir / "ehProbeSleeper";
  std::filesystem::copy_file("/bin/sleep", program);
  std::vector<std::string> words = {program, "600"};
  std::vector<char *> argv = {words[0].data(), words[1].data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  long found = 0;
  for (int i = 0; i < 500 && found != pid; ++i) {  // until the program has replaced the spawner
    found = findProcess("EHPROBESLEEPER");
    if (found != pid) sleepMs(10);
  }
  EXPECT_EQ(found, pid);
  EXPECT_EQ(findProcess("ehProbeSleep"), 0);
  EXPECT_EQ(findProcess(""), 0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(findProcess("ehProbeSleeper"), 0);
}

TEST(SysInfo, OsRelease) {
  struct Case {
    const char *text, *name, *version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", "12"},
      {"NAME=Alpine\nVERSION_ID=3.19.1\n", "Alpine", "3.19.1"},
      {"NAME='Single'\r\nVERSION_ID='1.0'\r\n", "Single", "1.0"},
      {"NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name", ""},
      {"# NAME=comment\nID=x\n", "", ""},
  };
  for (const auto &c : cases) {
    OsInfo info;
    parseOsRelease(c.text, &info);
    EXPECT_EQ(info.name, c.name) << c.text;
    EXPECT_EQ(info.version, c.version) << c.text;
  }
  OsInfo info = osInfo();
  EXPECT_FALSE(info.name.empty());
  EXPECT_FALSE(info.kernel.empty());
}
