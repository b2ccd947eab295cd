// Files named from outside (a request, a message, a list) are opened once,
// beneath the directory they must lie in, and never through a link: every
// check and every use afterwards goes through the descriptor, so that a name
// exchanged between the check and the use cannot lead elsewhere.
#pragma once

#include <string>

namespace platform {

// Opens relative beneath the directory open as rootFd: no component may be a
// link, ".." may not lead out, an absolute path is refused. flags as for
// openat (O_CLOEXEC is always added). The descriptor, or -1 with errno set
// (ELOOP for a link, EXDEV for a way out of the root).
// Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where the kernel lacks
// it, the same walk one component at a time with O_NOFOLLOW.
int openBeneath(int rootFd, const char *relative, int flags, unsigned mode = 0);
// The walk alone, as kernels without openat2 get it (it refuses every "..").
int openBeneathByWalk(int rootFd, const char *relative, int flags, unsigned mode = 0);

// A directory of the service's own to work in by descriptor (the data
// directory and those below it, which only root can change on the way):
// opened as it is named, links allowed, O_DIRECTORY. -1 with errno.
int openDirectory(const char *path);

// A directory named in the settings whose way other accounts may own (an
// export folder, an EMR program's HL7 tree): opened as it is named, but
// without following a link at any component, from "/" (a relative name
// from the working directory), O_DIRECTORY. -1 with errno: ELOOP when a
// component is a link. Uses openat2(RESOLVE_NO_SYMLINKS); where the kernel
// lacks it, the walk below.
int openDirectoryNoLinks(const char *path);
// The walk alone: each component opened with O_NOFOLLOW from the one
// before.
int openDirectoryNoLinksByWalk(const char *path);

// A file below an opened root, with the directory that holds it, so that it
// can be renamed or removed by descriptor (renameat, unlinkat) rather than by
// a name that may have changed.
struct BeneathFile {
  int dirFd = -1;    // the directory that holds the file, opened beneath the root
  int fd = -1;       // the file
  std::string name;  // its last component in dirFd
  BeneathFile() = default;
  BeneathFile(const BeneathFile &) = delete;
  BeneathFile &operator=(const BeneathFile &) = delete;
  ~BeneathFile();
  // Whether dirFd/name is still the file open as fd (not exchanged since).
  bool stillNamed() const;
};

// Opens relative beneath rootFd as openBeneath does, and its directory with
// it. 0, or an error number (file->fd and file->dirFd stay -1).
int openBeneathWithDirectory(int rootFd, const std::string &relative, int flags, BeneathFile *file);

// Copies what is open as in, from its start (pread: in's position stays),
// to out at out's position. The number of bytes copied, or -1 with errno
// set when a read or write failed.
long long copyOpenFile(int in, int out);

// The part of an absolute path below the absolute directory root ("a/b" for
// "/r/a/b" below "/r"), after collapsing repeated and trailing slashes; empty
// when path is not below root. Nothing is resolved: the open beneath the
// root's descriptor decides whether the rest may be followed.
std::string relativeBelow(const std::string &root, const std::string &path);

}  // namespace platform
