// edgehub: the edge communication service.
//
//   edgehub --forked-child <options>   runs the service body in the console
//                                      (only as the very first argument)
//   edgehub <options>                  runs as the service "Zorvik_edgehub"
//
// Either way, files and directories are created for the owner only.
//
// As the service (started by systemd), the program reports its states as
// lines on standard error ("Zorvik_edgehub: RUNNING (state 4, ...)"): first
// START_PENDING, RUNNING once the body thread runs, STOPPED when the body
// thread ends. With NOTIFY_SOCKET set (a unit of Type=notify) each state
// also goes to systemd as STATUS=, with READY=1 at RUNNING and STOPPING=1
// at STOP_PENDING. The service manager's controls arrive as signals:
//
//   SIGTERM  stop (and shutdown): STOP_PENDING, STOPPED, then the process
//            ends with exit code 0. No thread is ended on its own, so none
//            can be left holding a lock.
//   SIGUSR1  pause: PAUSE_PENDING, PAUSED. The body holds at its safe point
//            between two passes of its main loop, so no new check-in starts;
//            the threads it started go on.
//   SIGUSR2  continue: CONTINUE_PENDING, RUNNING; the body goes on.
//   SIGHUP   interrogate: the current state is reported again.
//
// A pause while paused, or a continue while running, reports the current
// state and changes nothing. Controls that arrive during START_PENDING are
// acted on once RUNNING has been reported. A start-up error of the body ends
// the process with exit code 1 and no further report.
#include <sys/stat.h>

#include <cstring>

#include "edgehub/service/options.h"
#include "edgehub/service/service.h"
#include "edgehub/service/startup.h"

int main(int argc, char **argv) {
  // Received images, HL7 messages, downloads, dumps and logs are patient
  // data: whatever the program and the tools it runs create is the owner's
  // alone, in the console as under the service's unit.
  umask(077);
  if (argc >= 2 && strcmp(argv[1], kConsoleFlag) == 0) return runService(argc, argv);
  return runAsService(argc, argv);
}
