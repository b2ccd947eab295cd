/*
 * Turns each cloud verb into one '|'-separated command line, and the cloud's answer into the
 * caller's result. Each builder makes a Call, which sets status to 1, reads the device name once
 * and cleans every outside text into the Call's pool; the line is formatted in that pool and sent
 * through sendAndReportCutOff, which reports an over-long answer with a LOG. Pool texts vanish
 * when the builder returns, so results are only what the transport returned or constants.
 * sendJsonRequest first runs a nested getMyInfo request through itself to re-check a missing or
 * fresh activation, then relays the request.
 */
#include "core/link/verbs.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/link/box.h"
#include "core/link/command.h"
#include "core/link/exchange.h"
#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/memory.h"
#include "core/crypto/protect.h"
#include "core/base/text.h"

namespace {

constexpr char kNothing[] = "";
// Lines and payloads built in fixed buffers of these sizes are cut at one
// character less.
constexpr size_t kShortLine = 256;
constexpr size_t kEchoPayload = 256;
constexpr size_t kFqdnPayload = 100;
constexpr size_t kFailurePayload = 120;
// Longest request type copied; the relay's type buffer holds this many characters plus the
// terminator.
constexpr size_t kRequestTypeMax = 127;
// An activation file younger than this many seconds is re-checked against the account before a
// request is relayed.
constexpr time_t kFreshActivationSeconds = 60;
// The key includes its closing quote, so a longer key such as request_types does not match; what
// comes before the key is not checked.
constexpr char kRequestTypeKey[] = "request_type\"";
// Sent by sendJsonRequest through itself; getMyInfo is an exempt type, so the nested call does no
// account check of its own and cannot nest again.
constexpr char kGetMyInfo[] = "{ \"request_type\":  \"getMyInfo\" }";
constexpr char kQueueEmpty[] = "0|title|NONE";
constexpr char kDestinationEmpty[] = "0|NONE";

// sendACommand, and a LOG when the answer went past its bound: the
// transport cut it off and told standard error; the cloud hears of it too,
// but never through the LOG verb itself, whose answer may be cut off alike.
const char *sendAndReportCutOff(const char *verb, const char *line, int *status, const char *dataDir, int verbose,
                                int quiet, int mode) {
  const char *answer = sendACommand(line, status, dataDir, verbose, quiet, mode);
  // LOG is left out so that a cut-off LOG answer cannot trigger another LOG, and that one another.
  if (lastAnswerCutOff() && strcasecmp(verb, "LOG") != 0) {
    char text[160];
    // The verb is cut at 32 characters so the whole text fits the 160-byte buffer.
    snprintf(text, sizeof text, "Skyvar:  the answer to %.32s was larger than %zu bytes; the connection was closed",
             verb, kCommandAnswerMax);
    // sendLog gets no status pointer, so the caller's status stays the one set by the first
    // command.
    sendLog(dataDir, text, verbose, quiet, nullptr);
  }
  return answer;
}

// The verb of a line "<device>|<verb>|...", as a pool text.
const char *verbOfLine(const char *line, Memory *pool) {
  // For "dev|LOG|msg|x" the verb is "LOG". A line without '|' gives an empty verb; a line with
  // only one '|' gives the rest of the line.
  const char *start = strchr(line, '|');
  if (!start) return "";
  ++start;
  const char *end = strchr(start, '|');
  const size_t length = end ? static_cast<size_t>(end - start) : strlen(start);
  char *verb = pool->alloc(length + 1);
  memcpy(verb, start, length);
  verb[length] = '\0';
  return verb;
}

// One builder call: the identity as read once, the transport flags, and a
// pool for the line and its cleaned fields.
class Call {
 public:
  // Status is set to 1 before anything else, so every refusal that sends nothing leaves it at 1. A
  // null dataDir becomes an empty text.
  Call(const char *dataDir, int verbose, int quiet, int *status)
      : dataDir_(dataDir ? dataDir : ""), verbose_(verbose), quiet_(quiet), status_(status ? status : &ignored_) {
    *status_ = 1;
    // The device name is read and cleaned only here; each later use in the call sees this same
    // text.
    device = commandField(readSmallTxt(dataDir_, datadir::kHostName, 1), &pool);
  }
  // Not copyable: status_ may point at this object's own ignored_, and a copy would still write
  // into the original.
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  int hasDevice() const { return !isEmpty(device); }
  // Activated and named: what most verbs need before they send.
  int ready() const { return hasDevice() && !isEmpty(readSmallTxt(dataDir_, datadir::kDisplayName, 1)); }

  char *field(const char *text) { return commandField(text, &pool); }

  // printf into the pool; with cut above 0 the text is cut to cut - 1
  // characters, as a fixed buffer of cut bytes would hold it.
  char *format(size_t cut, const char *form, ...) {
    va_list args;
    va_start(args, form);
    int n = vsnprintf(nullptr, 0, form, args);
    va_end(args);
    size_t size = n > 0 ? static_cast<size_t>(n) + 1 : 1;
    if (cut && size > cut) size = cut;
    char *out = pool.alloc(size);
    // The argument list is started again because the measuring call consumed the first one.
    va_start(args, form);
    vsnprintf(out, size, form, args);
    va_end(args);
    return out;
  }

  const char *send(const char *line, int mode) {
    // The verb for the cut-off report is taken from the line itself.
    return sendAndReportCutOff(verbOfLine(line, &pool), line, status_, dataDir_, verbose_, quiet_, mode);
  }
  const char *sendVerb(const char *verb, const char *payload) {
    // The global sendVerb, not this member, which would call itself.
    return ::sendVerb(dataDir_, verb, payload, verbose_, quiet_, status_);
  }

  // Owns the line and every cleaned field of the call, all freed when the Call goes.
  Memory pool{16};
  char *device;

 private:
  const char *dataDir_;
  int verbose_, quiet_;
  // Receives the status when the caller passed none.
  int ignored_ = 0;
  int *status_;
};

// The result of a data-fetching verb: nothing for an empty answer or the
// transport's "error".
const char *received(const char *answer) {
  return isEmpty(answer) || strcmp(answer, kVerbError) == 0 ? kNothing : answer;
}

// strtol reads leading digits, so "12|x" gives 12 and text without digits gives 0. Values are
// clamped to ±2147483647, so -2147483648 comes back as -2147483647.
int leadingNumber(const char *answer) {
  long n = strtol(answer ? answer : "", nullptr, 10);
  if (n > 2147483647L) return 2147483647;
  if (n < -2147483647L) return -2147483647;
  return static_cast<int>(n);
}

}  // namespace

// ---- verbs with the device name ----

const char *getPreshare(const char *dataDir, const char *uid, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  // The cut at 255 covers the whole line, device name included.
  return received(
      call.send(call.format(kShortLine, "%s|GetPreshare|Uid|%s", call.device, call.field(uid)), kCommandToMemory));
}

const char *getCrop(const char *dataDir, const char *modality, const char *model, int verbose, int quiet,
                    int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  return call.send(call.format(0, "%s|CROP|%s|%s", call.device, call.field(modality), call.field(model)),
                   kCommandPlain);
}

int isRepeat(const char *dataDir, const char *uid, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return 0;
  return strcmp(call.send(call.format(0, "%s|REPEAT|uid|%s", call.device, call.field(uid)), kCommandPlain),
                "yes") == 0;
}

const char *sendLog(const char *dataDir, const char *text, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  // Only the device name is needed, so logs go out before activation as well.
  if (!call.hasDevice()) return kNothing;
  // The cleaned text is cut at 2048 characters inside the format.
  return call.send(call.format(0, "%s|LOG|msg|%.2048s", call.device, call.field(text)), kCommandPlain);
}

const char *sendDicomDone(const char *dataDir, int id, const char *text, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  // With a text, the id and the text share one field, joined by '-'.
  const char *line = isEmpty(text) ? call.format(0, "%s|dDicom|id|%d", call.device, id)
                                   : call.format(0, "%s|dDicom|id|%d-%.250s", call.device, id, call.field(text));
  return call.send(line, kCommandPlain);
}

const char *sendDicomDoneByTitle(const char *dataDir, const char *title, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  return call.send(call.format(0, "%s|dDicom|title|%s", call.device, call.field(title)), kCommandPlain);
}

const char *queryNextDicom(const char *dataDir, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  // The device name appears twice: as the line's prefix and as the deviceId field.
  const char *answer = call.send(call.format(0, "%s|qDicom1|deviceId|%s", call.device, call.device), kCommandPlain);
  return strcmp(answer, kQueueEmpty) == 0 ? kNothing : answer;
}

const char *queryDicomForDestination(const char *dataDir, const char *destination, int verbose, int quiet,
                                     int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  const char *answer =
      call.send(call.format(0, "%s|qDicom|destination|%s", call.device, call.field(destination)), kCommandPlain);
  return strcmp(answer, kDestinationEmpty) == 0 ? kNothing : answer;
}

int countDicomForDestination(const char *dataDir, const char *destination, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  // -1 marks a refusal, apart from the 0 that an answer without a number gives.
  if (!call.ready()) return -1;
  return leadingNumber(
      call.send(call.format(0, "%s|qDicomCt|destination|%s", call.device, call.field(destination)), kCommandPlain));
}

const char *getDicom(const char *dataDir, const char *uri, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  return received(call.send(call.format(0, "%s|DICOM|uri|%s", call.device, call.field(uri)), kCommandToFile));
}

int requestMove(const char *dataDir, const char *a, const char *b, const char *c, int verbose, int quiet,
                int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return -1;
  const char *answer = call.send(
      call.format(0, "%s|MOVE|%s/%s|%s", call.device, call.field(b), call.field(a), call.field(c)), kCommandPlain);
  return isEmpty(answer) ? -1 : leadingNumber(answer);
}

const char *queryRetrieve(const char *dataDir, const char *a, const char *b, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  // Only one leading '&' is removed, before the field is cleaned.
  if (b && b[0] == '&') ++b;
  return received(
      call.send(call.format(0, "%s|QR|%s|%s", call.device, call.field(a), call.field(b)), kCommandToMemory));
}

const char *getWorklist(const char *dataDir, const char *keys, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  return received(
      call.send(call.format(0, "%s|WORKLIST|keys|%s", call.device, call.field(keys)), kCommandToMemory));
}

const char *getStudiesSince(const char *dataDir, const char *time, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.ready()) return kVerbError;
  return received(call.send(call.format(kShortLine, "%s|STUDIES|time-since|%s", call.device, call.field(time)),
                            kCommandToMemory));
}

// ---- verb and payload ----

const char *sendVerb(const char *dataDir, const char *verb, const char *payload, int verbose, int quiet,
                     int *status) {
  Memory pool(16);
  // Room for verb, '|', payload and terminator; a null verb or payload counts as empty.
  size_t size = strlen(verb ? verb : "") + strlen(payload ? payload : "") + 2;
  char *line = pool.alloc(size);
  snprintf(line, size, "%s|%s", verb ? verb : "", payload ? payload : "");
  int ignored = 0;
  // The report names the verb argument; the line is not parsed.
  return sendAndReportCutOff(verb ? verb : "", line, status ? status : &ignored, dataDir ? dataDir : "", verbose, quiet,
                             kCommandPlain);
}

const char *sendEcho(const char *dataDir, const char *a, const char *b, int verbose, int quiet, int *status) {
  Call call(dataDir, verbose, quiet, status);
  if (!call.hasDevice()) return kNothing;
  // The 255-character cut applies to the payload "a|b|device|1"; sendVerb then puts "echo|" in
  // front of it.
  return call.sendVerb("echo", call.format(kEchoPayload, "%s|%s|%s|1", call.field(a), call.field(b), call.device));
}

static const char *sendCheckIn(const char *verb, const char *dataDir, const char *payload, int verbose, int quiet,
                               int *status) {
  Call call(dataDir, verbose, quiet, status);
  // A given payload is cleaned as one field and sent even without a device name. Null comes back
  // only when there is neither a payload nor a device name.
  if (!isEmpty(payload)) return call.sendVerb(verb, call.field(payload));
  if (!call.hasDevice()) return nullptr;
  return call.sendVerb(verb, call.format(kFqdnPayload, "fqdn=%s", call.device));
}

const char *sendHeartbeat(const char *dataDir, const char *payload, int verbose, int quiet, int *status) {
  return sendCheckIn("heartbeat", dataDir, payload, verbose, quiet, status);
}

const char *sendInit(const char *dataDir, const char *payload, int verbose, int quiet, int *status) {
  return sendCheckIn("init", dataDir, payload, verbose, quiet, status);
}

int sendFailure(const char *dataDir, int verbose, int quiet, int increment) {
  // A local status, so the function can return it and also base the file's new content on it.
  int status = 1;
  Call call(dataDir, verbose, quiet, &status);
  // A missing or non-numeric file reads as 0; a negative count is raised to 0.
  long failures = strtol(readSmallTxt(dataDir, datadir::kErrorFile, 1), nullptr, 10);
  if (failures < 0) failures = 0;
  // The increment stops at the int maximum.
  if (increment && failures < 2147483647L) ++failures;
  char count[24];
  snprintf(count, sizeof count, "%ld", failures);
  if (call.hasDevice())
    call.sendVerb("failure", call.format(kFailurePayload, "fqdn=%s&numFailedDicomAttempts=%s", call.device, count));
  // For example, a file holding "3" with increment becomes 4: "0" is written when the report went
  // through, "4" when it failed or nothing was sent.
  writeTxt(dataDir, datadir::kErrorFile, status == 0 ? "0" : count);
  return status;
}

// ---- JSON requests of the local API port ----

int jsonRequestType(const char *json, char *type, size_t size) {
  if (!type || size == 0) return 0;
  type[0] = '\0';
  // For {"request_type": "ping"} the key is found, the next quote opens the value and the one
  // after it closes it, which gives "ping".
  const char *key = strstr(json ? json : "", kRequestTypeKey);
  if (!key) return 0;
  const char *open = strchr(key + strlen(kRequestTypeKey), '"');
  if (!open) return 0;
  const char *close = strchr(open + 1, '"');
  if (!close) {
    // A missing closing quote still counts as a request type, "nothing".
    copyBounded(type, "nothing", size);
  } else {
    size_t n = static_cast<size_t>(close - open - 1);
    if (n > kRequestTypeMax) n = kRequestTypeMax;
    // The copy is cut to both the 127-character bound and the caller's buffer.
    if (n > size - 1) n = size - 1;
    memcpy(type, open + 1, n);
    type[n] = '\0';
  }
  return 1;
}

static int sameNoCase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

const char *sendJsonRequest(const char *dataDir, const char *json, int verbose, int quiet, int *status) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 1;
  if (!dataDir) dataDir = "";
  if (!json) json = "";

  char type[kRequestTypeMax + 1];
  // An unreadable type fails before the identity is even read.
  if (!jsonRequestType(json, type, sizeof type)) return kVerbError;

  Call call(dataDir, verbose, quiet, status);
  if (!call.hasDevice()) return kVerbError;
  const int queryAuthorization = sameNoCase(type, "query authorization");
  // A query authorization is refused with "false"; every other type with "error".
  const char *refusal = queryAuthorization ? kVerbFalse : kVerbError;
  const int exempt = sameNoCase(type, "activate") || sameNoCase(type, "inactivate") || sameNoCase(type, "getMyInfo");

  // A missing or freshly written activation is checked against the account
  // first. Only the cloud's own answer may deactivate the device: a check
  // that did not reach the cloud leaves displayName.txt alone.
  if (!exempt) {
    // The stored activation is kept as a pool copy while the nested request runs.
    char *stored = call.pool.strdup(readSmallTxt(dataDir, datadir::kDisplayName, 1));
    time_t written = fileModTime(dataDir, datadir::kDisplayName);
    // For example, a file written 30 seconds ago (30 < 60) is checked; so are a missing, empty or
    // undated file.
    if (isEmpty(stored) || written <= 0 || time(nullptr) - written < kFreshActivationSeconds) {
      int checkStatus = 1;
      char *info = call.pool.strdup(sendJsonRequest(dataDir, kGetMyInfo, verbose, quiet, &checkStatus));
      // Only a non-empty answer with status 0 counts. Otherwise the file is left alone and the
      // relay goes on.
      if (!isEmpty(info) && checkStatus == 0) {
        JsonDocument doc(info, static_cast<int>(strlen(info)));
        // An answer that does not parse removes the activation; a heartbeat is still relayed after
        // it.
        if (!doc.ok()) {
          if (fileHasData(dataDir, datadir::kDisplayName)) deleteFile(dataDir, datadir::kDisplayName);
          if (!sameNoCase(type, "heartbeat")) return refusal;
        } else {
          const char *account = jsonGetString(&doc, 0, "Account Name", 0);
          // A stored name starting with '~' is protected and is unprotected before use.
          const char *plain = stored[0] == '~' ? unprotectText(stored) : stored;
          if (isEmpty(account) && isEmpty(plain)) return refusal;
          // For a stored "name-acct", the text after the first '-' must equal the account. A
          // mismatch deletes the activation; a match for a query authorization answers true
          // without relaying. Nothing happens without a dash or an account.
          const char *dash = strchr(plain, '-');
          if (!isEmpty(account) && dash) {
            if (strcmp(dash + 1, account) != 0)
              deleteFile(dataDir, datadir::kDisplayName);
            else if (queryAuthorization)
              return kVerbTrue;
          }
        }
      }
    }
  }

  // Read again, because the check above may have deleted the file.
  char *display = readSmallTxt(dataDir, datadir::kDisplayName, 1);
  if (isEmpty(display) && !exempt && !sameNoCase(type, "heartbeat")) return refusal;
  const char *plain = display[0] == '~' ? unprotectText(display) : display;
  // The plain display name is cleaned as a path part of the first field; the JSON text is cleaned
  // with commandJson.
  const char *line = call.format(0, "API/%s/%s/1|%s|%s", call.device, call.field(plain), call.field(type),
                                 commandJson(json, &call.pool));
  const char *answer = call.send(line, kCommandPlain);
  // An empty answer makes the receiver host list refresh, and the same line is sent once more.
  if (isEmpty(answer)) {
    refreshReceiverHosts(dataDir, verbose, quiet);
    answer = call.send(line, kCommandPlain);
  }
  return isEmpty(answer) ? kVerbError : answer;
}
