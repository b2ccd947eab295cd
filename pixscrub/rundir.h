// The run directory: a directory of this run's own inside the work
// directory, which holds every work file of the run (dumps, raw and side
// files, repaired copies of the input) and is the current directory while
// the run lasts.
//
// Work files never share a directory with the input, the output or another
// run's files, so no clean-up can remove a file that this run did not make,
// no file of a crashed run can become this run's pixels (the toolkit keeps a
// raw file that exists), and the dumps name their files relative to it: a
// path that holds '#' (which ends a dump2dcm value) or any other character
// never appears in a dump.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "core/base/datadir.h"
#include "dcmtk/ofstd/ofstring.h"

// Run directories begin with this, then "<pid>.", then six random characters.
constexpr const char *kRunDirPrefix = datadir::kScrubRunDirPrefix;

class RunDirectory {
 public:
  RunDirectory() = default;
  RunDirectory(const RunDirectory &) = delete;
  RunDirectory &operator=(const RunDirectory &) = delete;
  // Removes the directory with everything in it.
  ~RunDirectory();

  // Creates the directory in workDir and makes it the current directory.
  // First removes the run directories there whose process has ended (a run
  // that was killed). false with the reason in error when it cannot.
  bool create(const OFString &workDir, OFString &error);

  // Removes the directory now; the current directory becomes workDir.
  void remove();

  const OFString &path() const { return path_; }

 private:
  OFString workDir_, path_;
};

// path as an absolute path (the current directory in front of a relative
// one); an empty path stays empty.
OFString absolutePath(const OFString &path);
