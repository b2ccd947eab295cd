// The codecs that pixscrub registers with the toolkit.
#pragma once

#include "pixscrub/settings.h"

void registerScrubCodecs(const ScrubSettings &settings);
void deregisterScrubCodecs();
