// The codecs that pixscrub registers with the toolkit.
#pragma once

#include "pixscrub/settings.h"

void registerScrubCodecs(const ScrubSettings &settings);
// Registers the JPEG encoders again for an input of this Photometric
// Interpretation, so that a lossy JPEG output keeps the input's colour model.
void matchScrubEncoders(const OFString &photometric);
void deregisterScrubCodecs();
