// Paths and file names on Linux: one separator, UTF-8 names, UTF-16 twins.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct stat;

namespace platform {

// Every directory-and-name join of the system uses this separator, including
// the joins that are written with a backslash on the system's home platform.
constexpr char kPathSeparator = '/';

// The installed layout: the process directory (programs and tools) and the
// data directory inside it. The installer lays them out; programs started
// without directory options take them from where they run.
constexpr const char kInstalledProcessDir[] = "/opt/zorvik";
constexpr const char kDataDirName[] = "local";
constexpr const char kInstalledDataDir[] = "/opt/zorvik/local";

// dir, then the separator and name when name is not empty. With an empty
// name dir is the whole path.
std::string joinPath(const char *dir, const char *name);

// UTF-8 <-> UTF-16. Malformed input (bad UTF-8 bytes, lone surrogates)
// becomes U+FFFD, so a conversion never fails and never reads past the NUL.
std::string utf16ToUtf8(const char16_t *text);
std::u16string utf8ToUtf16(const char *text);

bool pathExists(const char *path);

// Removes a file without any shell: unlink, and when the file is still there
// (a file without write permission on a file system that cares), make it
// writable and unlink once more. Returns 0 when the file is gone afterwards
// and this call removed it, otherwise the error number (ENOENT when there
// was nothing to remove).
int removeFile(const char *path);

// Removes path and, when it is a directory, everything below it, without
// following links; 0 on success (also when there was nothing).
int removeTree(const char *path);

// Creates dir/name holding the bytes, whole or not at all, and never in place
// of an existing file: the bytes are written and synced under no name (or,
// where the file system has no nameless files, under a hidden temporary name
// beside the target) and then linked to the name. Returns 0, EEXIST when the
// name is taken (the caller picks another), or another error number.
int writeNewFile(const char *dir, const char *name, const void *bytes, size_t length);

// writeNewFile under the first free one of count names, name(0) first: a
// taken name makes way for the next. Returns 0 with the name in *taken,
// EEXIST when every name was taken, or the error that stopped it.
int writeNewFileUnderFreeName(const char *dir, unsigned count, const std::function<std::string(unsigned)> &name,
                              const void *bytes, size_t length, std::string *taken);

// At most max bytes of the plain file at path, which is opened once, without
// following a link at its name and without waiting for a writer; false when
// it is no plain file or cannot be read. With st, the file's status.
bool readPlainFile(const std::string &path, size_t max, std::string *out, struct stat *st = nullptr);

// The whole plain file, as readPlainFile reads it; false also when it holds
// more than max bytes.
bool readWholePlainFile(const std::string &path, size_t max, std::string *out, struct stat *st = nullptr);

// The same two reads of a file already open as fd (from its position on),
// for callers that checked and keep the descriptor.
bool readPlainFd(int fd, size_t max, std::string *out, struct stat *st = nullptr);
bool readWholePlainFd(int fd, size_t max, std::string *out, struct stat *st = nullptr);

// The file's data for the disk before a rename builds on it (a link at its
// name is not followed, no writer is waited for); false when it cannot.
bool syncFile(const std::string &path);

// The directory's names for the disk: a name made or renamed there survives
// a power cut.
void syncDirectory(const std::string &dir);

}  // namespace platform
