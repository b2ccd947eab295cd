// Uploads of whole files to the cloud receivers, on a fresh connection to
// the data directory's receiver hosts, counted in FileFailedCount.txt. The
// transfer itself (core/link/transfer.h) tells how the data flow.
#pragma once

#include "core/link/transfer.h"

// Uploads the file at path. An absent upload name means the file's own
// name; the alternative name, when given, takes the upload name's place in
// the name rules. 0 when the receiver confirmed the file or refused it with
// "NO"; 1 when the file is missing or the upload failed. Every outcome but a
// missing file rewrites FileFailedCount.txt: "0" after 0, one more after 1.
int sendWFile(const char *path, const char *uploadName, const char *altUploadName, const char *kind,
              const char *secondKind, const char *dataDir, int quiet, int unprocessed);
// sendWFile without upload names, not marked unprocessed.
int sendLocalFile(const char *path, const char *kind, const char *secondKind, const char *dataDir, int quiet);
// sendLocalFile of a regular file already open as fd, uploaded as
// uploadName: the file is never looked up by name again (a name checked
// once may lead elsewhere by the time of the upload). shownPath names it in
// messages. 1 for a descriptor that is no regular file, without counting.
int sendLocalFileFd(int fd, const char *shownPath, const char *uploadName, const char *kind, const char *secondKind,
                    const char *dataDir, int quiet);
// sendWFile of a regular file already open as fd, in the same way: the
// upload and alternative names and the unprocessed mark as there, an absent
// upload name meaning the last name of shownPath.
int sendWFileFd(int fd, const char *shownPath, const char *uploadName, const char *altUploadName, const char *kind,
                const char *secondKind, const char *dataDir, int quiet, int unprocessed);
