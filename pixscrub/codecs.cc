// The codecs that pixscrub uses: the toolkit's RLE, JPEG-LS and JPEG
// codecs and the JPEG 2000 codecs, each side registered once per run.

#include "pixscrub/codecs.h"

#include "dcmtk/dcmdata/dcrledrg.h"
#include "dcmtk/dcmdata/dcrleerg.h"
#include "dcmtk/dcmjpls/djdecode.h"
#include "dcmtk/dcmjpls/djencode.h"
#include "jpeg2000/djregj2k.h"

namespace {

// The JPEG encoders (JPEG 2000 behind them). A lossy JPEG output keeps the
// input's colour model: RGB stays RGB, YBR_FULL_422 keeps its halved
// chroma; anything else is written YBR_FULL, the toolkit's default.
void registerJpegEncoders(const OFString &photometric) {
  const E_CompressionColorSpaceConversion colour = photometric == "RGB" ? ECC_lossyRGB : ECC_lossyYCbCr;
  const bool halfChroma = photometric == "YBR_FULL_422";
  const E_SubSampling subsampling = halfChroma ? ESS_422 : ESS_444;
  DJEncoderRegistrationJ2K::registerCodecs(colour, EUC_never,
                                           OFTrue /* optimise Huffman tables */,
                                           0 /* smoothing */, 0 /* forced bit depth */,
                                           0 /* fragment size: one fragment per frame */,
                                           OFFalse /* offset table */, subsampling,
                                           halfChroma /* write YBR_FULL_422 */,
                                           OFFalse /* convert to Secondary Capture */,
                                           0 /* window type */, 0 /* window parameter */,
                                           0.0 /* VOI centre */, 0.0 /* VOI width */,
                                           0, 0, 0, 0 /* region left, top, width, height */,
                                           OFTrue /* use pixel values */,
                                           OFFalse /* modality rescale */,
                                           OFFalse /* accept wrong palette tags */,
                                           OFFalse /* ACR-NEMA compatibility */,
                                           OFTrue /* true lossless */);
}

}  // namespace

void registerScrubCodecs(const ScrubSettings &settings) {
  // RLE with the toolkit's defaults: encoder without a new SOP Instance
  // UID, one fragment per frame, an offset table, no Secondary Capture;
  // decoder without a new UID and without reversed byte order.
  DcmRLEEncoderRegistration::registerCodecs();
  DcmRLEDecoderRegistration::registerCodecs();

  // JPEG-LS with the toolkit's defaults: thresholds and reset chosen by the
  // codec, cooked encoding preferred, one fragment per frame, an offset
  // table, default UID handling, planar configuration restored.
  DJLSDecoderRegistration::registerCodecs();
  DJLSEncoderRegistration::registerCodecs();

  // The JPEG codecs, JPEG 2000 behind them. A JPEG 2000 input is encoded
  // back into its own transfer syntax after each frame batch.
  DJDecoderRegistrationJ2K::registerCodecs(settings.colorConversion, EUC_never, EPC_default,
                                           OFFalse /* predictor-6 workaround */);

  registerJpegEncoders("");
}

void matchScrubEncoders(const OFString &photometric) {
  DJEncoderRegistrationJ2K::cleanup();
  registerJpegEncoders(photometric);
}

void deregisterScrubCodecs() {
  DJDecoderRegistrationJ2K::cleanup();
  DJEncoderRegistrationJ2K::cleanup();
  DJLSDecoderRegistration::cleanup();
  DJLSEncoderRegistration::cleanup();
  DcmRLEEncoderRegistration::cleanup();
  DcmRLEDecoderRegistration::cleanup();
}
