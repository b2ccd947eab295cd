// install: sets up this PC from the installation folder, the current
// directory. It takes no arguments.
//
// The folder holds the programs, the data dictionary, the parameter file
// InstallParms.txt (key=value lines; without it every parameter has its
// default) and, for the ViewPoint integration, the add-on files and an
// optional auth.sh. install writes go.sh (the steps, which it runs) and
// go.cmd (their record in the form of the system's home platform), appends
// go.sh's output to install.OUT in /opt/zorvik/local and writes
// install.good there when go.sh succeeded: the programs in /opt/zorvik with
// the replaced ones kept as "<name>.SV", the data directory's settings, the
// systemd services Zorvik_edgehub and Zorvik_storescp, and firewall rules
// for the DICOM and route ports. It must run as root.
//
// ZORVIK_INSTALL_ROOT, when set, is a directory in front of every installed
// place (/opt/zorvik, /etc/systemd/system): tests install there.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "install/run.h"
#include "platform/sysinfo.h"

int main(int argc, char **argv) {
  if (argc > 1) {
    fputs("usage: install (from the installation folder; it takes no arguments)\n", stderr);
    return 1;
  }
  if (geteuid() != 0) {
    fputs("install: must run as root: it installs into /opt/zorvik and sets up the system's services and "
          "firewall\n", stderr);
    return 1;
  }
  // The log and the marks it writes into the data directory are root's
  // alone (go.sh sets its own mask for the programs it places).
  umask(077);
  install::RunSettings settings;
  const char *root = getenv("ZORVIK_INSTALL_ROOT");
  if (root && *root) {
    if (root[0] != '/') {
      fputs("install: ZORVIK_INSTALL_ROOT must be an absolute path\n", stderr);
      return 1;
    }
    settings.root = root;
  }
  settings.processorCount = platform::processorCount();
  settings.now = time(nullptr);
  return install::runInstall(settings);
}
