#include "pixscrub/settings.h"

#include "platform/paths.h"

OFLogger pixscrubLogger = OFLog::getLogger("dcmtk.apps.pixscrub");
OFString dictionaryPath;

OFString processProgram(const ScrubSettings &settings, const char *name) {
  if (settings.processDir.empty()) return name;
  return platform::joinPath(settings.processDir.c_str(), name).c_str();
}
