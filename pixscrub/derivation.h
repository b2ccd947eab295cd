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

// The image's write back rewrites attributes of the source that the pixel
// work leaves as they were: it prints the pixel spacings anew in its own
// number format, and gives a single-frame image a Number of Frames that the
// source did not have (which makes a Frame Increment Pointer required).
// Puts the source's back into the first batch copy's data set: the
// spacings and aspect ratio unless the image was scaled, and Number of
// Frames taken away again from a single-frame image that had none.
void keepSourceAttributes(DcmDataset &dataset, DcmDataset &source, bool scaled, Sint32 frames);
