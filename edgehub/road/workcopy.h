// The private copy that a file of the export tree is processed in. The
// tools open, move and write the names they are given, and the names of the
// export tree are others' to exchange: the copy lies in the data
// directory's export work directory (datadir::kExportWorkDir, owner only),
// and what is sent afterwards is read from it by descriptor.
#pragma once

#include <string>

class WorkCopy {
 public:
  // The copy name in dataDir's work directory; every user of the directory
  // takes a name of its own.
  WorkCopy(const char *dataDir, const std::string &name);
  WorkCopy(const WorkCopy &) = delete;
  WorkCopy &operator=(const WorkCopy &) = delete;
  // The copy goes with the object, processed or not.
  ~WorkCopy();

  // A fresh copy of the file open as fd; false when it cannot be made.
  bool make(int fd) const;
  // The copy as the processing left it; -1 when it is gone.
  int open() const;
  const std::string &path() const { return path_; }

 private:
  std::string dir_, name_, path_;
};
