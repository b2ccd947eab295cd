// Two services of the EMR result writers: the report conversion, which
// hands a study's PDF report in the HL7 cache to the outside program
// reportwire, and the cleaning of the HL7 cache.
#pragma once

#include <string>

#include "edgehub/service/options.h"

// reportwire's time limit.
constexpr unsigned kReportwireSeconds = 300;
// How long files stay in the HL7 cache: 4 hours, or 5 days while an HL7
// input directory is set (its report messages find their studies there).
constexpr long kHl7CacheSeconds = 14400;
constexpr long kHl7CacheInputSeconds = 432000;

// With -P or -O: keeps the message as "<key>.pdf.txt" in the HL7 cache and,
// when the cache holds the study's PDF "<key>.pdf" with content, runs
// reportwire from the process directory on it (argument vector, time limit,
// its output in PCMD_R.OUT of the data directory), which writes its message
// into outputDir (the HL7 output directory, by the pinned path of the
// descriptor the writer opened it by; "" when it could not be opened: no
// run). A failure sends the cloud log "EMR
// Skyvar: reportwire FAILED". The key is a safe file name there
// (core/dicom/safename.h).
void runReportwire(const EdgeConfig &config, const EdgeState &state, const std::string &key,
                   const std::string &message, const std::string &outputDir);

// Removes the entries of dir that are files or links (a link itself, never
// what it names) and were last changed longer ago than the cache's limit.
// Sub-directories stay.
void cleanHl7Cache(const EdgeConfig &config, const char *dir);
