// The toolkit's codecs that pixscrub uses: RLE, JPEG-LS and JPEG, each
// side registered once per run.

#include "pixscrub/codecs.h"

#include "dcmtk/dcmdata/dcrledrg.h"
#include "dcmtk/dcmdata/dcrleerg.h"
#include "dcmtk/dcmjpeg/djdecode.h"
#include "dcmtk/dcmjpeg/djencode.h"
#include "dcmtk/dcmjpls/djdecode.h"
#include "dcmtk/dcmjpls/djencode.h"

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

  DJDecoderRegistration::registerCodecs(settings.colorConversion, EUC_never, EPC_default,
                                        OFFalse /* predictor-6 workaround */);

  DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_never,
                                        OFTrue /* optimise Huffman tables */,
                                        0 /* smoothing */, 0 /* forced bit depth */,
                                        0 /* fragment size: one fragment per frame */,
                                        OFFalse /* offset table */, ESS_444,
                                        OFFalse /* write YBR_FULL_422 */,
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

void deregisterScrubCodecs() {
  DJDecoderRegistration::cleanup();
  DJEncoderRegistration::cleanup();
  DJLSDecoderRegistration::cleanup();
  DJLSEncoderRegistration::cleanup();
  DcmRLEEncoderRegistration::cleanup();
  DcmRLEDecoderRegistration::cleanup();
}
