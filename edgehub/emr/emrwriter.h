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
#pragma once

#include <string>

#include "edgehub/service/options.h"

// Writes the messages of the studies in answer (the text getStudiesSince
// returned) that were uploaded after start.
void writeEmrMessages(const EdgeConfig &config, const EdgeState &state, int type, double start, const char *answer);

// What the cloud's clock may run ahead of this one's.
constexpr double kTimeSinceSkewSeconds = 300;

// The latest time timeSince.txt may hold now.
double timeSinceLimit();

// The text timeSince.txt holds for a time: "%.3f" when that reads back as
// the same number, else as many decimals as it takes.
std::string formatTimeSince(double t);
