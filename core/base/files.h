// The file layer: tests, whole-file reads, rewrites through a temporary
// file, appends, copies, moves, deletes, listings; the line reader is in
// core/base/lines.h.
//
// Most functions take a directory and a name: the path is the directory,
// then "/" and the name when the name is not empty. With an empty name the
// directory is the whole path. The W twins take UTF-16 directory and name.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/base/lines.h"

class Memory;

// Temporary rewrite name: "%s.SV.%d" with the target path and the process id.
std::string rewriteTempPath(const std::string &target);

int fileExists(const char *dir, const char *name);
int fileExistsW(const char16_t *dir, const char16_t *name);
// The flag test: the file exists and is not empty.
int fileHasData(const char *dir, const char *name);
int fileHasDataW(const char16_t *dir, const char16_t *name);
long long fileSize(const char *dir, const char *name);
long long fileSizeW(const char16_t *dir, const char16_t *name);
time_t fileModTime(const char *dir, const char *name);
time_t fileModTimeW(const char16_t *dir, const char16_t *name);

// The whole file and a NUL, every NUL inside replaced by a blank, in a new
// buffer the caller frees. A missing or unreadable file gives an empty text
// that the caller must not free: test with isEmpty and free only a
// non-empty result.
char *ReadTxt(const char *dir, const char *name);
char *readTxt(const char16_t *dir, const char16_t *name);
// A setting's value as a ring text, trimmed when trimIt is set; "" when the
// file is missing or empty.
char *readSmallTxt(const char *dir, const char *name, int trimIt);
char *readSmallTxtW(const char16_t *dir, const char16_t *name, int trimIt);

// Replace the file's content through the temporary rewrite name. 1 when the
// new content is in place; 0 when it could not be written, and then the
// file keeps its old content.
int writeTxt(const char *dir, const char *name, const char *text);
int writeData(const char *dir, const char *name, const void *bytes, size_t length);
int writeTxtW(const char16_t *dir, const char16_t *name, const char *text);
int writeUtf8TxtW(const char16_t *dir, const char16_t *name, const char16_t *text);

// Appends without any lock; 1 when the file could be opened.
int appendLogNoSync(const char *dir, const char *name, const void *bytes, size_t length);
// 0 after appending the whole source to the target; 1 otherwise.
int appendFile(const char *source, const char *target);
// Appends the text and CR LF; 0 when the file cannot be opened.
int writeLine(const char *text, const char *path);

// 0 means success.
int copyFile(const char *source, const char *target);
int copyDirFile(const char *dir, const char *name, const char *dir2, const char *name2);
int moveFile(const char *source, const char *target);
// A move that never replaces an existing target (a file of that name is
// somebody else's); 0 when the file moved.
int moveFileNoReplace(const char *source, const char *target);
int moveDirFile(const char *dir, const char *name, const char *dir2, const char *name2);
int moveFileW(const char16_t *source, const char16_t *target);
int moveDirFileW(const char16_t *dir, const char16_t *name, const char16_t *dir2, const char16_t *name2);
// 0 when this call removed the file; 1 when nothing was there or it is
// still there. Never runs a command.
int deleteFile(const char *dir, const char *name);
int deleteFileW(const char16_t *dir, const char16_t *name);

// Names of the plain files of dir, sorted by byte value.
char **listDirFiles(const char *dir, int *count, Memory *pool);
// Entries (sub-directories too) other than "." and "..", not read-only,
// whose names begin with prefix compared without case.
int countDirEntries(const char *dir, const char *prefix);
int isProcessRunning(long pid, const char *name);

// Opens a deployment's settings file that decides what the programs trust
// (keys, constants, the key that vouches for downloaded code): it must be a
// plain file that neither group nor others may read or write. Returns the
// open file (stdio unbuffered, so no buffer keeps its content after
// fclose); null with *missing set when there is no such file; null after a
// message on standard error when it cannot be used. The message starts
// with who and the path, ends with consequence, and never shows content.
FILE *openOwnerOnlyFile(const char *path, const char *who, const char *consequence, bool *missing);
