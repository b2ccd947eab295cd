// The texts of sharing and picture sets: reading a sharing list, the
// sharing request built from it, the name field (file metadata) of a
// non-DICOM upload, and the patient information (PINFO.JSON) of a picture
// set. Texts only, no files, so that the readers can be fuzzed alone.
//
// Everything here comes from the workstation and is hostile until read: a
// sharing list and a PINFO.JSON must be strict JSON objects, values copied
// into a request are strict JSON already, and every value written into a
// text is JSON-escaped, so that what this builds is always strict JSON.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/base/keyvalues.h"

constexpr const char kSharingRequestType[] = "sharing";
// Stands for the report of a pre-share among the request's instances.
constexpr const char kReportPlaceholder[] = "PUT_REPORT_SOP_HERE";

// What a sharing list asks for.
struct SharingList {
  bool preshare = false;
  bool shareReport = false;
  // The pre-share's study UID (a valid UID), "" when there is none.
  std::string studyUid;
  // The request's members before "sop_instance_uids", from the opening
  // brace to the comma after the last of them, on one line.
  std::string requestHead;
  // The patient_information object on one line, "{ }" when absent.
  std::string patientInformation;
  // The listed paths, decoded, in list order ("" for an empty entry).
  std::vector<std::string> files;
};

// Reads a sharing list. False when the text is no strict JSON object
// (problem then empty), or, with the reason in problem, when an entry of
// "files" is no string, patient_information is no object, or a pre-share's
// study_instance_uid is no valid UID. A reason never quotes the list: it
// holds patient data.
bool readSharingList(const std::string &text, SharingList *list, std::string *problem);

// The sharing request of a list: its head, then "sop_instance_uids" with the
// UIDs in order and, for a pre-share with share_report, the report's
// placeholder. One line.
std::string sharingRequest(const SharingList &list, const std::vector<std::string> &uids);

// True when text is a request of the kind the sharing lists give: a strict
// JSON object whose first member is "request_type" with the value
// "sharing" (the relay takes the first request_type in the text as the
// request's type).
bool isSharingRequest(const std::string &text);

// The name field of a non-DICOM upload: {"sop_instance_id":..,
// "file_suffix":..,"patient_information":..} on one line.
std::string fileMetadata(const std::string &uid, const std::string &suffix, const std::string &patientInformation);

// The suffix of a file name from its last '.', the point included; every
// character other than a letter, a digit, '-' and '_' after it becomes '_',
// and it is cut to 16 characters. "" when the name has no '.'.
std::string fileSuffix(const std::string &name);

// A patient-information text as the metadata carries it: the object on one
// line; "" when the text is no strict JSON object.
std::string patientInformationLine(const std::string &text);

// A date of birth as PINFO.JSON carries it: a value that is not 10
// characters long and has three '-'-separated pieces becomes the year piece
// and the numbers of the other two as two digits each ("1980-3-7" gives
// "1980-03-07"); any other value stays as it is.
std::string dateOfBirth(const std::string &born);

// The PINFO.JSON of a picture set from the key=value lines of its data.kst
// (ID, lastname, firstname, born, patientid, surgeon, procedure), with the
// given study UID; the acquisition date is the local time of ID, or of now
// when ID is no number. "" when lastname is empty. Values that are no UTF-8
// have their stray bytes replaced by U+FFFD.
std::string pictureSetInfo(const KeyValues<char> &kst, const std::string &studyUid, time_t now);
