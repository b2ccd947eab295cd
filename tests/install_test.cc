// The installer's decisions and scripts: go.cmd against golden files, the
// parameters it refuses, the units and go.sh's quoting.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/allowlist.h"
#include "install/choices.h"
#include "install/client.h"
#include "install/params.h"
#include "install/run.h"
#include "install/steps.h"
#include "platform/notify.h"
#include "platform/services.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace install;

namespace {

// 2024-03-05 14:30:00 UTC.
constexpr time_t kNow = 1709649000;

const std::string kGoldenDir = std::string(EDGE_SOURCE_DIR) + "/tests/install/";

// Builds choices the way the installer does: parse the text as if it were InstallParms.txt, then
// derive with the given processor count and the fixed kNow. A null text means no parameter file,
// so defaults alone are derived. Each step must return an empty message; any refusal fails the
// calling test here rather than later.
InstallChoices choicesOf(const char *parameters, int processors = 4) {
  InstallParams params;
  if (parameters) {
    EXPECT_EQ(parseInstallParams(parameters, &params), "");
  }
  InstallChoices choices;
  EXPECT_EQ(deriveChoices(params, processors, kNow, &choices), "");
  return choices;
}

// go.cmd for the Part's edge cases. INSTALL_GOLDEN_UPDATE=1 writes the files
// anew (read each one against the setup script's description before
// keeping it).
TEST(InstallRecord, GoCmdMatchesGoldenFiles) {
  const struct {
    const char *golden;
    const char *parameters;  // null: no parameter file
    int processors;
  } cases[] = {
      {"no_parameter_file", nullptr, 4},
      {"vp6_no", "VP6=no\n", 4},
      {"vp6_export_slash", "VP6=1\nexportDir=/srv/export\nVPInstallDir=/vp DELAY\n", 4},
      {"vp6_export_backslash", "VP6=1\nexportDir=D:\\export\nCached=1\nsuffix=.dcm\n", 4},
      {"suffix_without_period", "exportDir=/srv/export\nsuffix=dcm\n", 4},
      {"suffix_with_period", "exportDir=D:\\export\nsuffix=.dcm\n", 4},
      {"suffix_delay", "exportDir=/srv/export\nsuffix=.dcm DELAY\n", 4},
      {"export_without_suffix", "exportDir=/srv/export\n", 4},
      {"anonymise_deflate", "Cached=1\nAnonExport=1\nProcessing=3\nStrictAnon=yes\nexportDir=/srv/export\n", 1},
      {"deflate", "Cached=1\nProcessing=3\nexportDir=/srv/export\n", 4},
      {"deflate_one_processor", "Cached=1\nProcessing=3\nexportDir=/srv/export\n", 1},
      {"optimise_anonymise_strict", "Cached=yes\nAnonExport=1\nProcessing=1\nStrictPseud=1\nHighPriority=1\n", 2},
      {"keep", "Cached=1\nProcessing=2\nTarget=STAGING\n", 2},
      {"port_105", "Port=105\n", 4},
      {"port_4104", "Port=4104\nAPI=1\nVerbose=1\nTarget=aud\n", 4},
      {"router_port_0", "Router=1\nrouterPort=0\n", 4},
      {"router_port_11112", "Router=1\nrouterIP=192.168.100.200.extra\n", 4},
      {"expert_4dview_lower_case", "ExpertSettingSet=4dview\nexportDir=/srv/export\n", 4},
      {"expert_4dview", "ExpertSettingSet=4DVIEW\nexportDir=/srv/export\n", 4},
      {"api_allow", "API=1\nAPI_Port=5000\nAPI_Allow=192.0.2.7, 198.51.100.0/24\n", 4},
      {"api_allow_empty", "API=1\nAPI_Allow=\n", 4},
  };
  // With INSTALL_GOLDEN_UPDATE set, each golden file is written before it is compared, so the
  // comparison always passes; the written files then need reading by hand.
  const bool update = getenv("INSTALL_GOLDEN_UPDATE") != nullptr;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.golden);
    const InstallChoices choices = choicesOf(c.parameters, c.processors);
    // The command text comes from the step list, with the choices passed again. Comparing the full
    // rendered text catches changes in step order as well as in wording.
    const std::string cmd = renderCmd(installSteps(choices), choices);
    const std::string path = kGoldenDir + c.golden + ".cmd";
    if (update) putFile(path, cmd);
    EXPECT_EQ(cmd, getFile(path));
  }
}

// Every line feed in go.cmd must follow a carriage return. The last 11 characters must be the
// closing "exit /b 0" line with its CR LF.
TEST(InstallRecord, EveryLineEndsInCrLf) {
  const InstallChoices choices = choicesOf("VP6=1\nCached=1\nProcessing=1\nPort=4104\nRouter=1\n");
  const std::string cmd = renderCmd(installSteps(choices), choices);
  for (size_t i = 0; i < cmd.size(); ++i)
    if (cmd[i] == '\n') {
      ASSERT_TRUE(i > 0 && cmd[i - 1] == '\r') << "a bare line feed at " << i;
    }
  // "exit /b 0\r\n" is exactly 11 characters: nine visible ones plus CR and LF.
  EXPECT_EQ(cmd.substr(cmd.size() - 11), "exit /b 0\r\n");
}

// Each refusal can come from either stage. The derive step runs only when parsing found nothing,
// and the test needs just a piece of the message to appear. The NUL case builds its string with an
// explicit length of 24, since a plain literal would end at the NUL byte.
TEST(InstallParameters, RefusedValues) {
  const struct {
    std::string parameters;
    std::string problem;  // a piece of the message
  } cases[] = {
      {"Port=\n", "Port \"\" is no TCP port"},
      {"Port=0\n", "Port \"0\" is no TCP port"},
      {"Port=65536\n", "Port \"65536\""},
      {"Port=10 4\n", "Port \"10 4\""},
      {"Port=-1\n", "Port \"-1\""},
      {"Router=1\nrouterPort=70000\n", "routerPort \"70000\""},
      {"API=1\nAPI_Port=0\n", "API_Port \"0\""},
      {"API=1\nAPI_Allow=192.0.2.7 emr.clinic.example\n", "API_Allow \"emr.clinic.example\" is no IPv4 address or network"},
      {"API=1\nAPI_Allow=192.0.2.0/33\n", "API_Allow \"192.0.2.0/33\""},
      {"API=1\nAPI_Allow=192.0.2.300\n", "API_Allow \"192.0.2.300\""},
      {"API=1\nAPI_Allow=192.0.2.7;touch PWNED\n", "API_Allow \"192.0.2.7;touch\""},
      {"exportDir=/a\rb\n", "exportDir holds a control character"},
      {"exportDir=/srv\nsuffix=a\tb\n", "suffix holds a control character"},
      {"exportDir=/" + std::string(255, 'e') + "\n", "exportDir is longer than 255"},
      {"exportDir=/srv\nsuffix=" + std::string(128, 's') + "\n", "suffix is longer than 127"},
      {"VP6=1\nVPInstallDir=\n", "VPInstallDir is empty"},
      {"VP6=1\nVPInstallDir=DELAY\n", "VPInstallDir is empty before DELAY"},
      {std::string("Port=104\nexportDir=/a\0b\n", 24), "InstallParms.txt cannot be read: it holds a NUL byte"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.parameters);
    InstallParams params;
    std::string problem = parseInstallParams(c.parameters, &params);
    InstallChoices choices;
    // Derivation runs only after a clean parse, so a parse refusal is never overwritten by a later
    // message.
    if (problem.empty()) problem = deriveChoices(params, 4, kNow, &choices);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

TEST(InstallParameters, KeysSetDefaultsAndCuts) {
  // An empty value is no value; keys are exact; values lose trailing blanks
  // and a CR LF file reads as well.
  InstallChoices c = choicesOf("VP6=\r\ncached=1\r\nCached= \r\nRouter=1\r\nrouterPort=\r\nTarget=Aud \r\n");
  // VP6= with nothing after it counts as no value. "Cached= " is cut to empty, and lower-case
  // "cached" is a different key, so cached stays false.
  EXPECT_FALSE(c.vp6);
  EXPECT_FALSE(c.cached);
  EXPECT_TRUE(c.route);
  // An empty routerPort leaves routePort at 0, while Router=1 still turns routing on and the host
  // defaults to the loopback address.
  EXPECT_EQ(c.routePort, 0);
  EXPECT_EQ(c.routeHost, "127.0.0.1");
  // "Target=Aud " loses its trailing blank and picks both the regional receiver and a domain with
  // a prefix. The next check shows the domain without a parameter file has no such prefix.
  EXPECT_EQ(c.regionReceiver, "au-receiver.zorvik.example");
  EXPECT_EQ(c.domain, "cloud.zorvik.example");
  EXPECT_EQ(choicesOf(nullptr).domain, "zorvik.example");
  // The stamp is kNow's UTC date and hour, 2024-03-05 at 14, written as "20240305:14".
  EXPECT_EQ(c.versionStamp, "20240305:14");

  // DELAY, found without case, goes with what follows it and the blanks
  // before it, from the suffix and from the ViewPoint directory.
  c = choicesOf("exportDir=/x\nsuffix=dcm  delay later\nVP6=1\nVPInstallDir=/vp/dir DELAY\n");
  // "dcm  delay later" gives ".dcm": DELAY is matched in any case and is cut with the blanks
  // before it and all after it. The period is then added because the suffix lacked one.
  EXPECT_TRUE(c.suffixDelay);
  EXPECT_EQ(c.exportSuffix, ".dcm");
  EXPECT_TRUE(c.vpDelay);
  EXPECT_EQ(c.vpInstallDir, "/vp/dir");
  // The add-on directory is the install directory plus VPCommon/Addons. When VPInstallDir is
  // absent, the default directory is used.
  EXPECT_EQ(addonDirectory(c), "/vp/dir/VPCommon/Addons");
  EXPECT_EQ(addonDirectory(choicesOf("VP6=1\n")), "/opt/VPProducts/Viewpoint/VPCommon/Addons");
  // A suffix without exportDir is not read.
  EXPECT_FALSE(choicesOf("suffix=DELAY\n").suffixDelay);
}

TEST(InstallParameters, RequiredProgramsFollowTheMode) {
  // This helper is a linear search, enough for the short file lists.
  auto has = [](const std::vector<std::string> &files, const std::string &name) {
    return std::find(files.begin(), files.end(), name) != files.end();
  };
  // With no parameters, the exact list and its order are fixed.
  const auto plain = requiredPackageFiles(choicesOf(nullptr));
  // dcmdump checks fetched dictionaries and reads the export watcher's files on every site.
  EXPECT_EQ(plain, (std::vector<std::string>{"edgehub", "storescp", "download", "dcmdump", "dicom.dic"}));
  // Caching, processing, routing and VP6 together pull in the processing programs checked below.
  const auto processing = requiredPackageFiles(choicesOf("Cached=1\nProcessing=1\nRouter=1\nVP6=1\n"));
  for (const char *name : {"pixscrub", "transcodr", "dcmdump", "dump2dcm", "dcmodify", "dcmsend", "calvix.js"})
    EXPECT_TRUE(has(processing, name)) << name;
  // The system's own packages bring these.
  for (const char *name : {"ffmpeg", "dcmj2pnm", "dcm2pdf"}) EXPECT_FALSE(has(processing, name)) << name;
  // One processor and no anonymisation: no mode, no processing programs.
  EXPECT_FALSE(has(requiredPackageFiles(choicesOf("Cached=1\nProcessing=1\n", 1)), "pixscrub"));
}

// ---------------------------------------------------------------- units

TEST(InstallUnits, ExecWordsKeepEveryCharacter) {
  const struct {
    std::string word, rendered;
  } cases[] = {
      {"/opt/zorvik/edgehub", "/opt/zorvik/edgehub"},
      {"-V", "-V"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"$HOME", "\"$$HOME\""},
      {"%h", "\"%%h\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\x", "\"C:\\\\x\""},
      {";", "\";\""},
      {"x'y", "\"x'y\""},
  };
  // unitExecWord quotes a word when it is empty or holds a blank or a special character. Inside
  // quotes it escapes backslashes and double quotes. It doubles $ and %, so systemd neither
  // expands variables nor specifiers; "$HOME", for example, becomes "$$HOME" in quotes.
  for (const auto &c : cases) EXPECT_EQ(platform::unitExecWord(c.word), c.rendered) << c.word;
}

TEST(InstallUnits, UnitTextAndRefusals) {
  platform::ServiceUnit unit;
  unit.name = "Zorvik_edgehub";
  // The % in the description must come out doubled, because systemd treats % as a specifier in
  // Description as well.
  unit.description = "Zorvik communication service (50% of it)";
  unit.command = {"/opt/zorvik/edgehub", "-d", "/opt/zorvik/local", "-V", "/srv/a b"};
  unit.notifies = true;
  unit.restartDelayMs = 20;
  // The unit wants and follows network-online and turns off the start limit. It restarts on
  // failure after restartDelayMs, and only the word with a blank is quoted in ExecStart.
  EXPECT_EQ(platform::unitText(unit),
            "[Unit]\n"
            "Description=Zorvik communication service (50%% of it)\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/zorvik/edgehub -d /opt/zorvik/local -V \"/srv/a b\"\n"
            "UMask=0077\n"
            "Restart=on-failure\n"
            "RestartSec=20ms\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  platform::ServiceUnit bad = unit;
  // A newline inside a word would start a new unit line, so unitText returns empty instead of any
  // text.
  bad.command.back() = "/srv/a\nExecStartPre=/bin/touch /PWNED";
  EXPECT_EQ(platform::unitText(bad), "");
  bad = unit;
  // A program given without an absolute path is also refused with empty text.
  bad.command[0] = "edgehub";
  EXPECT_EQ(platform::unitText(bad), "");
}

// systemd's own reader takes the units as written, with the hardest values.
TEST(InstallUnits, SystemdAnalyzeVerifiesTheUnits) {
  // The test is skipped, not failed, on machines without systemd-analyze.
  if (sh("command -v systemd-analyze >/dev/null") != 0) GTEST_SKIP() << "systemd-analyze is missing (scripts/setup)";
  TempDir tmp;
  const InstallLayout layout = InstallLayout::under(tmp.path());
  fs::create_directories(layout.processDir);
  fs::create_directories(layout.unitDir);
  // The real programs are copied into processDir because systemd-analyze verify checks that each
  // ExecStart program exists.
  for (const char *program : {"edgehub", "storescp"})
    fs::copy_file(std::string(EDGE_PROCESS_DIR) + "/" + program, layout.processDir + "/" + program);
  const InstallChoices choices =
      choicesOf("Cached=1\nexportDir=/srv/ex port $HOME %h \"q\\ ;\nPort=4104\nRouter=1\nAPI=1\n");
  for (const auto &service : {std::string(kEdgehubService), std::string(kReceiverService)}) {
    platform::ServiceUnit unit;
    unit.name = service;
    unit.command = service == kEdgehubService ? edgehubCommand(choices, layout) : receiverCommand(choices, layout);
    // Putting the exec line into the description also puts its doubled $ and % through the
    // description's own escaping.
    unit.description = "Zorvik (" + platform::unitExecLine(unit.command) + ")";
    const std::string path = layout.unitDir + "/" + platform::unitFileName(service);
    putFile(path, platform::unitText(unit));
    EXPECT_EQ(sh("systemd-analyze verify '" + path + "' >'" + tmp / "verify.out" + "' 2>&1"), 0)
        << getFile(tmp / "verify.out");
    // A zero exit is not enough: verify must print nothing at all, not even warnings.
    EXPECT_EQ(getFile(tmp / "verify.out"), "");
  }
}

// ---------------------------------------------------------------- notify

TEST(InstallNotify, SendsToTheNotifySocketOnlyWhenSet) {
  TempDir tmp;
  const std::string path = tmp / "notify";
  // A datagram socket bound at a path in the temporary directory plays the service manager's
  // notify socket.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  unsetenv("NOTIFY_SOCKET");
  // With NOTIFY_SOCKET unset the call returns 0 and sends nothing. When it sends, it returns 1,
  // and on failure it returns -1.
  EXPECT_EQ(platform::notifyServiceManager("READY=1"), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_EQ(platform::notifyServiceManager("READY=1\nSTATUS=up"), 1);
  char buffer[64] = {};
  // MSG_DONTWAIT keeps the test from hanging if nothing was sent. Seventeen bytes is "READY=1", a
  // line feed and "STATUS=up", with no terminating NUL sent.
  EXPECT_EQ(recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT), 17);
  EXPECT_STREQ(buffer, "READY=1\nSTATUS=up");
  setenv("NOTIFY_SOCKET", (tmp / "nobody-listens").c_str(), 1);
  // A path where no socket listens fails, and so does a relative path.
  EXPECT_EQ(platform::notifyServiceManager("READY=1"), -1);
  setenv("NOTIFY_SOCKET", "relative", 1);
  EXPECT_EQ(platform::notifyServiceManager("READY=1"), -1);
  // The variable is cleared so later tests in the same process do not send notifications.
  unsetenv("NOTIFY_SOCKET");
  close(fd);
}

// ---------------------------------------------------------------- go.sh

// An installation folder with stand-in programs, and install run below a
// root prefix with the recording systemctl.
class InstallFolder : public ::testing::Test {
 protected:
  // Each listed program is a two-line shell script echoing its own name. Later tests can then
  // tell, by content, which copy was installed.
  void SetUp() override {
    folder = tmp / "folder";
    fs::create_directories(folder);
    for (const char *program : {"edgehub", "storescp", "download", "dcmdump"})
      putFile(folder + "/" + program, std::string("#!/bin/sh\necho ") + program + "\n");
    putFile(folder + "/dicom.dic", "dictionary\n");
    // Every installed path lies under tmp/root, so nothing is written to the machine's own
    // directories.
    layout = InstallLayout::under(tmp / "root");
    fs::create_directories(layout.unitDir);
  }

  int install(const std::string &parameters) {
    // An empty text writes no file. Any InstallParms.txt from an earlier call in the same test
    // therefore stays in place.
    if (!parameters.empty()) putFile(folder + "/InstallParms.txt", parameters);
    const std::string here = fs::current_path();
    // runInstall works on the current directory, which is where InstallParms.txt is read and
    // go.cmd written. The previous directory is restored after the run.
    fs::current_path(folder);
    // This machine's firewall is no test's: an nft that finds no chain.
    const std::string bin = tmp / "bin";
    fs::create_directories(bin);
    putFile(bin + "/nft", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin + "/nft", fs::perms::owner_all);
    // tests/install comes first on PATH so its recording systemctl is found before the system's.
    // The nft that always exits 1 follows it.
    setenv("PATH", (std::string(EDGE_SOURCE_DIR) + "/tests/install:" + bin + ":" + getenv("PATH")).c_str(), 1);
    // The recording systemctl appends its arguments to SYSTEMCTL_LOG, one call per line with tabs
    // between words, and finds units in SYSTEMCTL_UNITS.
    setenv("SYSTEMCTL_LOG", (tmp / "systemctl.log").c_str(), 1);
    setenv("SYSTEMCTL_UNITS", layout.unitDir.c_str(), 1);
    RunSettings settings;
    settings.root = tmp / "root";
    settings.processorCount = 4;
    settings.now = kNow;
    // A zero wait keeps the run from pausing for a client name.
    settings.clientNameWaitSeconds = 0;
    const int status = runInstall(settings);
    fs::current_path(here);
    return status;
  }

  std::string data(const std::string &name) { return getFile(layout.dataDir + "/" + name); }

  TempDir tmp;
  std::string folder;
  InstallLayout layout;
};

// A value is one word wherever it goes: nothing of it runs.
TEST_F(InstallFolder, ValuesRunNothing) {
  // The path holds command substitution, backticks, a semicolon, quotes and %h, and each would run
  // or expand if a value were not kept as one word.
  const std::string exportDir = tmp / "ex $(touch PWNED1) `touch PWNED2`; touch PWNED3 'q\" %h";
  ASSERT_EQ(install("exportDir=" + exportDir + "\nsuffix=x & touch PWNED\nQR=1\nrouterIP=h;touch PWNED4\nrouterPort=0\n"
                    "Cached=1\nTarget=staging\n"),
            0);
  // Marker files are looked for in the folder, in the temporary directory and at /, since a stray
  // command could run in any of these.
  for (const std::string &dir : {folder, tmp.path(), std::string("/")})
    for (const char *pwned : {"PWNED", "PWNED1", "PWNED2", "PWNED3", "PWNED4"})
      EXPECT_FALSE(fs::exists(dir + "/" + pwned)) << dir << "/" << pwned;
  // The suffix gains its period and is written verbatim, ampersand included.
  EXPECT_EQ(data("exportSuffix.txt"), ".x & touch PWNED\n");
  EXPECT_EQ(data("domain.txt"), "staging.zorvik.example\n");
  EXPECT_EQ(data("install.good"), "yes");
  const std::string unit = getFile(layout.unitDir + "/Zorvik_storescp.service");
  // In the unit file the same path is quoted, with $ and % doubled and the double quote escaped.
  EXPECT_NE(unit.find("--export-dir-only \"" + tmp.path() + "/ex $$(touch PWNED1) `touch PWNED2`; touch PWNED3 'q\\\" %%h\""),
            std::string::npos)
      << unit;
  // The systemctl order is reload and enable for each service, then start both, then status of
  // both. The firewall unit comes last.
  EXPECT_EQ(getFile(tmp / "systemctl.log"),
            "daemon-reload\nenable\tZorvik_edgehub.service\ndaemon-reload\nenable\tZorvik_storescp.service\n"
            "start\tZorvik_edgehub.service\nstart\tZorvik_storescp.service\n"
            "status\t--no-pager\tZorvik_edgehub.service\nstatus\t--no-pager\tZorvik_storescp.service\n"
            "daemon-reload\nenable\tZorvik_firewall.service\nstart\tZorvik_firewall.service\n");
  // go.cmd, the record, is the home platform's text with the value as given.
  EXPECT_NE(getFile(folder + "/go.cmd").find("echo .x & touch PWNED > C:\\zorvik\\local\\exportSuffix.txt\r\n"),
            std::string::npos);
}

// A second install stops and removes the first one's services, keeps its
// programs as ".SV" and gives the flags of its own mode.
TEST_F(InstallFolder, SecondInstallReplacesTheFirst) {
  // The first install leaves high_priority.txt. The receiver.txt and hosts.txt files below are
  // placed by hand so the second install can be seen removing them.
  ASSERT_EQ(install("HighPriority=1\n"), 0);
  EXPECT_EQ(data("high_priority.txt"), "yes\n");
  putFile(folder + "/edgehub", "#!/bin/sh\necho edgehub v2\n");
  putFile(layout.dataDir + "/receiver.txt", "10.0.0.1");
  putFile(layout.dataDir + "/hosts.txt", "10.0.0.1");
  // The log is emptied so the second install's calls can be read from its start.
  putFile(tmp / "systemctl.log", "");
  ASSERT_EQ(install("Verbose=1\n"), 0);
  EXPECT_FALSE(fs::exists(layout.dataDir + "/high_priority.txt"));
  EXPECT_FALSE(fs::exists(layout.dataDir + "/receiver.txt"));
  EXPECT_FALSE(fs::exists(layout.dataDir + "/hosts.txt"));
  EXPECT_EQ(getFile(layout.processDir + "/edgehub"), "#!/bin/sh\necho edgehub v2\n");
  // The first install's edgehub is kept as edgehub.SV, and storescp is also installed as
  // storescp1.
  EXPECT_EQ(getFile(layout.processDir + "/edgehub.SV"), "#!/bin/sh\necho edgehub\n");
  EXPECT_EQ(getFile(layout.processDir + "/storescp1"), getFile(folder + "/storescp"));
  EXPECT_EQ(data("dicom.dic"), "dictionary\n");
  // Before anything else, the second install stops both services and then disables both.
  const std::string stopped =
      "stop\tZorvik_edgehub.service\nstop\tZorvik_storescp.service\ndisable\tZorvik_edgehub.service\n"
      "disable\tZorvik_storescp.service\n";
  EXPECT_EQ(getFile(tmp / "systemctl.log").substr(0, stopped.size()), stopped);
  // Verbose=1 gives edgehub the flags -q -U -v, and the first install's HighPriority is not
  // carried over.
  EXPECT_NE(getFile(layout.unitDir + "/Zorvik_edgehub.service")
                .find("ExecStart=" + layout.processDir + "/edgehub -d " + layout.dataDir + " -q -U -v\n"),
            std::string::npos);
}

// The API port's other machines come from API_Allow: written into
// APIallow.txt (root's alone, as the port reads it), kept when a later
// install does not name them, removed when it names none; without API the
// parameter is not read.
TEST_F(InstallFolder, ApiClientsGoIntoTheAllowList) {
  // The steps share one root and run in order, so each one starts from the file the step before it
  // left.
  const std::string path = layout.dataDir + "/APIallow.txt";
  const struct {
    const char *parameters;
    const char *file;  // null: no APIallow.txt
  } steps[] = {
      {"API=1\nAPI_Allow=192.0.2.7, 198.51.100.0/24\n", "192.0.2.7 198.51.100.0/24\n"},
      {"API=1\n", "192.0.2.7 198.51.100.0/24\n"},
      {"API=1\nAPI_Allow=\n", nullptr},
      {"API_Allow=192.0.2.7\n", nullptr},
      {"API=1\nAPI_Allow=203.0.113.0/28\n", "203.0.113.0/28\n"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.parameters);
    ASSERT_EQ(install(step.parameters), 0) << data("install.OUT");
    // A step with a null file expects APIallow.txt to be absent after it.
    EXPECT_EQ(fs::exists(path), step.file != nullptr);
    if (!step.file) continue;
    EXPECT_EQ(getFile(path), step.file);
    // Only the owner may read and write the file, so its mode is exactly 0600.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string first = "192.0.2.7 198.51.100.0/24\n";
  EXPECT_TRUE(peerAllowed(0xC0000207, first));   // 192.0.2.7
  EXPECT_TRUE(peerAllowed(0xC6336409, first));   // 198.51.100.9
  EXPECT_FALSE(peerAllowed(0xC0000208, first));  // 192.0.2.8
}

// The kernel's link protections (below the test's root, never the
// machine's): where one is off, both are turned on at once and in a file of
// sysctl.d for every boot; where both are on, or the kernel has neither,
// nothing is written.
TEST_F(InstallFolder, KernelLinkProtectionsAreTurnedOn) {
  // Both the kernel settings and sysctl.d are read under the test's root.
  const std::string kernel = tmp / "root/proc/sys/fs";
  const std::string conf = tmp / "root/etc/sysctl.d/99-zorvik-links.conf";
  const struct {
    const char *hard;  // null: the kernel has no such setting
    const char *sym;
    bool turnedOn;
  } cases[] = {
      {"1\n", "1\n", false}, {"0\n", "1\n", true}, {"1\n", "0\n", true},
      {"1\n", "", true},      {nullptr, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.hard ? c.hard : "none") + "/" + (c.sym ? c.sym : "none"));
    // Both trees are removed before each case so no file from an earlier case decides this one.
    fs::remove_all(tmp / "root/proc");
    fs::remove_all(tmp / "root/etc/sysctl.d");
    if (c.hard) {
      fs::create_directories(kernel);
      putFile(kernel + "/protected_hardlinks", c.hard);
      // An empty protected_symlinks file counts as off, as its case expects a change.
      putFile(kernel + "/protected_symlinks", c.sym);
    }
    ASSERT_EQ(install("Port=4104\n"), 0) << data("install.OUT");
    EXPECT_EQ(fs::exists(conf), c.turnedOn);
    if (c.turnedOn) {
      const std::string text = getFile(conf);
      EXPECT_NE(text.find("\nfs.protected_hardlinks = 1\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\nfs.protected_symlinks = 1\n"), std::string::npos) << text;
      EXPECT_EQ(getFile(kernel + "/protected_hardlinks"), "1\n");
      EXPECT_EQ(getFile(kernel + "/protected_symlinks"), "1\n");
      EXPECT_NE(data("install.OUT").find("link protections were off"), std::string::npos);
    } else if (c.hard) {
      // Where nothing is turned on, the kernel files stay as they were.
      EXPECT_EQ(getFile(kernel + "/protected_hardlinks"), c.hard);
      EXPECT_EQ(getFile(kernel + "/protected_symlinks"), c.sym);
    }
  }
}

// The units as systemd reads them: "section.key" -> value.
std::map<std::string, std::string> unitSettings(const std::string &text) {
  // A line in brackets starts a section. Any other line with '=' is split at its first '=', so a
  // value keeps any later '='. A repeated key keeps its last value, and other lines are skipped.
  std::map<std::string, std::string> settings;
  std::istringstream in(text);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.front() == '[' && line.back() == ']')
      section = line.substr(1, line.size() - 2);
    else if (line.find('=') != std::string::npos)
      settings[section + "." + line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  return settings;
}

// Both services are restarted 20 ms after every failure, however often
// they fail: systemd's start limit (five starts in ten seconds) is off.
TEST_F(InstallFolder, ServicesRestartAfterEveryFailure) {
  // Port=4104 is enough to install both services.
  ASSERT_EQ(install("Port=4104\n"), 0);
  for (const char *service : {kEdgehubService, kReceiverService}) {
    SCOPED_TRACE(service);
    auto settings = unitSettings(getFile(layout.unitDir + "/" + platform::unitFileName(service)));
    EXPECT_EQ(settings["Service.Restart"], "on-failure");
    EXPECT_EQ(settings["Service.RestartSec"], "20ms");
    // An interval of 0 turns off systemd's start limit, so restarts are never refused.
    EXPECT_EQ(settings["Unit.StartLimitIntervalSec"], "0");
  }
}

// The receiver's unit gives it its cap on associations served at once and
// bounds its tasks and memory to fit that cap: each association's process
// and its delivery (three tasks each, for a delivery left by a cut
// association) and each one's address space, with room for the listener;
// the service's unit has no such bounds.
TEST_F(InstallFolder, ReceiverUnitBoundsTasksAndMemoryByItsCap) {
  // The receiver is given a cap of 32 associations on its command line.
  ASSERT_EQ(install("Port=4104\n"), 0);
  auto receiver = unitSettings(getFile(layout.unitDir + "/" + platform::unitFileName(kReceiverService)));
  EXPECT_EQ(receiver["Service.ExecStart"], layout.processDir + "/storescp -od " + layout.dataDir + " --data-dir " +
                                               layout.dataDir + " --max-associations 32 -qq 4104");
  // 32 associations at three tasks each make 96, and the 8 tasks above that leave room for the
  // listener.
  EXPECT_EQ(receiver["Service.TasksMax"], "104");
  EXPECT_EQ(receiver["Service.MemoryMax"], "4352M");
  auto service = unitSettings(getFile(layout.unitDir + "/" + platform::unitFileName(kEdgehubService)));
  // The edgehub unit has neither bound: both counts are zero.
  EXPECT_EQ(service.count("Service.TasksMax") + service.count("Service.MemoryMax"), 0u);
}

// A failing step fails the install: no install.good, exit 1, the output in
// install.OUT.
TEST_F(InstallFolder, FailedScriptLeavesNoInstallGood) {
  // A plain file where the unit directory belongs makes writing the first unit fail.
  fs::remove_all(layout.unitDir);
  putFile(layout.unitDir, "a file where the units' directory belongs");
  testing::internal::CaptureStderr();
  // The empty text writes no parameter file here, so only the blocked unit directory causes the
  // failure.
  EXPECT_EQ(install(""), 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("go.sh failed (exit status"), std::string::npos) << said;
  EXPECT_NE(said.find(layout.dataDir + "/install.OUT"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(layout.dataDir + "/install.good"));
  // install.OUT names the unit whose write failed.
  EXPECT_NE(data("install.OUT").find("Zorvik_edgehub.service"), std::string::npos) << data("install.OUT");
}

// The client package: folder and script root's alone, the authentication
// commands in the script without the installer's own run, never in the log.
TEST_F(InstallFolder, ClientPackage) {
  // Each add-on file holds its own name, so a copy found under another name shows which add-on it
  // came from.
  for (const auto &addon : addonFiles()) putFile(folder + "/" + addon.first, addon.first);
  // auth.sh holds a secret line and a line that runs ./install, which the package script must
  // drop.
  putFile(folder + "/auth.sh", "echo SECRET-TOKEN > /opt/zorvik/local/auth.txt\n./install\n");
  const std::string vp = tmp / "vp";
  fs::create_directories(layout.dataDir);
  putFile(layout.dataDir + "/hostName.txt", "0123456789abcdef0123456789abcdef\n");
  ASSERT_EQ(install("VP6=1\nVPInstallDir=" + vp + "\nexportDir=" + tmp / "export" + "\n"), 0);
  const std::string package = vp + "/VPCommon/Addons/ClientVP6";
  EXPECT_EQ(fs::status(package).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(package + "/VP6.sh").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string script = getFile(package + "/VP6.sh");
  // The script runs itself again under sudo, then holds auth.sh's remaining lines, a blank line, a
  // cd to its own directory and the installer's script.
  EXPECT_NE(script.find("exec sudo -- /bin/sh \"$0\" \"$@\""), std::string::npos);
  EXPECT_NE(script.find("echo SECRET-TOKEN > /opt/zorvik/local/auth.txt\n\ncd \"$(dirname \"$0\")\"\n#!/bin/sh\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("./install"), std::string::npos);
  EXPECT_EQ(getFile(package + "/CLIENTVP6.txt"), "0123456789abcdef0123456789abcdef");
  // The package's InstallParms.txt is the folder's copy without its final line feed.
  EXPECT_EQ(getFile(package + "/InstallParms.txt"), getFile(folder + "/InstallParms.txt").substr(0, 
            getFile(folder + "/InstallParms.txt").size() - 1));
  for (const char *file : {"edgehub", "storescp", "download", "dcmdump", "dicom.dic", "jq.js"})
    EXPECT_TRUE(fs::exists(package + "/" + file)) << file;
  EXPECT_EQ(data("install.OUT").find("SECRET"), std::string::npos);
  EXPECT_EQ(data("CLIENTVP6.HEAD.txt"), "ME");
  EXPECT_TRUE(fs::is_directory(tmp / "export/VP6"));
  // The logo's content "cv-l.png" shows it is the cv-l.png add-on, written under another name.
  EXPECT_EQ(getFile(vp + "/VPCommon/Addons/DataExchangeInterface/calvix_logo_white.png"), "cv-l.png");
}

TEST(InstallClient, ScriptDropsOnlyTheInstallersRun) {
  // A line is dropped only when its command is an install program: a bare "install" or a path
  // ending in /install, with or without arguments. "reinstall" and "echo install" stay, and the
  // second argument ends the script.
  const std::string script = clientScript("a=1\n  install\n/media/usb/install --x\nreinstall\necho install\n", "GO\n");
  EXPECT_NE(script.find("a=1\nreinstall\necho install\n\ncd"), std::string::npos) << script;
  EXPECT_EQ(script.substr(script.size() - 3), "GO\n");
}

}  // namespace
