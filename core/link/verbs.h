// The cloud command verbs: one builder per command line that the cloud
// understands, the JSON request relay of the local API port and the failure
// counter report. The upkeep of the receiver host list is with the commands
// (core/link/command.h).
//
// Every builder reads the device's identity from the data directory once
// per call (hostName.txt: the device name, displayName.txt: the
// activation), formats its line, sends it with sendACommand in the mode the
// verb needs and turns the answer into the result its callers test.
//
// Refusals: a builder that needs activation returns its refusal value
// without any network traffic while displayName.txt is missing or empty;
// every builder whose line carries the device name refuses the same way
// while hostName.txt is missing or empty (builders without a refusal value
// then return an empty text). A cloud that did not answer shows as an empty
// text, or through status.
//
// Texts from outside never add or shift a field of a line: each field is
// cleaned with commandField (the JSON text with commandJson).
//
// Results are ring texts (copy what you keep) or the constants below.
// status, when given, receives the transport status of the last command
// sent: 1 until an exchange succeeded, then 0; it stays 1 after a refusal.
#pragma once

#include <cstddef>

constexpr const char kVerbError[] = "error";
constexpr const char kVerbTrue[] = "true";
constexpr const char kVerbFalse[] = "false";

// "<device>|GetPreshare|Uid|<uid>", cut at 255; data received into memory.
// Refusal "error"; "" when the answer is empty or "error", else the data.
const char *getPreshare(const char *dataDir, const char *uid, int verbose, int quiet, int *status = nullptr);
// "<device>|CROP|<modality>|<model>". Refusal "error"; the answer.
const char *getCrop(const char *dataDir, const char *modality, const char *model, int verbose, int quiet,
                    int *status = nullptr);
// "<device>|REPEAT|uid|<uid>". Refusal 0; 1 when the answer is exactly "yes".
int isRepeat(const char *dataDir, const char *uid, int verbose, int quiet, int *status = nullptr);
// "<device>|LOG|msg|<text cut at 2048>", also when not activated. The answer.
const char *sendLog(const char *dataDir, const char *text, int verbose, int quiet, int *status = nullptr);
// "<device>|dDicom|id|<id>", or with a text "<device>|dDicom|id|<id>-<text
// cut at 250>". Refusal "error"; the answer.
const char *sendDicomDone(const char *dataDir, int id, const char *text, int verbose, int quiet,
                          int *status = nullptr);
// "<device>|dDicom|title|<title>". Refusal "error"; the answer.
const char *sendDicomDoneByTitle(const char *dataDir, const char *title, int verbose, int quiet,
                                 int *status = nullptr);
// "<device>|qDicom1|deviceId|<device>". Refusal "error"; "" for the answer
// "0|title|NONE", else the answer.
const char *queryNextDicom(const char *dataDir, int verbose, int quiet, int *status = nullptr);
// "<device>|qDicom|destination|<destination>". Refusal "error"; "" for the
// answer "0|NONE", else the answer.
const char *queryDicomForDestination(const char *dataDir, const char *destination, int verbose, int quiet,
                                     int *status = nullptr);
// "<device>|qDicomCt|destination|<destination>". Refusal -1; the number at
// the start of the answer (0 when there is none).
int countDicomForDestination(const char *dataDir, const char *destination, int verbose, int quiet,
                             int *status = nullptr);
// "<device>|DICOM|uri|<uri>"; data received into the file
// "<data directory>/CR.<pid>.<tid>.<name>". Refusal "error"; "" when the
// answer is empty or "error", else the file's path.
const char *getDicom(const char *dataDir, const char *uri, int verbose, int quiet, int *status = nullptr);
// "<device>|MOVE|<b>/<a>|<c>". Refusal -1; -1 for an empty answer, else the
// number at its start.
int requestMove(const char *dataDir, const char *a, const char *b, const char *c, int verbose, int quiet,
                int *status = nullptr);
// "<device>|QR|<a>|<b without a leading '&'>"; data into memory. Refusal
// "error"; "" when the answer is empty or "error", else the data.
const char *queryRetrieve(const char *dataDir, const char *a, const char *b, int verbose, int quiet,
                          int *status = nullptr);
// "<device>|WORKLIST|keys|<keys>"; as queryRetrieve.
const char *getWorklist(const char *dataDir, const char *keys, int verbose, int quiet, int *status = nullptr);
// "<device>|STUDIES|time-since|<time>", cut at 255; as queryRetrieve (the
// data are a JSON text).
const char *getStudiesSince(const char *dataDir, const char *time, int verbose, int quiet, int *status = nullptr);

// "<verb>|<payload>" as given: the payload is a '|'-form its caller built
// from cleaned fields. The answer.
const char *sendVerb(const char *dataDir, const char *verb, const char *payload, int verbose, int quiet,
                     int *status = nullptr);
// "echo|<a>|<b>|<device>|1", the payload cut at 255. The answer.
const char *sendEcho(const char *dataDir, const char *a, const char *b, int verbose, int quiet,
                     int *status = nullptr);
// "heartbeat|<payload>"; without a payload "heartbeat|fqdn=<device>" (the
// payload cut at 99), and without device name either nothing is sent and
// the result is null. The answer.
const char *sendHeartbeat(const char *dataDir, const char *payload, int verbose, int quiet, int *status = nullptr);
// "init|<payload>", otherwise as sendHeartbeat.
const char *sendInit(const char *dataDir, const char *payload, int verbose, int quiet, int *status = nullptr);
// "failure|fqdn=<device>&numFailedDicomAttempts=<n>" (payload cut at 119)
// with n from ErrorFile.txt, plus 1 with increment. ErrorFile.txt then
// holds "0" when the report went through, else n. The status (1 when
// nothing was sent).
int sendFailure(const char *dataDir, int verbose, int quiet, int increment);


// The request type as the relay reads it from a JSON text: the value after
// the first occurrence of the characters request_type and a double quote,
// between the next two double quotes, escapes undecoded, cut at 127
// characters; "nothing" when the closing quote is missing. Returns 0 (and an
// empty type) when there is no such key or no opening quote after it.
int jsonRequestType(const char *json, char *type, size_t size);

// Relays a JSON request of the local API port as
// "API/<device>/<plain display name>/1|<request type>|<json>", after
// re-validating a fresh or missing activation with a "getMyInfo" request.
// "error" when the request type cannot be read, the device has no name, the
// account does not validate or the cloud does not answer twice; "true" or
// "false" for a "query authorization" decided here; else the answer.
// Only an answer of the cloud itself deactivates the device (deletes
// displayName.txt), never a failed exchange.
const char *sendJsonRequest(const char *dataDir, const char *json, int verbose, int quiet, int *status = nullptr);
