// Version stamps of the self-update items. The installer stamps an item
// with the UTC hour as "%Y%m%d:%H", and the cloud offers versions in the
// same fixed-width form, so that comparing the texts byte by byte orders
// them in time.
#pragma once

#include <cstddef>

// The longest version text taken from the cloud; a stamp is 11 characters.
constexpr size_t kVersionMax = 32;
constexpr char kNoVersion[] = "0";

// An offered version as it may be used: a text of 1 to kVersionMax digits
// and colons, or "0" for anything else (absent, empty, longer, or holding
// any other character). Offered versions go into stamps and requests.
const char *offeredVersion(const char *text);

// 1 when the offered version calls for the item: it is usable, not "0",
// and sorts after the stored one byte by byte.
int isNewerVersion(const char *offered, const char *stored);

// The three versions an item set is known by: the service program, the
// DICOM receiver and the data dictionary ("0" when unknown).
struct ItemVersions {
  const char *edgehub;
  const char *storescp;
  const char *dictionary;
};
