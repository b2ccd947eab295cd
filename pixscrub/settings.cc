#include "pixscrub/settings.h"

#include "dcmtk/ofstd/ofstd.h"
#include "platform/paths.h"

OFLogger pixscrubLogger = OFLog::getLogger("dcmtk.apps.pixscrub");
OFString dictionaryPath;

OFString processProgram(const ScrubSettings &settings, const char *name) {
  if (settings.processDir.empty()) return name;
  return platform::joinPath(settings.processDir.c_str(), name).c_str();
}

OFString dirOf(const OFString &path) {
  const size_t slash = path.rfind('/');
  if (slash == OFString_npos) return ".";
  return slash == 0 ? OFString("/") : path.substr(0, slash);
}

OFString nameOf(const OFString &path) {
  OFString name;
  OFStandard::getFilenameFromPath(name, path);
  return name;
}
