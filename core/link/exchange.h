// The cloud command transport: one command line to a cloud receiver and its
// answer.
//
// Wire exchange: "!COMMAND" in the clear, "OK" back in the clear, a TLS
// handshake on the same connection with the receiver's certificate checked
// through its chain against the data directory's certificate file, then
// "<line>|~~" inside TLS and the answer text back.
//
// Answers are ring texts (core/base/memory.h), trimmed at both ends; an empty
// text means that the exchange failed or that nothing came back, and the
// status (1 until the exchange succeeded, then 0) tells the two apart.
#pragma once

#include <sys/socket.h>

#include "core/base/memory.h"
#include "core/link/box.h"

// sendACommand modes.
constexpr int kCommandPlain = 0;     // an ordinary command: the answer text
constexpr int kCommandToMemory = 1;  // data announced by the answer, received into memory
constexpr int kCommandToFile = 2;    // the same, received into a file whose path is returned

// What is appended to every command line on the wire.
constexpr const char kCommandEnd[] = "|~~";
constexpr int kConnectAttempts = 3;

// The most bytes a command answer may have; a longer one fails the
// exchange. The longest answers the system takes are a few KiB at most: the
// check-in's key=value settings, a receiver host list, crop values, a queue
// entry, and the cloud's JSON answer to a relayed local request (those
// requests are themselves held to 8 KiB). 64 KiB leaves room for all of
// them to grow many times over, while an answer, and the few masked copies
// a verbose trace makes of it, still take only part of the scratch ring
// that hands it out.
constexpr size_t kCommandAnswerMax = 65536;
static_assert(kCommandAnswerMax * 8 <= kScratchRingLimit, "an answer and its trace copies fit the scratch ring");

char *exchangeCommand(SendFile *connection, const char *line, int *status, int readUntilClosed);
// With readUntilClosed the answer is read until the receiver ends the
// session and the connection is closed; without it one piece of at most 255
// bytes is read and the TCP connection, socket and slot stay open for a
// following key session.
char *sendCommandTls(SendFile *connection, const char *line, int *status, int readUntilClosed);
// Whether the last exchange of the calling thread failed because its answer
// went past kCommandAnswerMax (it was cut off and the connection closed).
bool lastAnswerCutOff();

// The text with the display name, the account and the file channels' key
// of this data directory masked, for verbose traces. A ring text.
const char *traceSafe(const char *dataDir, const char *text);

// The connect behind every exchange; tests replace it to watch attempts.
extern int (*receiverConnect)(int socket, const struct sockaddr *address, socklen_t length);

// ---- fields of command lines ----

// A text from outside (a file name, a UID read from a file, a cloud answer,
// a caller's argument) made fit to be one field of a '|'-separated line:
// every '|' becomes '_' and every control character, line ends included, a
// blank, so that it can neither add nor shift fields nor end the line. The
// length stays the same. Pool-or-ring rule.
char *commandField(const char *text, Memory *pool);
// The same for a JSON text sent as a line's last field: '|' is written as
// the JSON escape \u007c, which keeps the value a string holds.
char *commandJson(const char *text, Memory *pool);
