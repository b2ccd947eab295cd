/*
 * Adds the two JPEG 2000 codecs to the DCMTK codec list beside the toolkit's JPEG codecs, with one
 * decoding side and one encoding side. Each side's state lives in a file-scope record.
 * registerSide fills that record and cleanupSide empties it, and the two class methods of each
 * side just hand it their values. A second registerCodecs before cleanup returns at once and keeps
 * the first call's settings. Calling cleanup on an unregistered side does nothing.
 */
#include "jpeg2000/djregj2k.h"

#include <new>

#include "dcmtk/dcmdata/dccodec.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdecode.h"
#include "dcmtk/dcmjpeg/djencode.h"
#include "jpeg2000/djdecj2k.h"
#include "jpeg2000/djencj2k.h"

namespace {

// The JPEG 2000 part of one side's registration: the side's codec
// parameter and its two codecs, "1.2.840.10008.1.2.4.91" first.
struct Side {
  // Both functions check this flag first, so repeated calls to either one have no further effect.
  OFBool registered;
  DJCodecParameter *parameter;
  // Index 0 holds the lossy codec and index 1 the lossless one. An entry stays NULL when its
  // allocation failed, and both loops skip such entries.
  DcmCodec *codecs[2];
};

// Each side starts out unregistered, and only registerSide and cleanupSide change these records.
Side decoders = {OFFalse, NULL, {NULL, NULL}};
Side encoders = {OFFalse, NULL, {NULL, NULL}};

// Once per side: a parameter that cannot be created leaves the side
// unregistered; a codec that cannot be created is left out, and the codec
// list then finds none for its transfer syntax.
template <class Lossy, class Lossless, class MakeParameter, class RegisterToolkit>
void registerSide(Side &side, MakeParameter makeParameter, RegisterToolkit registerToolkit) {
  if (side.registered) return;
  side.parameter = makeParameter();
  // If the parameter cannot be created, nothing is registered and the flag stays false, so a later
  // call tries again from the start.
  if (!side.parameter) return;
  // The toolkit's JPEG registration runs only after the parameter exists and before any JPEG 2000
  // codec is added.
  registerToolkit();
  side.codecs[0] = new (std::nothrow) Lossy;
  side.codecs[1] = new (std::nothrow) Lossless;
  // The result of registration is ignored. Even if registering fails, the codec stays owned by the
  // side and is deleted at cleanup.
  for (DcmCodec *codec : side.codecs)
    if (codec) (void)DcmCodecList::registerCodec(codec, NULL, side.parameter);
  // The flag is set even when one or both codecs are missing, so cleanup still releases the
  // parameter and whichever codec does exist.
  side.registered = OFTrue;
}

void cleanupSide(Side &side, void (*cleanupToolkit)()) {
  if (!side.registered) return;
  // The toolkit's codecs are removed first, then this side's own codecs.
  cleanupToolkit();
  for (DcmCodec *&codec : side.codecs) {
    if (!codec) continue;
    (void)DcmCodecList::deregisterCodec(codec);
    // A codec is freed only after it has been taken out of the list. Setting the pointer to NULL
    // afterwards stops a later cleanup from deleting it twice.
    delete codec;
    codec = NULL;
  }
  // The parameter was handed to every registered codec, so it is deleted only after all of them
  // are deregistered.
  delete side.parameter;
  side.parameter = NULL;
  // Resetting the flag lets registerCodecs build the side again.
  side.registered = OFFalse;
}

}  // namespace

void DJDecoderRegistrationJ2K::registerCodecs(E_DecompressionColorSpaceConversion decompressionCSConversion,
                                              E_UIDCreation createSOPInstanceUID,
                                              E_PlanarConfiguration planarConfiguration,
                                              OFBool predictor6WorkaroundEnable) {
  registerSide<DJDecoderJP2k, DJDecoderJP2kLossLess>(
      decoders,
      [&] {
        // The compression conversion is fixed to ECC_lossyYCbCr. The other four values are the
        // caller's.
        return new (std::nothrow) DJCodecParameter(ECC_lossyYCbCr, decompressionCSConversion, createSOPInstanceUID,
                                                   planarConfiguration, predictor6WorkaroundEnable);
      },
      [&] {
        DJDecoderRegistration::registerCodecs(decompressionCSConversion, createSOPInstanceUID, planarConfiguration,
                                              predictor6WorkaroundEnable);
      });
}

// Cleanup passes in the toolkit's decoder cleanup so that it runs together with this side's
// cleanup.
void DJDecoderRegistrationJ2K::cleanup() { cleanupSide(decoders, DJDecoderRegistration::cleanup); }

void DJEncoderRegistrationJ2K::registerCodecs(
    E_CompressionColorSpaceConversion compressionCSConversion, E_UIDCreation createSOPInstanceUID,
    OFBool optimizeHuffman, int smoothingFactor, int forcedBitDepth, Uint32 fragmentSize, OFBool createOffsetTable,
    E_SubSampling sampleFactors, OFBool writeYBR422, OFBool convertToSC, unsigned long windowType,
    unsigned long windowParameter, double voiCenter, double voiWidth, unsigned long roiLeft, unsigned long roiTop,
    unsigned long roiWidth, unsigned long roiHeight, OFBool usePixelValues, OFBool useModalityRescale,
    OFBool acceptWrongPaletteTags, OFBool acrNemaCompatibility, OFBool trueLossless) {
  // The same values feed both this side's own parameter and the toolkit's registration.
  registerSide<DJEncoder2K, DJEncoder2KLossLess>(
      encoders,
      [&] {
        // As the toolkit's registration builds its own: the decompression
        // conversion, planar configuration and workarounds fixed.
        return new (std::nothrow) DJCodecParameter(
            compressionCSConversion, EDC_photometricInterpretation, createSOPInstanceUID, EPC_default, OFFalse,
            OFFalse, OFFalse, optimizeHuffman, smoothingFactor, forcedBitDepth, fragmentSize, createOffsetTable,
            sampleFactors, writeYBR422, convertToSC, windowType, windowParameter, voiCenter, voiWidth, roiLeft, roiTop,
            roiWidth, roiHeight, usePixelValues, useModalityRescale, acceptWrongPaletteTags, acrNemaCompatibility,
            trueLossless);
      },
      [&] {
        DJEncoderRegistration::registerCodecs(compressionCSConversion, createSOPInstanceUID, optimizeHuffman,
                                              smoothingFactor, forcedBitDepth, fragmentSize, createOffsetTable,
                                              sampleFactors, writeYBR422, convertToSC, windowType, windowParameter,
                                              voiCenter, voiWidth, roiLeft, roiTop, roiWidth, roiHeight,
                                              usePixelValues, useModalityRescale, acceptWrongPaletteTags,
                                              acrNemaCompatibility, trueLossless);
      });
}

// Cleanup passes in the toolkit's encoder cleanup so that it runs together with this side's
// cleanup.
void DJEncoderRegistrationJ2K::cleanup() { cleanupSide(encoders, DJEncoderRegistration::cleanup); }
