// Directories that the settings name outside the data directory: the
// export directory (-V), the HL7 output and input directories (-H) and the
// report roots. They lie in folders that other accounts own (a
// workstation's export folder, the EMR program's HL7 tree), and such an
// account can put a link to a directory of root's in place of one of them.
// So each use opens its directory anew, without following a link at any
// component on the way, and works only through that descriptor - or, for
// helpers and programs that take a path, through its pinned path
// (/proc/<pid>/fd/<fd>), which names the opened directory whatever becomes
// of its name.
//
// A directory reached through a link is not used: the cloud hears of it in
// one LOG that names it (again only after it was usable in between),
// standard error once (with -v at every refusal), and the caller goes on
// with the rest of its pass. A site whose directory lies behind a link
// names its real path in the settings.
#pragma once

#include <string>

#include "edgehub/service/options.h"

class SettingDirectory {
 public:
  // Opens path (as the settings name it) for this use; an empty path is
  // not usable and not refused.
  SettingDirectory(const EdgeConfig &config, const EdgeState &state, const std::string &path);
  ~SettingDirectory();
  SettingDirectory(const SettingDirectory &) = delete;
  SettingDirectory &operator=(const SettingDirectory &) = delete;

  bool usable() const { return fd_ >= 0; }
  // Reached through a link (and so not used).
  bool refused() const { return refused_; }
  int fd() const { return fd_; }
  // The directory as the settings name it, for messages and for the names
  // written into files and requests.
  const std::string &name() const { return name_; }
  // The pinned path of the opened directory; "" when it is not usable.
  std::string pinned() const;
  // The part of an absolute path below the directory, as named or as it
  // was opened (its real path); "" when the path is not below it or the
  // directory is not usable. Nothing is resolved: the open beneath fd()
  // decides whether the rest may be followed.
  std::string relativeOf(const std::string &path) const;
  // The descriptor, for a caller that keeps it (and closes it); -1 when
  // not usable. The object no longer holds it.
  int release();

 private:
  std::string name_;
  int fd_ = -1;
  bool refused_ = false;
};

// The same open for a caller that keeps the descriptor: the descriptor, or
// -1 (a directory reached through a link reported as above).
int openSettingDirectory(const EdgeConfig &config, const EdgeState &state, const std::string &path);

// The text of the LOG (and the line on standard error) for a directory
// reached through a link.
std::string linkedDirectoryText(const std::string &path);
