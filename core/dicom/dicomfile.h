// DICOM and HL7 file tests without the toolkit, the study tests of the
// export watcher, and new UIDs under the organisation's UID root.
#pragma once

#include <cstddef>

class Memory;

// 1 when the file has "DICM" at offset 128, or begins with element
// (0002,0000), (0002,0001) or (0002,0002) and is at least 132 bytes long.
// The path is dir, or dir and name joined.
int isDicomFile(const char *dir, const char *name);
int isDicomFileW(const char16_t *path);
// The same test of a file open as fd, read at offsets (its position stays).
int isDicomFd(int fd);
// 1 when the file begins with "MSH|".
int isHl7File(const char *dir, const char *name);
int isHl7FileW(const char16_t *path);
// The same test of a file open as fd, read at offsets (its position stays).
int isHl7Fd(int fd);

// The value of meta element (0002,element) copied into buffer (cut to its
// size, terminated), or null.
char *getMetaElement(const char *path, char *buffer, size_t size, unsigned element);
// The same from a file open as fd, read at offsets (its position stays).
char *getMetaElementFd(int fd, char *buffer, size_t size, unsigned element);
char *getMediaSopClassUid(const char *path, char *buffer, size_t size);
char *getMediaSopInstanceUid(const char *path, char *buffer, size_t size);
int isStructuredReport(const char *path);
// 1 for Secondary Capture Image Storage and its multi-frame classes (the
// class and every class below it: "1.2.840.10008.5.1.4.1.1.7."); a class
// that only begins with the same digits is another.
int isSecondaryCaptureClass(const char *sopClassUid);

// The Study Instance UID of an encapsulated PDF, or of a Secondary Capture
// image, as a pool text; "" when the file is none or has no study UID, and
// when the probe's dump is not trusted (core/dicom/attrprobe.h).
char *getPdfStudyUid(const char *file, const char *dumpDir, Memory *pool, const char *batchName,
                     const char *toolOutputName, const char *dataDir, const char *processDir);
char *getSecondaryCaptureStudyUid(const char *file, const char *dumpDir, Memory *pool,
                                  const char *batchName, const char *toolOutputName, const char *dataDir,
                                  const char *processDir);

// The organisation's UID root (a setting): digits and dots, no trailing dot.
const char *uidRoot();
// Replaces the root; 0 (and no change) when it is no valid UID prefix, is
// longer than 32 characters or ends in the component 0 (derived UIDs may
// append digits to the last component).
int setUidRoot(const char *root);
constexpr const char kDefaultUidRoot[] = "1.3.6.1.4.1.57814.7";

unsigned hashText(const char *text);
// A UID derived only from the four texts (ring text), always a valid UID.
char *makeDerivedUid(const char *a, const char *b, const char *c, const char *d);
char *makeRandomUid();
// 1 when text is a valid UID: at most 64 characters, numeric components
// separated by single dots, none with a leading zero.
int isValidUid(const char *text);
