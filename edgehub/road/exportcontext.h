// What the export pass and the sharing of the export tree read: the
// service's settings and state.
#pragma once

#include "edgehub/service/options.h"

// The settings a pass reads.
struct ExportContext {
  EdgeConfig *config = nullptr;
  EdgeState *state = nullptr;
};
