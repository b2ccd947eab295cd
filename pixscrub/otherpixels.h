// Pixels that a data set holds at its top level beside Pixel Data: Float
// Pixel Data (7fe0,0008), Double Float Pixel Data (7fe0,0009), and the
// Variable Pixel Data (gggg,0010) of a retired pixel group, which the
// de-identification removes (anonymize.h).
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/ofstd/ofstring.h"
#include "pixscrub/settings.h"

// Whether the data set holds pixels at its top level: Pixel Data, Float
// Pixel Data or Double Float Pixel Data.
bool holdsTopLevelPixels(DcmDataset &dataset);

// Blanks the float pixel data of the data set as the pixel work asked of
// the run blanks Pixel Data: a rub-out (crop values alone) sets the same
// strips and band of every frame to 0.0, computed from Rows and Columns as
// for Pixel Data; values that describe no image (no Rows or Columns) all
// become 0.0, whatever the pixel work. Returns "" when that is done (or
// there is nothing to do); otherwise why the run is refused, naming the
// element by its tag: a clip region or a scaling, which only Pixel Data
// follows through the image; values that are not Rows x Columns x Number
// of Frames samples of one a pixel, or not held as values that can be
// blanked; a retired Variable Pixel Data, which no pixel work blanks.
// Called with pixel work asked, after the de-identification.
OFString blankOtherPixels(DcmDataset &dataset, const ScrubSettings &settings);
