// Registration of the JPEG codecs with the toolkit's codec list: on each
// side the toolkit's six JPEG codecs, through the toolkit's own
// registration, and behind them the two JPEG 2000 codecs, each side with a
// codec parameter of its own that holds the same values. A side registers
// once; its clean-up removes and deletes what it registered, after which
// it can be registered again.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djutils.h"

class DJDecoderRegistrationJ2K {
 public:
  static void registerCodecs(E_DecompressionColorSpaceConversion decompressionCSConversion,
                             E_UIDCreation createSOPInstanceUID, E_PlanarConfiguration planarConfiguration,
                             OFBool predictor6WorkaroundEnable);
  static void cleanup();
};

class DJEncoderRegistrationJ2K {
 public:
  // The arguments of the toolkit's JPEG encoder registration, in its order.
  static void registerCodecs(E_CompressionColorSpaceConversion compressionCSConversion,
                             E_UIDCreation createSOPInstanceUID, OFBool optimizeHuffman, int smoothingFactor,
                             int forcedBitDepth, Uint32 fragmentSize, OFBool createOffsetTable,
                             E_SubSampling sampleFactors, OFBool writeYBR422, OFBool convertToSC,
                             unsigned long windowType, unsigned long windowParameter, double voiCenter,
                             double voiWidth, unsigned long roiLeft, unsigned long roiTop, unsigned long roiWidth,
                             unsigned long roiHeight, OFBool usePixelValues, OFBool useModalityRescale,
                             OFBool acceptWrongPaletteTags, OFBool acrNemaCompatibility, OFBool trueLossless);
  static void cleanup();
};
