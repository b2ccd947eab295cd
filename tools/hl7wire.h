// What reportwire and measurewire share: the encoding characters of a
// message, the segments that name the patient and the study of a DICOM
// data set, and the message file, created whole under a name that no other
// file has. Values are escaped with the core's HL7 escaper.
#pragma once

#include "dcmtk/config/osconfig.h"

#include <string>

#include "dcmtk/dcmdata/dcdatset.h"

namespace hl7wire {

// The encoding characters of the messages these tools write.
constexpr const char kEncoding[] = "^~\\&";

// The encoding characters (MSH-2: component, repetition, escape,
// subcomponent) of a message; false when the text does not begin with
// "MSH|" followed by four distinct printable characters other than '|'.
bool readEncoding(const std::string &message, std::string *encoding);

// The local time as HL7 writes it: YYYYMMDDHHMMSS.
std::string timestamp();

// A message control id unique on this host for a while: time and process.
std::string controlId();

// "MSH", "PID" and "OBR" of a result message (type ORU^R01) about the
// data set's patient and study (all empty without one), each ended by a
// carriage return; the OBR carries the service text (e.g. "PDF^Report") as
// its universal service id.
std::string resultHeader(DcmItem *dataset, const std::string &service);

// Writes the message into dir as "<name><suffix>", or, when that name is
// taken, "<name>.<n><suffix>" with the first free n: whole or not at all,
// never over another file. The name is the value made safe for a file
// name. The path written, or "" (with the reason in *problem).
std::string writeMessage(const std::string &dir, const std::string &value, const std::string &suffix,
                         const std::string &message, std::string *problem);

}  // namespace hl7wire
