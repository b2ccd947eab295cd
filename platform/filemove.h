// The file move of the whole system: from one directory to another, also
// when the two lie on different file systems (an export directory on a
// disk or share of its own, say), where a rename cannot do it.
#pragma once

namespace platform {

// Moves fromName of the directory open as fromDir to toName in toDir (either
// descriptor may be AT_FDCWD, with a path for the name). Where both lie on one
// file system this is a rename. Across file systems a regular file is copied
// to a temporary name beside the target (see isMoveTemporary) with its mode,
// owner and times, flushed to the disk, renamed to toName, the directory
// flushed, and only then is the source removed; when the source cannot be
// removed the copy goes again, so that a file is never in both places. With
// replace false a file at toName is never replaced (EEXIST). Returns 0, or
// the error number, and the file is then where it was.
int moveFileAt(int fromDir, const char *fromName, int toDir, const char *toName, bool replace);

// The temporary name of a move across file systems begins with this, the
// mover's process id, a point, a number and a point (the target's name
// follows). A scan of a directory that moves fill passes such a name by;
// a start-up removes what a stopped move left.
constexpr const char kMoveTemporaryPrefix[] = ".incoming.";
bool isMoveTemporary(const char *name);

// Removes the temporaries of moves that a stop cut short from the directory
// (not below it): their sources are still where they were.
void removeMoveTemporaries(const char *dir);

}  // namespace platform
