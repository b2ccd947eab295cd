// What the output records about its derivation: the frame count of the
// whole image, a description of the pixel operation, Image Type DERIVED
// and, when asked, a new SOP Instance UID that refers to the source.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/ofstd/ofstring.h"

// Derivation Description holds at most this many characters.
constexpr size_t kDerivationDescriptionMax = 1024;

// Updates the first batch copy's data set. frames is the image's total
// frame count; derivationText the words of the batch's pixel operation
// (nothing is described when it is empty).
void updateDerivationAttributes(DcmDataset &dataset, Sint32 frames, const OFString &derivationText,
                                bool newSopInstanceUid);
