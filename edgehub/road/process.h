// Processing of one received DICOM file: the attribute probe, the
// processed marks, the crop query, the scrub batch (pixscrub) in the
// anonymising mode, and the transcode batch (transcodr) in the optimising
// and retain modes.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

#include "edgehub/service/options.h"

// The ten keywords of the probe, in the order asked (ended by "").
extern const char *const kProcessKeywords[];

// The model name that marks a file the scrubber already wrote.
constexpr const char kSkyvarModelMark[] = "CALVIX SKYVAR";
// Files older than this many seconds are not re-encoded.
constexpr time_t kTranscodeAgeLimit = 1800;

// The working files of one worker index (batch, tool outputs, attribute
// dump) are used by one processing at a time: the queue worker of Q and the
// export watcher share index 0, and an abandoned worker shares its index
// with its replacement. Held around every processFile; a caller that must
// keep a file's whole handling in one piece holds it too (it is recursive).
std::recursive_mutex &workingFilesLock(int workerIndex);

// The command line of the scrub batch, every value one quoted argument.
std::string scrubCommand(const EdgeConfig &config, const char *path, const char *tPath, const char *crop,
                         bool structuredReport, const char *pseudonym, int workerIndex);
// The command line of the transcode batch.
std::string transcodeCommand(const EdgeConfig &config, const EdgeState &state, const char *path,
                             int workerIndex);

// Takes the file at path through the active processing modes. pseudonym is
// the export watcher's file name ("" from the queue workers); modTime the
// file's modification time as the caller read it (0: read here). Returns 0
// when the file is to be passed on, 1 when it cannot be processed in the
// anonymising mode: it was moved into the quarantine (edgehub/road/quarantine.h)
// and is gone from path, the reason and its kept name went to the cloud;
// kProcessLater when the cloud could not be asked for the crop values, a
// signal ended its scrub (up to the third time), a tool failed while its
// working files could not be written (a test write fails there; or, up to
// the third pass, little is free or the tool named a disk error; told to
// the cloud once) or it could not be put into the quarantine: the file is
// left as it was for a later pass.
// *passUnprocessed (when given) is
// set when the file is passed on without its re-encoding in the optimising
// mode.
constexpr int kProcessLater = 2;
int processFile(const char *path, const char *pseudonym, int workerIndex, time_t modTime, int *passUnprocessed);
// The same with explicit settings records.
int processFile(const EdgeConfig &config, const EdgeState &state, const char *path, const char *pseudonym,
                int workerIndex, time_t modTime, int *passUnprocessed);

// A text sent to the cloud in the anonymising mode: the attribute dump
// keeps only the lines of the non-identifying keywords of the probe, and
// every patient value known (name, its components, ID) is masked.
std::string withoutPatientData(const std::string &text, const char *patientName, const char *patientId);
// The dump lines whose keyword is one of the probe's non-patient keywords,
// each as its tag and keyword alone ("(0008,0060) Modality"): no value of
// the file, whatever its element, goes to the cloud.
std::string safeDumpLines(const std::string &dump);
