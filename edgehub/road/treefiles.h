// Files of the export tree, which other accounts and machines write: each
// is looked up from a descriptor of the directory that holds it, never
// through a link, and used through its own descriptor afterwards. Names
// checked once may lead elsewhere a moment later (a directory exchanged for
// a link); a descriptor cannot.
#pragma once

#include <string>
#include <vector>

#include "platform/beneath.h"

// name in the directory open as dirFd, opened for reading when it is a
// regular file (a link is not followed; a pipe does not hold the caller),
// with a duplicate of dirFd for its removal by descriptor later. false
// when it is no regular file.
bool openTreeFile(int dirFd, const std::string &name, platform::BeneathFile *file);

// The whole text of the file open as fd (NUL bytes read as blanks).
std::string openFileText(int fd);
// The whole text of the regular file name in dirFd; "" when there is none.
std::string treeFileText(int dirFd, const std::string &name);

// Writes text as name in dirFd, for its owner only: through a new
// temporary file that no link can stand in for, renamed over name. false
// when it could not be written.
bool writeTreeFile(int dirFd, const std::string &name, const std::string &text);

// Copies the file open as fd, from its start, into the new file name in
// dirFd (owner only; any entry of that name, a link too, makes it fail).
// The copy's descriptor, open for reading and writing, when every byte of
// the file is there; -1 otherwise, and nothing is left.
int copyIntoTree(int fd, int dirFd, const std::string &name);

// The names in the directory open as dirFd, "." and ".." left out, read
// through a descriptor of its own (dirFd's position stays).
std::vector<std::string> treeNames(int dirFd);

// Whether name in dirFd is (still) the file open as fd.
bool namesOpenFile(int dirFd, const std::string &name, int fd);

// A path by which this process and the programs it starts reach what is
// open as fd (a file, or a directory to put names after), whatever becomes
// of its names meanwhile: "/proc/<pid>/fd/<fd>".
std::string pinnedPath(int fd);
