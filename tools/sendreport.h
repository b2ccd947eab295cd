// The toolkit's transfer report (dcmsend --create-report-file): one block
// per instance ("Number : n", ..., "DIMSE Status : 0xhhhh (text)"), then a
// status summary. The toolkit's sender exits 0 once its requests went out,
// whatever the node answered; the report holds each answer.
#pragma once

#include <cstddef>
#include <string>

// A C-STORE response status that means the node keeps the object: success
// (0x0000, and 0x0001) or a warning (0xB0xx: coerced, elements discarded,
// data set does not match the class).
bool storeStatusAccepted(unsigned status);

// Whether the report names at least one instance and every instance has a
// response status, each of them accepted. Any other report - an instance
// without a status, a status that is no four-digit hex number, a status
// line outside an instance - is a failure; problem says which.
//
// A file name is printed into its block as it is, so lines can be
// slipped in through it: they can only add instances or statuses, each of
// which is checked, never hide the status the toolkit wrote.
bool everyStoreAccepted(const char *text, size_t size, std::string *problem);
