// The file channels: whole files between the device and the cloud
// receivers, on the connection of a command exchange.
//
// The command line announces the transfer in the certificate session; the
// data then flow in a second TLS session on the same TCP connection, keyed
// by the pre-shared key that both sides derive from the device and display
// names (SendFile::sessionKey, identity "Nothing"). The key is handed to the
// TLS library and wiped; it is never written to any output.
//
// Download: the answer "OK|<size>[|...]" ("OK" in any case) announces
// <size> bytes (a decimal number above 0), which follow in the key session.
// Upload: the command line is the upload header
//   <device>[/<sub-device>]|<name>|<size>|<kind>[._UNP_]|<second kind>|~~|1
// answered "NO" when the receiver refuses the file (counted as done) or
// anything else to go on; after the file any data from the receiver count
// as its confirmation.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/link/box.h"

// Data move in pieces of this size; the socket buffers are sized to match.
constexpr size_t kTransferPiece = 1048576;
// The largest download received into memory; larger ones are refused
// (mode 2 streams into its file and takes far more).
constexpr long long kMaxMemoryDownload = 64LL << 20;
// The largest download received into a file: the transfer's time bound,
// one millisecond per 10 bytes, still fits the alarm.
constexpr long long kMaxFileDownload = 32LL << 30;
// Downloads into memory up to this size are handed out in the scratch
// ring; larger ones stay with the calling thread until its next large
// download (or its end).
constexpr size_t kRingDownloadMax = 65536;

// The size that a download answer announces: "OK" in any case, then a
// second '|'-field of digits only, above 0 and at most limit. 0 for any
// other answer, so that no session is started for it.
long long announcedSize(const char *answer, long long limit);

// The names of the name rules of uploads, searched in this order.
constexpr const char kDicomUploadSuffix[] = ".dcm~";
constexpr const char kJpegUploadSuffix[] = ".jpg~";
constexpr const char kVideoUploadSuffix[] = ".mp4~";
// Put after the kind of a file passed on unprocessed.
constexpr const char kUnprocessedMark[] = "._UNP_";
// The receiver's refusal of an upload.
constexpr const char kUploadRefused[] = "NO";
// The device name of an upload connection that takes the device name from
// hostName.txt when it is prepared.
constexpr const char kDeviceFromFile[] = "NONE";

// Modes 1 (kCommandToMemory) and 2 (kCommandToFile) of sendACommand, on a
// connection that holds its host lists, device name and display name.
// Mode 1 returns the received data as a text (ring text, or the thread's
// large-download block), mode 2 the path of the file
// "<data directory>/CR.<pid>.<tid>.<name>" into which they were written;
// <name> is the line's last '|'-field (the one before when the last is
// empty) with '/', '\', "..", and control characters replaced by '_'.
// "error" on every failure; a failure after the data session began is
// reported, and no partial data or file remain.
char *sendClientReceive(SendFile *connection, const char *line, int *status, int mode);

// The transfer of an upload connection: header, key session, file,
// confirmation. 0 on success or refusal, 1 on failure.
int sendFileTls(SendFile *connection);

// The read behind every upload piece; tests replace it to change the file
// while it is sent.
extern size_t (*uploadRead)(void *buffer, size_t size, size_t count, FILE *file);
