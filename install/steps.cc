#include "install/steps.h"

#include "core/base/datadir.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sysinfo.h"

namespace install {

using platform::joinPath;

namespace {

// A program of the package: its name, whether the record (go.cmd) knows it,
// and when the chosen mode needs it.
enum Need { kAlways, kWithRouter, kWithProcessing, kNever };
struct Program {
  const char *name;
  bool recorded;
  Need need;
};

// In the record's order. dcmodify (the transcoder's, with -eg) is a program
// of this platform's package only; ffmpeg, dcmj2pnm and dcm2pdf come with
// the system's own packages here and are copied only when the package
// holds them. Every site runs dcmdump: the self-update checks a fetched
// dictionary with it, and the export watcher's study probes read with it.
const Program kPrograms[] = {
    {"edgehub", true, kAlways},         {"storescp", true, kAlways},        {"storescp1", true, kNever},
    {"download", true, kAlways},        {"dcmsend", true, kWithRouter},     {"dcmdump", true, kAlways},
    {"ffmpeg", true, kNever},           {"dcmj2pnm", true, kNever},         {"dump2dcm", true, kWithProcessing},
    {"pixscrub", true, kWithProcessing}, {"frameout", true, kWithProcessing}, {"gdcmconv", true, kWithProcessing},
    {"dcm2pdf", true, kNever},          {"transcodr", true, kWithProcessing}, {"tagpeek", true, kWithProcessing},
    {"img2dcm", true, kWithProcessing}, {"dcmodify", false, kWithProcessing},
};

bool needed(Need need, const InstallChoices &c) {
  switch (need) {
    case kAlways: return true;
    case kWithRouter: return c.router;
    case kWithProcessing: return c.mode != Mode::kNone;
    case kNever: return false;
  }
  return false;
}

// The programs copied first, each in a form of its own.
bool copiedFirst(const std::string &program) {
  return program == "edgehub" || program == "storescp" || program == "storescp1" || program == "download";
}

bool recorded(const std::string &program) {
  for (const Program &p : kPrograms)
    if (program == p.name) return p.recorded;
  return true;
}

}  // namespace


const std::vector<std::pair<std::string, std::string>> &addonFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"calvix.js", "calvix.js"},   {"ix.htm", "index.html"},         {"ss.css", "styles.min.css"},
      {"bg-r.png", "bg-r.png"},     {"cv-l.png", "calvix_logo_white.png"}, {"jq.js", "jquery-2.1.4.min.js"},
      {"tconfig.jsn", "template-config.json"}};
  return files;
}

std::vector<std::string> requiredPackageFiles(const InstallChoices &c) {
  std::vector<std::string> files;
  for (const Program &p : kPrograms)
    if (needed(p.need, c)) files.push_back(p.name);
  files.push_back(datadir::kDictionary);
  if (c.vp6)
    for (const auto &addon : addonFiles()) files.push_back(addon.first);
  return files;
}

std::vector<Step> installSteps(const InstallChoices &c) {
  std::vector<Step> s;
  auto add = [&s](StepKind kind, const std::string &name = "", const std::string &value = "") {
    Step step;
    step.kind = kind;
    step.name = name;
    step.value = value;
    s.push_back(step);
    return &s.back();
  };
  auto setOrDelete = [&](bool set, const char *flag) { add(set ? StepKind::kSetFlag : StepKind::kDeleteData, flag); };

  add(StepKind::kBegin);
  add(StepKind::kMakeInstallDir)->place = 0;
  add(StepKind::kMakeInstallDir)->place = 1;
  add(StepKind::kDeleteData, datadir::kInstallGood);
  add(StepKind::kDeleteData, datadir::kAuth)->wide = true;
  // Without an export directory there is nothing to make (the directory
  // would be the root's).
  if (c.vp6 && c.exportDirSet) add(StepKind::kMakeDir)->place = kExportPlace;

  if (c.exportDirSet && c.suffixSet) {
    setOrDelete(c.suffixDelay, datadir::kFileOnly);
    add(StepKind::kWriteValue, datadir::kExportSuffix, c.exportSuffix);
  } else if (c.exportDirSet || c.vp6 || c.cached) {
    add(StepKind::kWriteValue, datadir::kExportSuffix, ".*");
  } else {
    add(StepKind::kDeleteData, datadir::kFileOnly);
    add(StepKind::kDeleteData, datadir::kExportSuffix);
  }
  if (c.vp6 && c.exportDirSet) add(StepKind::kMakeDir)->place = kVp6Place;
  if (c.vp6) {
    setOrDelete(c.vpDelay, datadir::kFileOnly);
    add(StepKind::kMakeDir)->place = kAddonPlace;
    add(StepKind::kMakeDir)->place = kExchangePlace;
    for (const auto &addon : addonFiles()) add(StepKind::kCopyAddon, addon.first, addon.second);
  }
  for (const char *stamp : {datadir::kEdgehubVersion, datadir::kStorescpVersion, datadir::kDictionaryVersion})
    add(StepKind::kWriteValue, stamp, c.versionStamp);

  add(StepKind::kStopService, kEdgehubService);
  add(StepKind::kStopService, kReceiverService);
  add(StepKind::kDeleteService, kEdgehubService);
  add(StepKind::kDeleteService, kReceiverService);
  for (const Program &p : kPrograms) add(StepKind::kDropRollback, p.name);
  for (const Program &p : kPrograms) add(StepKind::kKeepRollback, p.name);

  auto copy = [&](const char *source, const char *target, CopyForm form, bool required) {
    Step *step = add(StepKind::kCopyProgram, source, target);
    step->place = form;
    step->required = required;
  };
  copy("download", "download", kCopyToProcessDir, true);
  copy("edgehub", "edgehub", kCopyToProcessDir, true);
  copy("storescp", "storescp", kCopyToProcessDirWide, true);
  copy("storescp", "storescp1", kCopyAs, true);
  copy(datadir::kDictionary, datadir::kDictionary, kCopyDictionary, true);
  for (const Program &p : kPrograms)
    if (!copiedFirst(p.name)) copy(p.name, p.name, kCopyAs, needed(p.need, c));
  add(StepKind::kPlacePrograms);

  using datadir::kKeepUncompressed, datadir::kOptimizePixel, datadir::kOptimizePixel1, datadir::kStrictAnon,
      datadir::kStrictPseud;
  if (c.mode == Mode::kAnonymise) {
    setOrDelete(c.strictPseud, kStrictPseud);
    setOrDelete(c.strictAnon, kStrictAnon);
    setOrDelete(c.processing == Processing::kOptimise, kOptimizePixel);
    setOrDelete(c.processing == Processing::kOptimiseDeflate, kOptimizePixel1);
    add(StepKind::kDeleteData, kKeepUncompressed);
  } else if (c.mode != Mode::kNone) {
    for (const char *flag : {kOptimizePixel, kOptimizePixel1, kStrictAnon, kStrictPseud, kKeepUncompressed})
      add(StepKind::kDeleteData, flag);
  } else {
    for (const char *flag : {kOptimizePixel, kStrictAnon, kStrictPseud, kKeepUncompressed})
      add(StepKind::kDeleteData, flag);
  }
  setOrDelete(c.highPriority, datadir::kHighPriority);
  // The machines that may use the API port; without the parameter an
  // earlier site's list stays.
  if (c.apiAllowSet && c.apiAllow.empty())
    add(StepKind::kDeleteData, datadir::kApiAllow);
  else if (c.apiAllowSet)
    add(StepKind::kWriteValue, datadir::kApiAllow, c.apiAllow);
  if (c.vp6) {
    add(StepKind::kCopyToData, datadir::kClientVp6);
    add(StepKind::kCopyToData, datadir::kInstallParms);
  }

  add(StepKind::kCreateService, kEdgehubService);
  add(StepKind::kWriteValue, datadir::kDomain, c.domain);
  // A fixed receiver of an earlier install goes with the host list it wrote.
  add(StepKind::kDeleteDataWhen, datadir::kHosts)->when = datadir::kReceiver;
  add(StepKind::kDeleteDataWhen, datadir::kReceiver)->when = datadir::kReceiver;
  add(StepKind::kServiceFailure, kEdgehubService);
  add(StepKind::kServiceDescription, kEdgehubService);
  add(StepKind::kCreateService, kReceiverService);
  add(StepKind::kServiceFailure, kReceiverService);
  add(StepKind::kServiceDescription, kReceiverService);
  // After the install's last write there and before the services run.
  add(StepKind::kCloseData);
  // The services rely on the kernel to keep other accounts from linking
  // files they may not read into the directories they take files from.
  add(StepKind::kLinkProtections);

  add(StepKind::kStartService, kEdgehubService);
  add(StepKind::kStartService, kReceiverService);
  add(StepKind::kClearError);
  add(StepKind::kQueryService, kEdgehubService);
  add(StepKind::kQueryService, kReceiverService);
  add(StepKind::kListDir)->place = 0;
  add(StepKind::kListDir)->place = 1;
  if (c.port != 104 && c.port != 105) add(StepKind::kOpenPort)->port = c.port;
  if (c.route && c.routePort > 0) add(StepKind::kOpenPort)->port = c.routePort;
  // Also without a port: the rules of an earlier install go.
  add(StepKind::kFirewall, kFirewallService);
  add(StepKind::kEnd);
  return s;
}

// ---------------------------------------------------------------- go.cmd

namespace {

const char kCmdProcessDir[] = "C:\\zorvik";
const char kCmdDataDir[] = "C:\\zorvik\\local";
const char kCmdDataDirLower[] = "c:\\zorvik\\local";
const char kCmdDefaultVpInstallDir[] = "c:\\VPProducts\\Viewpoint";

std::string cmdExe(const std::string &program) {
  return program == datadir::kDictionary ? program : program + ".exe";
}

std::string cmdAddonDir(const InstallChoices &c) {
  return (c.vpInstallDir.empty() ? std::string(kCmdDefaultVpInstallDir) : c.vpInstallDir) + "\\VPCommon\\Addons";
}

std::string cmdPlace(int place, const InstallChoices &c) {
  switch (place) {
    case kExportPlace: return c.exportDir;
    case kVp6Place: return c.exportDir + (c.exportDir[0] == '/' ? "/VP6" : "\\VP6");
    case kAddonPlace: return cmdAddonDir(c);
    case kExchangePlace: return cmdAddonDir(c) + "\\DataExchangeInterface";
  }
  return "";
}

// The service line's options in the record's form.
struct CmdOptions {
  std::string exportOption, region, route, mode, api, verbose, receiver;
};

CmdOptions cmdOptions(const InstallChoices &c) {
  CmdOptions o;
  if (c.exportDirSet)
    o.exportOption = "-V \\\"" + c.exportDir + "\\\"";
  else if (c.vp6 || c.cached)
    o.exportOption = "-V \\\"\\\"";
  if (c.fourDView) o.exportOption += " -p 1111 -l";
  if (!c.regionReceiver.empty()) o.region = "-R " + c.regionReceiver;
  if (c.route) o.route = "-C " + c.routeHost + ":" + std::to_string(c.routePort);
  if (c.mode != Mode::kNone) o.mode = "-N " + std::to_string(static_cast<int>(c.mode));
  if (c.api) o.api = "-p " + std::to_string(c.apiPort) + " -n 3";
  if (c.verbose) o.verbose = "-v";
  if (c.receiverToQueue())
    o.receiver = std::string("--export-dir-only \"") + kCmdDataDir + "\\Q\" ";
  else if (c.cached)
    o.receiver = "--export-dir-only \"" + c.exportDir + "\" ";
  return o;
}

std::string cmdServiceCommand(const std::string &service, const InstallChoices &c, bool description) {
  const CmdOptions o = cmdOptions(c);
  const std::string head = std::string(kCmdProcessDir) + "\\";
  if (service == kReceiverService)
    return head + "storescp -od " + kCmdDataDir + " --data-dir " + kCmdDataDir + " " + o.receiver + "-qq " +
           std::to_string(c.port) + (description ? " " : "");
  std::string line = head + "edgehub -d " + kCmdDataDir + " " + o.exportOption + " " + o.region + " ";
  if (description)
    return line + o.route + " " + o.mode + " " + o.api + " " + o.verbose + " -q -U ";
  return line + "-q -U " + o.route + " " + o.mode + " " + o.api + " " + o.verbose;
}

std::string cmdLines(const Step &step, const InstallChoices &c) {
  const std::string &n = step.name;
  const std::string data = kCmdDataDirLower;
  switch (step.kind) {
    case StepKind::kBegin: return "@echo off";
    case StepKind::kMakeInstallDir:
      return step.place == 0 ? "if not exist \"c:\\zorvik\" mkdir C:\\zorvik"
                             : "if not exist \"c:\\zorvik\\local\" mkdir C:\\zorvik\\local";
    case StepKind::kDeleteData:
      return "if exist \"" + data + "\\" + n + "\"" + (step.wide ? "  " : " ") + "del /q " + data + "\\" + n;
    case StepKind::kDeleteDataWhen:
      return "if exist \"" + data + "\\" + step.when + "\" del /q " + data + "\\" + n;
    case StepKind::kMakeDir: {
      const std::string dir = cmdPlace(step.place, c);
      return "if not exist \"" + dir + "\" mkdir " + dir;
    }
    case StepKind::kSetFlag: return std::string("echo yes > ") + kCmdDataDir + "\\" + n;
    case StepKind::kWriteValue: return "echo " + step.value + " > " + kCmdDataDir + "\\" + n;
    case StepKind::kStopService: return "sc stop " + n;
    case StepKind::kDeleteService: return "sc delete " + n;
    case StepKind::kDropRollback:
      return "if exist \"c:\\zorvik\\" + cmdExe(n) + ".SV\" del /q c:\\zorvik\\" + cmdExe(n) + ".SV";
    case StepKind::kKeepRollback:
      return "if exist \"c:\\zorvik\\" + cmdExe(n) + "\" rename C:\\zorvik\\" + cmdExe(n) + "  " + cmdExe(n) + ".SV";
    case StepKind::kCopyProgram:
      switch (step.place) {
        case kCopyToProcessDir: return "copy /y /b " + cmdExe(n) + " c:\\zorvik";
        case kCopyToProcessDirWide: return "copy /y /b  " + cmdExe(n) + " c:\\zorvik";
        case kCopyDictionary: return "copy /y /b  " + n + " " + data;
        default: return "copy /y /b  " + cmdExe(n) + " c:\\zorvik\\" + cmdExe(step.value);
      }
    case StepKind::kCopyToData: return "if exist \"" + n + "\" copy /y /b " + n + " " + data;
    case StepKind::kCopyAddon:
      return "copy /y /b " + n + " " + cmdPlace(kExchangePlace, c) + "\\" + step.value;
    case StepKind::kCreateService:
      return "sc create " + n + " binPath= \"" + cmdServiceCommand(n, c, false) +
             "\" start= \"auto\" error= \"severe\" displayname= \"" + n + "\" depend= tcpip";
    case StepKind::kServiceFailure: return "sc failure " + n + " actions= \"restart/20\" reset= \"300\"";
    case StepKind::kServiceDescription:
      return "sc description " + n + " \"" +
             (n == kReceiverService ? "Zorvik DICOM transfer service (" : "Zorvik communication service (") +
             cmdServiceCommand(n, c, true) + ")\"";
    case StepKind::kStartService: return "sc start " + n;
    case StepKind::kClearError: return "cmd /c \"exit /b 0\" ::clear the error code";
    case StepKind::kQueryService: return "sc queryex " + n;
    case StepKind::kListDir: return step.place == 0 ? "dir c:\\zorvik" : "dir c:\\zorvik\\local";
    case StepKind::kOpenPort: {
      const std::string p = std::to_string(step.port);
      return "netsh advfirewall firewall add rule name=\"open port " + p +
             "\" dir=in action=allow protocol=TCP localport=" + p + "\r\nnetsh firewall add portopening TCP " + p +
             " \"deprecated open " + p + "\"";
    }
    case StepKind::kEnd: return "exit /b 0";
    case StepKind::kPlacePrograms:
    case StepKind::kCloseData:
    case StepKind::kLinkProtections:
    case StepKind::kFirewall: break;
  }
  return "";
}

}  // namespace

std::string renderCmd(const std::vector<Step> &steps, const InstallChoices &c) {
  std::string text;
  for (const Step &step : steps) {
    if (!recorded(step.name) && (step.kind == StepKind::kDropRollback || step.kind == StepKind::kKeepRollback ||
                                 step.kind == StepKind::kCopyProgram))
      continue;
    if (step.kind == StepKind::kPlacePrograms || step.kind == StepKind::kCloseData ||
        step.kind == StepKind::kLinkProtections || step.kind == StepKind::kFirewall)
      continue;
    text += cmdLines(step, c) + "\r\n";
  }
  return text;
}

// ---------------------------------------------------------------- go.sh

InstallLayout InstallLayout::under(const std::string &root) {
  InstallLayout l;
  l.processDir = root + platform::kInstalledProcessDir;
  l.dataDir = root + platform::kInstalledDataDir;
  l.unitDir = root + platform::kUnitDirectory;
  l.sysctlDir = root + "/etc/sysctl.d";
  l.kernelSettingsDir = root + platform::kKernelSettingsDir;
  return l;
}

std::string addonDirectory(const InstallChoices &c) {
  return joinPath((c.vpInstallDir.empty() ? kDefaultVpInstallDir : c.vpInstallDir.c_str()), "VPCommon/Addons");
}

std::vector<std::string> edgehubCommand(const InstallChoices &c, const InstallLayout &l) {
  std::vector<std::string> a = {joinPath(l.processDir.c_str(), "edgehub"), "-d", l.dataDir};
  if (c.exportDirSet || c.vp6 || c.cached) a.insert(a.end(), {"-V", c.exportDir});
  if (c.fourDView) a.insert(a.end(), {"-p", "1111", "-l"});
  if (!c.regionReceiver.empty()) a.insert(a.end(), {"-R", c.regionReceiver});
  a.insert(a.end(), {"-q", "-U"});
  if (c.route) a.insert(a.end(), {"-C", c.routeHost + ":" + std::to_string(c.routePort)});
  if (c.mode != Mode::kNone) a.insert(a.end(), {"-N", std::to_string(static_cast<int>(c.mode))});
  if (c.api) a.insert(a.end(), {"-p", std::to_string(c.apiPort), "-n", "3"});
  if (c.verbose) a.push_back("-v");
  return a;
}

std::vector<std::string> receiverCommand(const InstallChoices &c, const InstallLayout &l) {
  std::vector<std::string> a = {joinPath(l.processDir.c_str(), "storescp"), "-od", l.dataDir, "--data-dir",
                                l.dataDir};
  if (c.receiverToQueue())
    a.insert(a.end(), {"--export-dir-only", joinPath(l.dataDir.c_str(), datadir::kQueueDir)});
  else if (c.cached)
    a.insert(a.end(), {"--export-dir-only", c.exportDir});
  a.insert(a.end(), {"--max-associations", std::to_string(datadir::kReceiverAssociations), "-qq",
                     std::to_string(c.port)});
  return a;
}

namespace {

using platform::shellCommand;
using platform::shellQuote;

platform::ServiceUnit serviceUnit(const std::string &service, const InstallChoices &c, const InstallLayout &l) {
  platform::ServiceUnit u;
  u.name = service;
  u.restartDelayMs = kRestartDelayMs;
  if (service == kReceiverService) {
    u.command = receiverCommand(c, l);
    // Each association the receiver serves has a process of its own, within
    // its address space, and a delivery step beside it; one cut at its limit
    // may leave its delivery running alone. So three tasks for each and some
    // for the listener; the address space of each association, and twice
    // that for the listener and the deliveries (a few MiB each).
    u.tasksMax = 3 * datadir::kReceiverAssociations + 8;
    u.memoryMax = (datadir::kReceiverAssociations + 2ull) * datadir::kReceiverAssociationMemory;
    u.description = "Zorvik DICOM transfer service (" + platform::unitExecLine(u.command) + ")";
  } else {
    u.command = edgehubCommand(c, l);
    u.notifies = true;
    u.description = "Zorvik communication service (" + platform::unitExecLine(u.command) + ")";
  }
  return u;
}

std::string shPlace(int place, const InstallChoices &c) {
  switch (place) {
    case kExportPlace: return c.exportDir;
    case kVp6Place: return joinPath(c.exportDir.c_str(), "VP6");
    case kAddonPlace: return addonDirectory(c);
    case kExchangePlace: return joinPath(addonDirectory(c).c_str(), "DataExchangeInterface");
  }
  return "";
}

// Where a program copy waits until every copy is made.
std::string stagedPath(const Step &copy, const InstallLayout &l) {
  const std::string &dir = copy.place == kCopyDictionary ? l.dataDir : l.processDir;
  return joinPath(dir.c_str(), ("." + copy.value + ".new").c_str());
}
std::string copyTarget(const Step &copy, const InstallLayout &l) {
  const std::string &dir = copy.place == kCopyDictionary ? l.dataDir : l.processDir;
  return joinPath(dir.c_str(), copy.value.c_str());
}

// A printf that writes the text's lines into path.
std::string writeLines(const std::string &text, const std::string &path) {
  std::string lines = "printf '%s\\n'";
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines += " " + shellQuote(text.substr(start, end - start));
    start = end + 1;
  }
  return lines + " > " + shellQuote(path);
}

std::string ifExists(const std::string &path, const std::string &then) {
  return "if [ -e " + shellQuote(path) + " ]; then " + then + "; fi";
}

// "" when the step has no line here; "\x01" when it cannot be written.
std::string shLines(const Step &step, const std::vector<Step> &steps, const InstallChoices &c,
                    const InstallLayout &l) {
  const std::string &n = step.name;
  auto data = [&l](const std::string &name) { return shellQuote(joinPath(l.dataDir.c_str(), name.c_str())); };
  auto program = [&l](const std::string &name) { return joinPath(l.processDir.c_str(), name.c_str()); };
  const std::string unit = joinPath(l.unitDir.c_str(), platform::unitFileName(n).c_str());
  switch (step.kind) {
    case StepKind::kBegin:
      return "#!/bin/sh\n"
             "# The install's steps, written by install (go.cmd beside it records them in the form of\n"
             "# the system's home platform). Any failing step ends the install.\n"
             "set -e\n"
             "umask 022";
    case StepKind::kMakeInstallDir:
      if (step.place == 0) return "mkdir -p " + shellQuote(l.processDir);
      // Patient data lives there: an earlier site's directory closes at
      // once, before anything else is written.
      return "mkdir -p -m 0700 -- " + shellQuote(l.dataDir) + "\nchmod go-rwx -- " + shellQuote(l.dataDir);
    case StepKind::kDeleteData: return "rm -f " + data(n);
    case StepKind::kDeleteDataWhen:
      return ifExists(joinPath(l.dataDir.c_str(), step.when.c_str()), "rm -f " + data(n));
    case StepKind::kMakeDir: return "mkdir -p -- " + shellQuote(shPlace(step.place, c));
    case StepKind::kSetFlag: return "echo yes > " + data(n);
    case StepKind::kWriteValue: return "printf '%s\\n' " + shellQuote(step.value) + " > " + data(n);
    case StepKind::kStopService: return ifExists(unit, shellCommand(platform::systemctlCommand("stop", n)));
    case StepKind::kDeleteService:
      return ifExists(unit, shellCommand(platform::systemctlCommand("disable", n)) + "; rm -f " + shellQuote(unit));
    case StepKind::kDropRollback:
      return "rm -f " + shellQuote(program(n + ".SV")) + " " + shellQuote(program("." + n + ".new"));
    case StepKind::kKeepRollback:
      // A second name for the installed program: it stays in place until
      // its successor is renamed over it.
      return ifExists(program(n), "ln -f " + shellQuote(program(n)) + " " + shellQuote(program(n + ".SV")));
    case StepKind::kCopyProgram: {
      const std::string cp = "cp -- " + shellQuote(n) + " " + shellQuote(stagedPath(step, l));
      return step.required ? cp : ifExists(n, cp);
    }
    case StepKind::kPlacePrograms: {
      std::string lines;
      for (const Step &copy : steps)
        if (copy.kind == StepKind::kCopyProgram)
          lines += (lines.empty() ? "" : "\n") +
                   ifExists(stagedPath(copy, l),
                            "mv -f -- " + shellQuote(stagedPath(copy, l)) + " " + shellQuote(copyTarget(copy, l)));
      return lines;
    }
    case StepKind::kCopyToData: return ifExists(n, "cp -- " + shellQuote(n) + " " + data(n));
    case StepKind::kCopyAddon:
      return "cp -- " + shellQuote(n) + " " +
             shellQuote(joinPath(shPlace(kExchangePlace, c).c_str(), step.value.c_str()));
    case StepKind::kCreateService: {
      const std::string text = platform::unitText(serviceUnit(n, c, l));
      if (text.empty()) return "\x01";
      return writeLines(text, unit) + "\n" + shellCommand(platform::systemctlCommand("daemon-reload", "")) +
             "\n" + shellCommand(platform::systemctlCommand("enable", n));
    }
    case StepKind::kStartService: return shellCommand(platform::systemctlCommand("start", n));
    case StepKind::kQueryService: return shellCommand(platform::systemctlCommand("status", n)) + " || :";
    case StepKind::kListDir: return "ls -l " + shellQuote(step.place == 0 ? l.processDir : l.dataDir);
    case StepKind::kOpenPort: break;  // kFirewall makes the rules
    case StepKind::kFirewall: {
      // The rules are made now, at every boot (the unit) and whenever
      // nftables.service loads the ruleset (the drop-in, one fixed file that
      // each install rewrites); each run replaces those of the one before.
      // An earlier unit is disabled first: enable adds the links of the
      // unit's [Install] but keeps any other, and an earlier unit was wanted
      // by nftables.service too. The script runs here itself: starting a
      // unit that is already active runs nothing, so the new ports would
      // wait for the next boot. Then the unit is started too, active as
      // after a boot: systemd reloads an active unit only.
      std::vector<int> ports;
      std::string list;
      for (const Step &open : steps)
        if (open.kind == StepKind::kOpenPort) {
          ports.push_back(open.port);
          list += (list.empty() ? "" : " ") + std::to_string(open.port);
        }
      const std::string script = program(kFirewallScript);
      const std::vector<std::string> run = {"/bin/sh", script};
      const std::string dropIns = joinPath(l.unitDir.c_str(), platform::kNftablesDropInDirectory);
      const std::string dropIn = joinPath(dropIns.c_str(), (n + ".conf").c_str());
      return writeLines(platform::firewallScript(ports), script) + "\n" +
             ifExists(unit, shellCommand(platform::systemctlCommand("disable", n))) + "\n" +
             writeLines(platform::firewallUnitText("Zorvik firewall rules (TCP ports: " +
                                                       (list.empty() ? std::string("none") : list) + ")",
                                                   run),
                        unit) +
             "\nmkdir -p -- " + shellQuote(dropIns) + "\n" + writeLines(platform::firewallDropInText(run), dropIn) +
             "\n" + shellCommand(platform::systemctlCommand("daemon-reload", "")) + "\n" +
             shellCommand(platform::systemctlCommand("enable", n)) + "\n" + shellCommand(run) + "\n" +
             shellCommand(platform::systemctlCommand("start", n));
    }
    case StepKind::kCloseData:
      // What an earlier site or this script left open to group or others
      // (chmod -R does not follow the links it meets).
      return "chmod -R go-rwx -- " + shellQuote(l.dataDir);
    case StepKind::kLinkProtections: {
      // Only where one is off (a setting the kernel lacks is left alone):
      // both go on in a file of sysctl.d, read at every boot, and at once.
      // A kernel that refuses the change now still gets it at the next boot.
      std::string off, conf = "# Written by the Zorvik install: the kernel's link protections, on which its "
                              "services rely.\n";
      std::string apply;
      for (const platform::KernelSetting &setting : platform::kLinkProtections) {
        const std::string file = shellQuote(joinPath(l.kernelSettingsDir.c_str(), setting.path));
        off += std::string(off.empty() ? "" : " || ") + "{ [ -e " + file + " ] && [ \"$(cat " + file +
               ")\" != 1 ]; }";
        conf += std::string(setting.name) + " = 1\n";
        apply += "\n  if [ -e " + file + " ]; then echo 1 > " + file + " || echo " +
                 shellQuote(std::string("cannot turn ") + setting.name + " on now; it is on after the next boot") +
                 "; fi";
      }
      const std::string target = joinPath(l.sysctlDir.c_str(), kLinkProtectionsFile);
      return "if " + off + "; then\n  echo " +
             shellQuote("The kernel's link protections were off: turned on, and at every boot by " + target) +
             "\n  mkdir -p -- " + shellQuote(l.sysctlDir) + "\n  " + writeLines(conf, target) + apply + "\nfi";
    }
    case StepKind::kEnd: return "exit 0";
    case StepKind::kServiceFailure:      // Restart= and RestartSec= of the unit
    case StepKind::kServiceDescription:  // Description= of the unit
    case StepKind::kClearError: break;
  }
  return "";
}

}  // namespace

std::string renderSh(const std::vector<Step> &steps, const InstallChoices &c, const InstallLayout &l) {
  std::string text;
  for (const Step &step : steps) {
    const std::string lines = shLines(step, steps, c, l);
    if (lines == "\x01") return "";
    if (!lines.empty()) text += lines + "\n";
  }
  return text;
}

}  // namespace install
