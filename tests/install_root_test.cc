// Real install runs as root: `install` from an installation folder in a
// private mount namespace (tmpfs over /opt and /etc/systemd/system) and,
// where the firewall takes part, a private network namespace. The machines
// run no systemd, so the recording systemctl of tests/install stands in for
// it (it runs a unit's ExecStart= words as systemd reads them; its enable
// and disable are the real systemctl's, offline). Each test skips without
// root or namespaces.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudtest.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = EDGE_PROCESS_DIR;
const std::string kStandIns = std::string(EDGE_SOURCE_DIR) + "/tests/install";

std::string q(const std::string &text) { return "'" + text + "'"; }  // the tests' own fixed paths

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RootInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (sh("unshare -m -n true 2>/dev/null") != 0) GTEST_SKIP() << "needs mount and network namespaces";
    if (!fs::is_directory("/etc/sysctl.d")) GTEST_SKIP() << "needs /etc/sysctl.d to mount over";
    out = tmp / "out";
    state = tmp / "state";
    fs::create_directories(out);
    fs::create_directories(state);
  }

  void TearDown() override {
    // The services the stand-in started (their ids are in the state folder).
    if (state.empty() || !fs::exists(state)) return;
    for (const auto &entry : fs::directory_iterator(state))
      if (entry.path().extension() == ".pid") {
        const pid_t pid = static_cast<pid_t>(std::stol(getFile(entry.path())));
        if (pid > 1) kill(pid, SIGKILL);
      }
  }

  // An installation folder: each program a copy of the built one, or a
  // script that names its version.
  std::string folder(const std::string &name, const std::vector<std::string> &programs, const std::string &version,
                     const std::string &parameters) {
    const std::string dir = tmp / name;
    fs::create_directories(dir);
    for (const std::string &p : programs) {
      if (version.empty())
        fs::copy_file(kBin + "/" + p, dir + "/" + p);
      else
        putFile(dir + "/" + p, "#!/bin/sh\necho " + p + " " + version + "\n");
      fs::permissions(dir + "/" + p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                         fs::perms::group_exec | fs::perms::others_exec);
    }
    fs::copy_file(std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic", dir + "/dicom.dic");
    putFile(dir + "/InstallParms.txt", parameters);
    return dir;
  }

  // Runs the script's lines in fresh namespaces with tmpfs over the
  // installed places and files of the test's own over the kernel's link
  // protections (the install turns them on where it finds them off, and
  // this machine's kernel is no test's: the values here are hardlinks and
  // symlinks, "1" unless given), the systemctl stand-in first in PATH; the
  // lines see
  // $OUT, $STATE and run(FOLDER, NAME), which runs install there and keeps
  // its status, its output and the installed tree as $OUT/NAME.*.
  int inNamespaces(const std::string &flags, const std::string &lines, const std::string &hardlinks = "1\n",
                   const std::string &symlinks = "1\n") {
    const std::string script = tmp / "ns.sh";
    const std::string kernel = tmp / "kernel";
    fs::create_directories(kernel);
    putFile(kernel + "/protected_hardlinks", hardlinks);
    putFile(kernel + "/protected_symlinks", symlinks);
    putFile(script,
            "set -u\n"
            "mount -t tmpfs tmpfs /opt && mount -t tmpfs tmpfs /etc/systemd/system || exit 99\n"
            "mount -t tmpfs tmpfs /etc/sysctl.d || exit 99\n"
            "for f in protected_hardlinks protected_symlinks; do\n"
            "  mount --bind " + q(kernel) + "/$f /proc/sys/fs/$f || exit 99\n"
            "done\n"
            "OUT=" + q(out) + " STATE=" + q(state) + "\n"
            "export PATH=" + q(kStandIns) + ":$PATH SYSTEMCTL_LOG=" + q(tmp / "systemctl.log") +
                " SYSTEMCTL_STATE=" + q(state) + "\n"
            "run() {\n"
            "  (cd \"$1\" && " + q(kBin + "/install") + " >\"$OUT/$2.out\" 2>&1); echo $? >\"$OUT/$2.rc\"\n"
            "  cp -a /opt/zorvik \"$OUT/$2.tree\" 2>/dev/null || :\n"
            "}\n" +
                lines);
    return sh("unshare " + flags + " /bin/sh " + q(script) + " >" + q(tmp / "ns.out") + " 2>&1");
  }

  std::string outFile(const std::string &name) { return getFile(out + "/" + name); }

  TempDir tmp;
  std::string out, state;
};

const std::vector<std::string> kProcessingPrograms = {"edgehub", "storescp", "download", "pixscrub", "transcodr",
                                                      "dcmdump", "dump2dcm", "frameout", "gdcmconv", "tagpeek",
                                                      "img2dcm", "dcmodify"};

// v1, then v2 without a program its mode needs (refused, v1 stays), then
// v2: the replaced programs are the ".SV" copies, the flags follow each
// mode.
TEST_F(RootInstall, ProgramsWithRollbackCopiesAndModeFlags) {
  const std::string v1 = folder("v1", kProcessingPrograms, "v1", "Cached=1\nAnonExport=1\nStrictAnon=1\nProcessing=3\n");
  std::vector<std::string> lacking = kProcessingPrograms;
  lacking.erase(std::find(lacking.begin(), lacking.end(), "pixscrub"));
  const std::string v2missing = folder("v2missing", lacking, "v2", "Cached=1\nAnonExport=1\n");
  const std::string v2 = folder("v2", kProcessingPrograms, "v2", "Cached=1\nProcessing=1\nHighPriority=1\n");
  ASSERT_EQ(inNamespaces("-m", "run " + q(v1) + " one\nrun " + q(v2missing) + " two\nrun " + q(v2) + " three\n"), 0)
      << getFile(tmp / "ns.out");

  EXPECT_EQ(outFile("one.rc"), "0\n") << outFile("one.out");
  const std::string one = out + "/one.tree";
  EXPECT_EQ(getFile(one + "/edgehub"), "#!/bin/sh\necho edgehub v1\n");
  EXPECT_EQ(getFile(one + "/local/strict_anon.txt"), "yes\n");
  EXPECT_EQ(getFile(one + "/local/optimizePixel1.txt"), "yes\n");
  EXPECT_FALSE(fs::exists(one + "/local/optimizePixel.txt"));
  EXPECT_EQ(getFile(one + "/local/install.good"), "yes");

  EXPECT_EQ(outFile("two.rc"), "1\n");
  EXPECT_NE(outFile("two.out").find("lacks pixscrub"), std::string::npos) << outFile("two.out");
  const std::string two = out + "/two.tree";
  EXPECT_EQ(getFile(two + "/edgehub"), "#!/bin/sh\necho edgehub v1\n");
  EXPECT_EQ(getFile(two + "/pixscrub"), "#!/bin/sh\necho pixscrub v1\n");
  EXPECT_FALSE(fs::exists(two + "/local/install.good"));
  EXPECT_EQ(getFile(two + "/local/strict_anon.txt"), "yes\n");

  EXPECT_EQ(outFile("three.rc"), "0\n") << outFile("three.out");
  const std::string three = out + "/three.tree";
  for (const std::string &p : kProcessingPrograms) {
    EXPECT_EQ(getFile(three + "/" + p), "#!/bin/sh\necho " + p + " v2\n") << p;
    EXPECT_EQ(getFile(three + "/" + p + ".SV"), "#!/bin/sh\necho " + p + " v1\n") << p;
    EXPECT_FALSE(fs::exists(three + "/." + p + ".new")) << p;
  }
  EXPECT_EQ(getFile(three + "/storescp1"), "#!/bin/sh\necho storescp v2\n");
  EXPECT_EQ(getFile(three + "/local/high_priority.txt"), "yes\n");
  for (const char *flag : {"strict_anon.txt", "optimizePixel1.txt", "optimizePixel.txt", "strict_pseud.txt"})
    EXPECT_FALSE(fs::exists(three + "/local/" + flag)) << flag;
  EXPECT_EQ(getFile(three + "/local/install.good"), "yes");
  // Each run's output is appended to the one log.
  EXPECT_NE(getFile(three + "/local/install.OUT").find("recorded by the systemctl stand-in"), std::string::npos);
}

// The units as systemd reads them, the services started from them: edgehub
// gets the export directory as one literal argument, reports readiness and
// names the device; the receiver answers C-ECHO and stores into the queue
// once the firewall step let its port through.
TEST_F(RootInstall, ServicesRunFromTheirUnits) {
  if (sh("command -v nft >/dev/null && command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "nft or systemd-analyze is missing (scripts/setup)";
  const std::string exportDir = tmp / "ex port $HOME %h \"q";
  fs::create_directories(exportDir);
  const std::string pkg =
      folder("pkg", kProcessingPrograms, "", "Cached=1\nAnonExport=1\nexportDir=" + exportDir + "\nPort=4104\n");
  const std::string image = tmp / "image.dcm";
  ASSERT_TRUE(dicomFromDump(image,
                            "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                            "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.23.1]\n"
                            "(0008,0060) CS [OT]\n(0010,0010) PN [Doe^Jane]\n"
                            "(0020,000d) UI [1.2.826.0.1.3680043.2.1143.23.2]\n"
                            "(0020,000e) UI [1.2.826.0.1.3680043.2.1143.23.3]\n"));
  const std::string units = "/etc/systemd/system/Zorvik_edgehub.service /etc/systemd/system/Zorvik_storescp.service";
  ASSERT_EQ(inNamespaces("-m -n",
                         "ip link set lo up\n"
                         "nft add table inet filter\n"
                         "nft add chain inet filter input '{ type filter hook input priority 0; policy drop; }'\n"
                         "nft add rule inet filter input ct state established,related accept\n"
                         "export SYSTEMCTL_RUN=1\n"
                         "run " + q(pkg) + " install\n"
                         "cp /etc/systemd/system/*.service \"$OUT\"/\n"
                         "systemd-analyze verify " + units + " >\"$OUT/verify.out\" 2>&1; echo $? >\"$OUT/verify.rc\"\n"
                         "for i in $(seq 100); do [ -s /opt/zorvik/local/hostName.txt ] && break; sleep 0.2; done\n"
                         "cp /opt/zorvik/local/hostName.txt \"$OUT/\" || :\n"
                         "tr '\\0' '\\n' </proc/$(cat \"$STATE/Zorvik_edgehub.service.pid\")/cmdline >\"$OUT/cmdline\"\n"
                         "timeout 30 echoscu -to 5 127.0.0.1 4104 >\"$OUT/echo.out\" 2>&1; echo $? >\"$OUT/echo.rc\"\n"
                         "timeout 30 storescu -to 5 127.0.0.1 4104 " + q(image) + " >\"$OUT/store.out\" 2>&1; "
                         "echo $? >\"$OUT/store.rc\"\n"
                         "for i in $(seq 50); do [ -n \"$(ls /opt/zorvik/local/Q)\" ] && break; sleep 0.2; done\n"
                         "ls /opt/zorvik/local/Q >\"$OUT/queue\"\n"
                         "nft list chain inet filter input >\"$OUT/chain\"\n"
                         "nft delete rule inet filter input handle $(nft -a list chain inet filter input | "
                         "sed -n 's/.*open port 4104.*# handle //p')\n"
                         "timeout 30 echoscu -to 3 127.0.0.1 4104 >\"$OUT/blocked.out\" 2>&1; echo $? >\"$OUT/blocked.rc\"\n"
                         "for f in \"$STATE\"/*.pid; do kill \"$(cat \"$f\")\"; done\n"),
            0)
      << getFile(tmp / "ns.out");
  ASSERT_EQ(outFile("install.rc"), "0\n") << outFile("install.out") << getFile(out + "/install.tree/local/install.OUT");
  EXPECT_EQ(outFile("verify.rc"), "0\n") << outFile("verify.out");
  EXPECT_EQ(outFile("verify.out"), "");
  EXPECT_NE(outFile("Zorvik_edgehub.service").find("Type=notify\n"), std::string::npos);

  // Every word as the program got it.
  EXPECT_EQ(outFile("cmdline"), "/opt/zorvik/edgehub\n-d\n/opt/zorvik/local\n-V\n" + exportDir +
                                    "\n-q\n-U\n-N\n1\n");
  EXPECT_EQ(outFile("hostName.txt").size(), 32u) << outFile("hostName.txt");
  EXPECT_NE(getFile(state + "/Zorvik_edgehub.service.notify").find("READY=1\nSTATUS=Zorvik_edgehub: RUNNING"),
            std::string::npos);

  EXPECT_EQ(outFile("echo.rc"), "0\n") << outFile("echo.out");
  EXPECT_EQ(outFile("store.rc"), "0\n") << outFile("store.out");
  // One whole file in the queue (the receiver names it).
  const std::string queued = outFile("queue");
  EXPECT_EQ(queued.rfind("SC.", 0), 0u) << queued;
  EXPECT_EQ(std::count(queued.begin(), queued.end(), '\n'), 1) << queued;
  EXPECT_NE(outFile("chain").find("tcp dport 4104 accept comment \"open port 4104\""), std::string::npos)
      << outFile("chain");
  // Without the rule the drop policy holds the port shut.
  EXPECT_NE(outFile("blocked.rc"), "0\n") << outFile("blocked.out");
}

// Ports 104 and 105 get no rule; without a filter input chain no rule is
// needed and the log says so; the route port gets its own rule.
TEST_F(RootInstall, FirewallRules) {
  if (sh("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft is missing (scripts/setup)";
  const std::vector<std::string> programs = {"edgehub", "storescp", "download", "dcmdump", "dcmsend"};
  const std::string p105 = folder("p105", programs, "v1", "Port=105\n");
  const std::string bare = folder("bare", programs, "v1", "Port=4104\n");
  const std::string route = folder("route", programs, "v1", "Port=104\nRouter=1\nrouterPort=11113\n");
  const std::string chain = "nft add table inet filter\n"
                            "nft add chain inet filter input '{ type filter hook input priority 0; policy drop; }'\n";
  ASSERT_EQ(inNamespaces("-m -n", chain + "run " + q(p105) + " p105\nnft list ruleset >\"$OUT/p105.rules\"\n"
                                  "nft flush ruleset\nrun " + q(bare) + " bare\nnft list ruleset >\"$OUT/bare.rules\"\n" +
                                  chain + "run " + q(route) + " route\nnft list ruleset >\"$OUT/route.rules\"\n"),
            0)
      << getFile(tmp / "ns.out");
  for (const char *run : {"p105", "bare", "route"}) EXPECT_EQ(outFile(std::string(run) + ".rc"), "0\n") << run;
  EXPECT_EQ(outFile("p105.rules").find("accept"), std::string::npos) << outFile("p105.rules");
  EXPECT_EQ(getFile(out + "/p105.tree/local/install.OUT").find("nft"), std::string::npos);
  EXPECT_EQ(outFile("bare.rules"), "");
  EXPECT_NE(getFile(out + "/bare.tree/local/install.OUT")
                .find("TCP port 4104: no nftables filter input chain, so no firewall rule is needed"),
            std::string::npos);
  EXPECT_NE(outFile("route.rules").find("tcp dport 11113 accept"), std::string::npos) << outFile("route.rules");
  EXPECT_EQ(outFile("route.rules").find("dport 104 "), std::string::npos);
}

// The rules of the opened ports stand once, however often the site is
// installed (a rule an older install left included); a later install with
// other ports replaces them; and the firewall unit makes them again at boot,
// after the system's ruleset was loaded.
TEST_F(RootInstall, FirewallRulesAreReplacedAndComeBackAtBoot) {
  if (sh("command -v nft >/dev/null && command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "nft or systemd-analyze is missing (scripts/setup)";
  const std::vector<std::string> programs = {"edgehub", "storescp", "download", "dcmdump", "dcmsend"};
  const std::string first = folder("first", programs, "v1", "Port=4104\nRouter=1\nrouterPort=11113\n");
  const std::string second = folder("second", programs, "v2", "Port=4105\n");
  const std::string chain = "nft add table inet filter\n"
                            "nft add chain inet filter input '{ type filter hook input priority 0; policy drop; }'\n";
  ASSERT_EQ(inNamespaces("-m -n",
                         chain +
                             "nft add rule inet filter input tcp dport 4104 accept comment '\"open port 4104\"'\n"
                             "run " + q(first) + " one\nrun " + q(first) + " two\n"
                             "nft list ruleset >\"$OUT/twice.rules\"\n"
                             "run " + q(second) + " three\n"
                             "nft list ruleset >\"$OUT/replaced.rules\"\n"
                             // A boot: the system's ruleset alone, then the units.
                             "nft flush ruleset\n" + chain +
                             "SYSTEMCTL_RUN=1 systemctl start Zorvik_firewall.service >\"$OUT/boot.out\" 2>&1; "
                             "echo $? >\"$OUT/boot.rc\"\n"
                             "nft list ruleset >\"$OUT/boot.rules\"\n"
                             "cp /etc/systemd/system/Zorvik_firewall.service \"$OUT/\"\n"
                             "systemd-analyze verify /etc/systemd/system/Zorvik_firewall.service >\"$OUT/verify.out\" "
                             "2>&1; echo $? >\"$OUT/verify.rc\"\n"),
            0)
      << getFile(tmp / "ns.out");
  for (const char *run : {"one", "two", "three"}) EXPECT_EQ(outFile(std::string(run) + ".rc"), "0\n") << run;
  const struct {
    const char *rules;
    size_t port4104, port11113, port4105;
  } cases[] = {
      {"twice.rules", 1, 1, 0},
      {"replaced.rules", 0, 0, 1},
      {"boot.rules", 0, 0, 1},
  };
  for (const auto &c : cases) {
    const std::string rules = outFile(c.rules);
    EXPECT_EQ(occurrences(rules, "tcp dport 4104 accept comment \"open port 4104\""), c.port4104) << c.rules << rules;
    EXPECT_EQ(occurrences(rules, "tcp dport 11113 accept comment \"open port 11113\""), c.port11113)
        << c.rules << rules;
    EXPECT_EQ(occurrences(rules, "tcp dport 4105 accept comment \"open port 4105\""), c.port4105) << c.rules << rules;
    // The system's chain keeps its own settings.
    EXPECT_NE(rules.find("policy drop;"), std::string::npos) << c.rules << rules;
  }
  EXPECT_EQ(outFile("boot.rc"), "0\n") << outFile("boot.out");
  EXPECT_EQ(outFile("verify.rc"), "0\n") << outFile("verify.out");
  const std::string unit = outFile("Zorvik_firewall.service");
  for (const char *line : {"After=nftables.service\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  EXPECT_NE(getFile(tmp / "systemctl.log").find("enable\tZorvik_firewall.service\n"), std::string::npos);
}

// Debian's nftables.service flushes the ruleset when it stops and loads it
// anew when it starts, restarts or reloads; on Debian it does not run unless
// enabled. The install's drop-in for it puts the rules back after each such
// load, once: in systemd's own reading of nftables.service (systemd-analyze
// verify, debug) the firewall script follows the service's start command
// and its own reload command, and those commands, run as systemd runs them,
// leave the rule once, also where the firewall unit is already active (a
// boot without nftables.service, then a start by hand). The unit, for boot,
// is only ordered after the service: it neither follows nor is wanted by it
// (the script would run twice), and the link by which an earlier install
// made nftables.service want it goes. A second install rewrites the one
// drop-in.
TEST_F(RootInstall, FirewallRulesComeBackWheneverNftablesStarts) {
  if (sh("command -v nft >/dev/null && command -v systemd-analyze >/dev/null && command -v systemctl >/dev/null") !=
      0)
    GTEST_SKIP() << "nft, systemd-analyze or systemctl is missing (scripts/setup)";
  if (!fs::exists("/lib/systemd/system/nftables.service") || !fs::exists("/etc/nftables.conf"))
    GTEST_SKIP() << "nftables.service or /etc/nftables.conf is missing (nftables)";
  const std::string pkg = folder("pkg", {"edgehub", "storescp", "download", "dcmdump"}, "v1", "Port=4104\n");
  // The system's ruleset as nftables.service loads it: Debian's form, which
  // flushes first, and one that only adds (the chain and its rules stay).
  const std::string flushing = tmp / "flushing.conf", adding = tmp / "adding.conf";
  putFile(flushing, "flush ruleset\n"
                    "table inet filter {\n  chain input {\n    type filter hook input priority 0; policy drop;\n"
                    "    ct state established,related accept\n  }\n}\n");
  putFile(adding,
          "table inet filter {\n  chain input {\n    type filter hook input priority 0; policy drop;\n  }\n}\n");
  const std::string unit = "Zorvik_firewall.service", units = "/etc/systemd/system";
  ASSERT_EQ(inNamespaces("-m -n",
                         "nft -f " + q(flushing) + "\n"
                         // What an earlier install left: its unit, wanted by nftables.service too.
                         "printf '[Unit]\\nDescription=earlier\\n[Service]\\nType=oneshot\\nRemainAfterExit=yes\\n"
                         "ExecStart=/bin/true\\n[Install]\\nWantedBy=multi-user.target\\nWantedBy=nftables.service\\n' "
                         ">" + units + "/" + unit + "\n"
                         "for target in multi-user.target nftables.service; do mkdir " + units + "/$target.wants && "
                         "ln -s " + units + "/" + unit + " " + units + "/$target.wants/; done\n"
                         "run " + q(pkg) + " first\n"
                         "run " + q(pkg) + " install\n"
                         "cp \"$SYSTEMCTL_LOG\" \"$OUT/install.calls\"\n"
                         "nft list ruleset >\"$OUT/installed.rules\"\n"
                         "find " + units + " -type l -printf '%p -> %l\\n' | sort >\"$OUT/links\"\n"
                         "cp " + units + "/" + unit + " \"$OUT/\"\n"
                         "ls " + units + "/nftables.service.d >\"$OUT/dropins\"\n"
                         "cp " + units + "/nftables.service.d/* \"$OUT/\"\n"
                         "systemd-analyze verify nftables.service >\"$OUT/nftables.verify\" 2>&1; "
                         "echo $? >\"$OUT/nftables.rc\"\n"
                         "SYSTEMD_LOG_LEVEL=debug systemd-analyze verify nftables.service >\"$OUT/nftables.dump\" "
                         "2>\"$OUT/nftables.jobs\"\n"
                         "systemd-analyze verify " + units + "/" + unit + " >\"$OUT/verify.out\" 2>&1; "
                         "echo $? >\"$OUT/verify.rc\"\n"
                         // nftables.service's commands of one kind as systemd read them, run
                         // one after the other as it runs them.
                         "nftables() {\n"
                         "  sed -n \"/^\t\t-> $1:\\$/,/^\t\t-> /s/^\t\t\tCommand Line: //p\" \"$OUT/nftables.dump\" |\n"
                         "  while read -r line; do eval \"$line\" </dev/null >>\"$OUT/commands.out\" 2>&1 || exit 1; done\n"
                         "}\n"
                         // Started by hand after a boot without it (the unit is active), with
                         // Debian's ruleset; then reloaded with either ruleset; then stopped
                         // and started again (a restart is the same).
                         "mount --bind " + q(flushing) + " /etc/nftables.conf\n"
                         "nftables ExecStart && nftables ExecStartPost\n"
                         "nft list ruleset >\"$OUT/started.rules\"\n"
                         "nftables ExecReload\nnft list ruleset >\"$OUT/reloaded.rules\"\n"
                         "mount --bind " + q(adding) + " /etc/nftables.conf\n"
                         "nftables ExecReload\nnft list ruleset >\"$OUT/added.rules\"\n"
                         "mount --bind " + q(flushing) + " /etc/nftables.conf\n"
                         "nftables ExecStop\nnft list ruleset >\"$OUT/stopped.rules\"\n"
                         "nftables ExecStart && nftables ExecStartPost\n"
                         "nft list ruleset >\"$OUT/restarted.rules\"\n"),
            0)
      << getFile(tmp / "ns.out");
  for (const char *run : {"first", "install"})
    ASSERT_EQ(outFile(std::string(run) + ".rc"), "0\n") << outFile(std::string(run) + ".out")
                                                        << getFile(out + "/" + run + ".tree/local/install.OUT");

  // Enabled for boot only, ordered after nftables.service, following it in
  // nothing.
  const std::string links = outFile("links");
  EXPECT_NE(links.find(units + "/multi-user.target.wants/" + unit + " -> " + units + "/" + unit + "\n"),
            std::string::npos)
      << links;
  EXPECT_EQ(links.find("nftables.service.wants"), std::string::npos) << links;
  const std::string text = outFile(unit);
  EXPECT_NE(text.find("After=nftables.service\n"), std::string::npos) << text;
  for (const char *line : {"PartOf=", "ReloadPropagatedFrom=", "WantedBy=nftables.service"})
    EXPECT_EQ(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(outFile("verify.rc"), "0\n") << outFile("verify.out");
  EXPECT_EQ(outFile("verify.out"), "");
  // One drop-in after two installs; a failure of the script does not fail
  // nftables.service ("-").
  EXPECT_EQ(outFile("dropins"), "Zorvik_firewall.conf\n");
  const std::string dropIn = outFile("Zorvik_firewall.conf");
  for (const char *line : {"\nExecStartPost=-/bin/sh /opt/zorvik/firewall.sh\n",
                           "\nExecReload=-/bin/sh /opt/zorvik/firewall.sh\n"})
    EXPECT_NE(dropIn.find(line), std::string::npos) << line << dropIn;

  // systemd's own reading of nftables.service with the drop-in: clean; the
  // script once after the start command and after its own reload command;
  // a start of the service starts nothing of ours.
  EXPECT_EQ(outFile("nftables.rc"), "0\n") << outFile("nftables.verify");
  EXPECT_EQ(outFile("nftables.verify"), "");
  const std::string dump = outFile("nftables.dump");
  auto commands = [&dump](const std::string &kind) {
    std::string lines;
    const size_t at = dump.find("\t\t-> " + kind + ":\n");
    if (at == std::string::npos) return lines;
    for (size_t line = dump.find('\n', at) + 1; dump.compare(line, 17, "\t\t\tCommand Line: ") == 0;
         line = dump.find('\n', line) + 1)
      lines += dump.substr(line + 17, dump.find('\n', line) + 1 - line - 17);
    return lines;
  };
  const std::string script = "/bin/sh /opt/zorvik/firewall.sh\n", own = commands("ExecStart");
  EXPECT_EQ(own, "/usr/sbin/nft -f /etc/nftables.conf\n") << dump;
  EXPECT_EQ(commands("ExecStartPost"), script) << dump;
  EXPECT_EQ(commands("ExecReload"), own + script) << dump;
  for (const char *dependency : {"Wants", "ConsistsOf", "PropagatesReloadTo"})
    EXPECT_EQ(dump.find(std::string("\t") + dependency + ": " + unit + " "), std::string::npos) << dependency << dump;
  EXPECT_EQ(outFile("nftables.jobs").find("Installed new job " + unit + "/"), std::string::npos)
      << outFile("nftables.jobs");
  // The install's last calls: the unit enabled, then started.
  const std::string calls = outFile("install.calls"), last = "enable\t" + unit + "\nstart\t" + unit + "\n";
  EXPECT_TRUE(calls.size() >= last.size() && calls.compare(calls.size() - last.size(), last.size(), last) == 0)
      << calls;

  EXPECT_EQ(outFile("stopped.rules"), "");
  for (const char *rules : {"installed.rules", "started.rules", "reloaded.rules", "added.rules", "restarted.rules"}) {
    const std::string r = outFile(rules);
    EXPECT_EQ(occurrences(r, "tcp dport 4104 accept comment \"open port 4104\""), 1u) << rules << r
                                                                                       << outFile("commands.out");
    EXPECT_NE(r.find("policy drop;"), std::string::npos) << rules << r;
  }
}

// The real places: a kernel with the hard-link protection off gets both
// protections turned on at once and in /etc/sysctl.d for every boot (here
// the test's own files, mounted over the kernel's).
TEST_F(RootInstall, KernelLinkProtectionsTurnedOnInTheSystemsPlaces) {
  const std::string pkg = folder("pkg", {"edgehub", "storescp", "download", "dcmdump"}, "v1", "");
  ASSERT_EQ(inNamespaces("-m",
                         "run " + q(pkg) + " one\n"
                         "cp /etc/sysctl.d/99-zorvik-links.conf \"$OUT/links.conf\"\n"
                         "cat /proc/sys/fs/protected_hardlinks /proc/sys/fs/protected_symlinks >\"$OUT/now\"\n",
                         "0\n", "1\n"),
            0)
      << getFile(tmp / "ns.out");
  EXPECT_EQ(outFile("one.rc"), "0\n") << outFile("one.out");
  EXPECT_NE(outFile("links.conf").find("\nfs.protected_hardlinks = 1\nfs.protected_symlinks = 1\n"), std::string::npos)
      << outFile("links.conf");
  EXPECT_EQ(outFile("now"), "1\n1\n");
  EXPECT_EQ(getFile(tmp / "kernel/protected_hardlinks"), "1\n");
}

// The data directory is root's alone: an install over a site whose files
// everyone could read closes them (links are not followed), and what the
// services then write there (settings, logs, a received image) is closed
// too. Another account can list or read nothing below it; the programs'
// directory stays open.
TEST_F(RootInstall, DataDirectoryIsRootsAlone) {
  if (sh("command -v setpriv >/dev/null && command -v storescu >/dev/null") != 0)
    GTEST_SKIP() << "setpriv or storescu is missing";
  const std::string exportDir = tmp / "export";
  fs::create_directories(exportDir);
  const std::string pkg =
      folder("pkg", kProcessingPrograms, "", "Cached=1\nAnonExport=1\nexportDir=" + exportDir + "\nPort=4104\n");
  const std::string image = tmp / "image.dcm";
  ASSERT_TRUE(dicomFromDump(image,
                            "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                            "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.24.1]\n"
                            "(0008,0060) CS [OT]\n(0010,0010) PN [Doe^Jane]\n"
                            "(0020,000d) UI [1.2.826.0.1.3680043.2.1143.24.2]\n"
                            "(0020,000e) UI [1.2.826.0.1.3680043.2.1143.24.3]\n"));
  // Outside the data directory; a link to it inside must leave it as it is.
  const std::string outside = tmp / "outside.txt";
  putFile(outside, "not the site's\n");
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  const std::string data = "/opt/zorvik/local";
  ASSERT_EQ(inNamespaces("-m -n",
                         "ip link set lo up\n"
                         // An earlier site as a loose install left it.
                         "mkdir -p " + data + "/HL7 " + data + "/dump\n"
                         "echo 'Doe^Jane' >" + data + "/stderr.eh.txt\n"
                         "echo 'MSH|^~\\&|' >" + data + "/HL7/old.hl7\n"
                         "echo 'Doe^Jane' >" + data + "/dump/attrs.txt\n"
                         "chmod 0755 /opt/zorvik " + data + " " + data + "/HL7\n"
                         "chmod 0777 " + data + "/dump\n"
                         "chmod 0644 " + data + "/stderr.eh.txt " + data + "/HL7/old.hl7\n"
                         "chmod 0666 " + data + "/dump/attrs.txt\n"
                         "ln -s " + q(outside) + " " + data + "/outside\n"
                         "export SYSTEMCTL_RUN=1\n"
                         "run " + q(pkg) + " install\n"
                         "for i in $(seq 100); do [ -s " + data + "/hostName.txt ] && break; sleep 0.2; done\n"
                         "timeout 30 storescu -to 5 127.0.0.1 4104 " + q(image) + " >\"$OUT/store.out\" 2>&1; "
                         "echo $? >\"$OUT/store.rc\"\n"
                         "for i in $(seq 50); do [ -n \"$(ls " + data + "/Q)\" ] && break; sleep 0.2; done\n"
                         // What group or others may still use, and every path as root sees it.
                         "find " + data + " ! -type l -perm /077 -printf '%m %p\\n' >\"$OUT/open\"\n"
                         "find " + data + " >\"$OUT/paths\"\n"
                         "stat -c '%a %n' /opt/zorvik /opt/zorvik/edgehub >\"$OUT/programs\"\n"
                         // Each path, listed or read as nobody.
                         "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                         "'while read -r p; do if [ -d \"$p\" ]; then ls -a -- \"$p\"; else head -c 1 -- \"$p\"; fi "
                         ">/dev/null 2>&1 && echo \"$p\"; done' <\"$OUT/paths\" >\"$OUT/readable\"\n"
                         "setpriv --reuid=65534 --regid=65534 --clear-groups find " + data + " >\"$OUT/walk\" 2>&1 || :\n"
                         "for f in \"$STATE\"/*.pid; do kill \"$(cat \"$f\")\"; done\n"),
            0)
      << getFile(tmp / "ns.out");
  ASSERT_EQ(outFile("install.rc"), "0\n") << outFile("install.out") << getFile(out + "/install.tree/local/install.OUT");
  EXPECT_EQ(outFile("store.rc"), "0\n") << outFile("store.out");
  // The walk saw what the services wrote, beside what was there before.
  const std::string paths = outFile("paths");
  for (const std::string &path : {data + "\n", data + "/hostName.txt\n", data + "/install.OUT\n",
                                  data + "/install.good\n", data + "/scp.incoming\n", data + "/Q\n",
                                  data + "/__delete__\n", data + "/dump/attrs.txt\n", data + "/outside\n"})
    EXPECT_NE(paths.find(path), std::string::npos) << path << paths;
  EXPECT_EQ(outFile("open"), "");
  EXPECT_EQ(outFile("readable"), "");
  EXPECT_NE(outFile("walk").find("Permission denied"), std::string::npos) << outFile("walk");
  EXPECT_EQ(outFile("walk").find(data + "/"), std::string::npos) << outFile("walk");
  // The programs' directory (no patient data) stays open.
  EXPECT_EQ(outFile("programs"), "755 /opt/zorvik\n755 /opt/zorvik/edgehub\n");
  // The link's target is not the site's: untouched.
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// The API port's other machines as the parameters name them: the service,
// started from its unit (its loop period shortened) beside a local cloud
// receiver, answers a ping from a listed address and closes a connection
// from another unanswered, telling the cloud once in a LOG and its
// standard-error file.
TEST_F(RootInstall, ApiClientsOfTheParametersAreServed) {
  if (sh("command -v ip >/dev/null") != 0) GTEST_SKIP() << "ip is missing (iproute2)";
  ASSERT_TRUE(TestPki::get().ok()) << "openssl could not make the test certificates";
  const std::string pkg = folder("pkg", {"edgehub", "storescp", "download", "dcmdump"}, "",
                                 "API=1\nAPI_Port=5000\nAPI_Allow=198.51.100.0/24, 192.0.2.10\n");
  // The device's names and the receiver's certificate, as an activated site has them.
  const std::string site = tmp / "site", recv = tmp / "recv";
  fs::create_directories(site);
  fs::create_directories(recv);
  fs::copy_file(TestPki::get().path("ca.crt"), site + "/" + datadir::kCertificate);
  putFile(site + "/" + datadir::kHostName, "0123456789abcdef0123456789abcdef");
  putFile(site + "/" + datadir::kDisplayName, protectText("Clinic North-acct4711"));
  putFile(site + "/" + datadir::kHosts, "127.0.0.1");
  putFile(recv + "/script.txt", "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer optimize=D\n"
                                "heartbeat answer optimize=D\nLOG answer ok\n");
  putFile(tmp / "ping.py",
          "import socket, sys\n"
          "s = socket.socket()\ns.settimeout(60)\ns.bind((sys.argv[1], 0))\ns.connect((sys.argv[1], 5000))\n"
          "s.sendall(b'{\"request_type\": \"ping\"}')\nreply = b''\n"
          "try:\n    while True:\n        piece = s.recv(4096)\n        if not piece:\n            break\n"
          "        reply += piece\nexcept ConnectionResetError:\n    pass\nsys.stdout.write(reply.decode())\n");
  const std::string data = "/opt/zorvik/local", unit = "/etc/systemd/system/Zorvik_edgehub.service";
  const std::string logged = "|LOG|msg|API port: connection from 192.0.2.11 refused (not in APIallow.txt)";
  ASSERT_EQ(inNamespaces("-m -n",
                         "ip link set lo up\n"
                         "ip addr add 192.0.2.10/32 dev lo\nip addr add 192.0.2.11/32 dev lo\n" +
                             q(kBin + "/cloudrecv") + " --cert " + q(TestPki::get().path("receiver.crt")) + " --key " +
                             q(TestPki::get().path("receiver.key")) + " --script " + q(recv + "/script.txt") +
                             " --log " + q(recv + "/log") + " --port-file " + q(recv + "/port") + " --names " +
                             q(site) + " --lifetime 300 &\n"
                         "RECV=$!\n"
                         "for i in $(seq 100); do [ -s " + q(recv + "/port") + " ] && break; sleep 0.1; done\n"
                         "mkdir -p -m 0700 " + data + "\ncp " + q(site) + "/* " + data + "/\n"
                         "cp " + q(recv + "/port") + " " + data + "/port.txt\n"
                         "run " + q(pkg) + " install\n"
                         "cp " + data + "/APIallow.txt \"$OUT/\" || :\n"
                         "sed -i 's/^ExecStart=.*$/& -s 3/' " + unit + "\n"
                         "SYSTEMCTL_RUN=1 systemctl start Zorvik_edgehub.service >\"$OUT/start.out\" 2>&1\n"
                         "for i in $(seq 300); do [ -s " + data + "/APIport.txt ] && break; sleep 0.2; done\n"
                         "/usr/bin/python3 " + q(tmp / "ping.py") + " 192.0.2.10 >\"$OUT/listed\" 2>&1\n"
                         "/usr/bin/python3 " + q(tmp / "ping.py") + " 192.0.2.11 >\"$OUT/other\" 2>&1\n"
                         "for i in $(seq 300); do grep -qF " + q(logged) + " " + q(recv + "/log") +
                             " && break; sleep 0.2; done\n"
                         "for i in $(seq 100); do grep -qF 192.0.2.11 " + data + "/stderr.eh.txt && break; sleep 0.1; "
                         "done\n"
                         "cp " + data + "/stderr.eh.txt \"$OUT/\" || :\n"
                         "for f in \"$STATE\"/*.pid; do kill \"$(cat \"$f\")\"; done\n"
                         "kill $RECV\n"),
            0)
      << getFile(tmp / "ns.out");
  ASSERT_EQ(outFile("install.rc"), "0\n") << outFile("install.out") << getFile(out + "/install.tree/local/install.OUT");
  EXPECT_EQ(outFile("APIallow.txt"), "198.51.100.0/24 192.0.2.10\n");
  EXPECT_EQ(outFile("listed"), "success") << outFile("start.out");
  EXPECT_EQ(outFile("other"), "");
  EXPECT_EQ(occurrences(getFile(recv + "/log"), logged), 1u) << getFile(recv + "/log");
  EXPECT_NE(outFile("stderr.eh.txt").find("API port: connection from 192.0.2.11 refused (not in APIallow.txt)\n"),
            std::string::npos)
      << outFile("stderr.eh.txt");
}

TEST_F(RootInstall, RefusesToRunAsAnotherUser) {
  if (sh("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
  const std::string pkg = folder("pkg", {"edgehub", "storescp", "download"}, "v1", "");
  fs::permissions(tmp.path(), fs::perms::all);
  EXPECT_EQ(sh("cd " + q(pkg) + " && setpriv --reuid=65534 --regid=65534 --clear-groups " + q(kBin + "/install") +
               " >" + q(out + "/user.out") + " 2>&1"),
            1);
  EXPECT_EQ(outFile("user.out"), "install: must run as root: it installs into /opt/zorvik and sets up the system's "
                                 "services and firewall\n");
  EXPECT_FALSE(fs::exists(pkg + "/go.sh"));
}

}  // namespace
