// Files that wait for their environment rather than for anything of their
// own: room to write their working files, an export directory that takes
// them. Such a file stays where it is and is tried again each pass; the
// cloud is told once, when it begins to wait, not once a pass.
#pragma once

#include <string>

namespace waits {

// True the first time the file of key begins to wait (the caller then
// sends its LOG); false while it waits on. Keys name the file and what it
// waits for.
bool begins(const std::string &key);

// The file of key no longer waits (it went on, was kept, or is gone): a
// later wait is told again.
void ends(const std::string &key);

}  // namespace waits
