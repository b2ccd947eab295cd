// The EMR result writers: after each study query of an EMR pass, every
// newly uploaded study of the cloud's list becomes what the configured EMR
// system expects - an HL7 result message in the HL7 output directory (and,
// for OSTI, pushed to the partner), or for Report-Export the small study
// files that the export watcher and the HL7 report input look up - and
// timeSince.txt moves on to the newest study done.
//
// Studies are handled in ascending order of their uploaded timestamp, and
// timeSince.txt moves to a timestamp only once every study with it is done:
// a study whose files could not be written, or whose message the partner
// did not take, ends the pass without moving it, so the next pass asks for
// that study again. The time is written so that it reads back as the same
// number (never rounded down, which would send the last study every pass).
// Passes run one at a time, and timeSince.txt never moves back.
//
// Nor does it move past the current time and kTimeSinceSkewSeconds: a study
// stamped later than that (a cloud's forged or broken stamp) is handled but
// leaves timeSince.txt where it was, so one such stamp cannot hide every
// study to come.
//
// Such a study stays after timeSince.txt, and the cloud returns it at every
// pass until the clock comes within the allowance of it: the writer keeps
// the studies it wrote while they lay beyond the limit in studiesAhead.txt
// of the data directory (one line each: the stamp as timeSince.txt would
// hold it, "|", the study key), and a study found there with the same stamp
// is not written again. It stays there while a query can return it, that
// is while its stamp is later than the start of the pass (a study counts
// only when it is later than the start); the pass that finds it within the
// limit moves timeSince.txt to it, and the next one drops it. The record
// holds at most kStudiesAheadMax studies, each key at most
// kStudiesAheadKeyMax bytes: a study beyond the limit that cannot be
// recorded is not written yet - it is written once its stamp comes within
// the limit, nothing after it is held up - and a cloud log tells how many
// wait so (once, until that number changes).
#pragma once

#include <cstddef>
#include <string>

#include "edgehub/service/options.h"

// Writes the messages of the studies in answer (the text getStudiesSince
// returned) that were uploaded after start.
void writeEmrMessages(const EdgeConfig &config, const EdgeState &state, int type, double start, const char *answer);

// What the cloud's clock may run ahead of this one's.
constexpr double kTimeSinceSkewSeconds = 300;

// The latest time timeSince.txt may hold now.
double timeSinceLimit();

// The bounds of studiesAhead.txt: studies, and bytes of a study key (a
// Study Instance UID has at most 64).
constexpr size_t kStudiesAheadMax = 100;
constexpr size_t kStudiesAheadKeyMax = 256;

// The text timeSince.txt holds for a time: "%.3f" when that reads back as
// the same number, else as many decimals as it takes.
std::string formatTimeSince(double t);
