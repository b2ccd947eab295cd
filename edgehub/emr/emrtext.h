// The texts of the EMR result writers: what a study of the cloud's study
// list gives (its derived values), and the HL7 result message of each EMR
// type built from them. No files, no cloud: the writer (edgehub/emr/emrwriter.h)
// does those.
//
// Every value from the cloud is JSON-decoded and then HL7-escaped with the
// encoding characters of the message's type; the joins the messages make
// (name components, provider and service codes) stay joins.
#pragma once

#include <string>

#include "core/base/json.h"

struct EmrStudy {
  std::string dt;          // YYYYMMDDHHMMSS, or study_datetime as it came when short
  std::string dashedDt;    // YYYY-MM-DD-HH-MM-SS, likewise
  std::string dob;         // YYYYMMDD from the separated form, else as it came
  std::string id;          // the study identifier as text
  std::string link;        // the viewer base and the permalink from "/permalinks/" on
  std::string key;         // the study key (its Study Instance UID)
  std::string description;
  std::string patientId;
  std::string accession;
  std::string first, last, middle, sex;
  std::string rlast, rfirst, rmiddle, rtext;  // referring physician
};

// The uploaded_timestamp of a study object: a finite number above 0, else 0.
double emrStudyTimestamp(JsonDocument *doc, int study);

// Reads a study object (numericId: the lower-case list, whose ids are
// numbers) into *out. Returns null when the study can be written, else why
// it is skipped, as the verbose line to print: a member that is present but
// no well-formed value, no id, no permalink, a permalink without
// "/permalinks/" or too short to hold a study key, a key that cannot be
// one, no last name.
const char *readEmrStudy(JsonDocument *doc, int study, bool numericId, const std::string &viewerBase, EmrStudy *out);

// The derivations, one by one.
void emrDateTimes(const std::string &studyDateTime, std::string *dt, std::string *dashed);
std::string emrBirthDate(const std::string &dob);
// The study key of a permalink; false when the permalink is too short to
// hold one.
bool emrStudyKey(const std::string &permalink, std::string *key);
// RLAST, RFIRST, RMIDDLE and RTEXT from a non-empty composite.
void emrCleanReferring(const std::string &composite, EmrStudy *s);

// What the messages take besides the study.
struct EmrMessageSettings {
  std::string facility;          // OSTI's receiving facility
  std::string orderingProvider;  // Meditouch's default ordering provider
  std::string account;           // Meditouch's account code (plain)
  std::string deviceName;        // Sevocity's sending facility
  std::string uniq;              // the unique name of this message
};

struct EmrMessage {
  std::string text;      // segments, each ended by a line feed
  std::string fileName;  // in the HL7 output directory
};

// The name a type goes by in logs; null for the types without a message
// (none, Report-Export, Downlink, Scheduling).
const char *emrTypeName(int type);
// The encoding characters of a type's messages.
const char *emrEncoding(int type);

// The message of a type with a message. The provider and test codes come
// from the code maps in force (edgehub/emr/emrcodes.h). false for other types.
bool buildEmrMessage(int type, const EmrStudy &s, const EmrMessageSettings &settings, EmrMessage *out);

// The share metadata of a Report-Export study: one member per line, all
// values strings; withShare adds sop_instance_uid and share.
std::string emrShareMetadata(const EmrStudy &s, bool withShare);
