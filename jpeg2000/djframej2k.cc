/*
 * Adapts the OpenJPEG glue to the toolkit's frame decoder and frame encoder interfaces, and
 * provides the interleaving helper that the encoder uses. The decompressor passes each codestream
 * and the announced frame geometry to the glue and records whether the result was RGB. The
 * compressor takes a sample coding once, through setSampleCoding before encoding, and applies it
 * to every later frame. Each encode overload funnels into the byte-buffer variant, which returns
 * the glue's codestream or a memory error.
 */
#include "jpeg2000/djframej2k.h"

#include <string.h>

#include "dcmtk/dcmdata/dcerror.h"

void rearrangeJ2KFrame(Uint8 *frame, Uint8 *scratch, size_t pixels, Uint16 samplesPerPixel, size_t bytesPerSample,
                       OFBool toPlanes) {
  const size_t size = pixels * samplesPerPixel * bytesPerSample;
  // The whole frame is copied first, because writing in place would overwrite samples not yet
  // read.
  memcpy(scratch, frame, size);
  for (size_t i = 0; i < pixels; i++)
    for (size_t p = 0; p < samplesPerPixel; p++) {
      // Example: 4 pixels of 3 one-byte samples; sample 1 of pixel 2 sits at 7 by pixel and at 6
      // by plane.
      const size_t byPixel = (i * samplesPerPixel + p) * bytesPerSample, byPlane = (p * pixels + i) * bytesPerSample;
      memcpy(frame + (toPlanes ? byPlane : byPixel), scratch + (toPlanes ? byPixel : byPlane), bytesPerSample);
    }
}

DJDecompressJP2k::DJDecompressJP2k(const DJCodecParameter &cp, OFBool ybr, const J2KFrameGeometry &geometry)
    : cparam(&cp), isYBR(ybr), frame(geometry), decompressedColorModel(EPI_Unknown) {}

DJDecompressJP2k::~DJDecompressJP2k() {}

OFCondition DJDecompressJP2k::init() { return EC_Normal; }

OFCondition DJDecompressJP2k::decode(Uint8 *compressedFrameBuffer, Uint32 compressedFrameBufferSize,
                                     Uint8 *uncompressedFrameBuffer, Uint32 uncompressedFrameBufferSize,
                                     OFBool /* isSigned */) {
  OFBool rgb = OFFalse;
  // Every failure of the glue, whatever its cause, is reported as exhausted memory.
  if (!OPJSupport::decompress(uncompressedFrameBuffer, uncompressedFrameBufferSize, frame, compressedFrameBuffer,
                              compressedFrameBufferSize, NULL, &rgb))
    return EC_MemoryExhausted;
  // Set but never cleared, so one RGB frame keeps the model RGB for the instance's later frames.
  if (rgb) decompressedColorModel = EPI_RGB;
  return EC_Normal;
}

Uint16 DJDecompressJP2k::bytesPerSample() const { return 2; }

EP_Interpretation DJDecompressJP2k::getDecompressedColorModel() const { return decompressedColorModel; }

DJCompressJP2K::DJCompressJP2K(const DJCodecParameter &cp, EJ_JP2kMode m, Uint8 q, Uint8 bits)
    : cparam(&cp), mode(m), quality(q), bitsPerSampleValue(bits), precision(0), signFromCoding(false),
      isSigned(OFFalse), componentTransform(OFFalse) {}

void DJCompressJP2K::setSampleCoding(Uint8 bits, OFBool sign, OFBool transform) {
  precision = bits;
  signFromCoding = true;
  isSigned = sign;
  componentTransform = transform;
}

DJCompressJP2K::~DJCompressJP2K() {}

OFCondition DJCompressJP2K::encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                                   Uint8 *image_buffer, Uint8 *&to, Uint32 &length, Uint16 pixelRepresentation) {
  to = NULL;
  length = 0;
  size_t size = 0;
  // A sample coding, once set, decides the sign over the data set's Pixel Representation.
  const OFBool sign = signFromCoding ? isSigned : OFBool(pixelRepresentation != 0);
  Uint8 *codestream = OPJSupport::compress(image_buffer, bitsPerSampleValue, columns, rows, samplesPerPixel,
                                           colorSpace, sign, size, precision, componentTransform);
  if (!codestream) return EC_MemoryExhausted;
  to = codestream;
  // The glue's size narrows to the 32-bit length of the toolkit's interface.
  length = static_cast<Uint32>(size);
  return EC_Normal;
}

OFCondition DJCompressJP2K::encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                                   Uint16 *image_buffer, Uint8 *&to, Uint32 &length, Uint16 pixelRepresentation) {
  // The words are passed as bytes; bitsPerSampleValue, not the buffer type, decides how the glue
  // reads them.
  return encode(columns, rows, colorSpace, samplesPerPixel, reinterpret_cast<Uint8 *>(image_buffer), to, length,
                pixelRepresentation);
}

OFCondition DJCompressJP2K::encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                                   Uint16 *image_buffer, Uint8 *&to, Uint32 &length) {
  // The framework's calls code the samples as unsigned unless a sample coding says otherwise.
  return encode(columns, rows, colorSpace, samplesPerPixel, image_buffer, to, length, 0);
}

OFCondition DJCompressJP2K::encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                                   Uint8 *image_buffer, Uint8 *&to, Uint32 &length) {
  return encode(columns, rows, colorSpace, samplesPerPixel, image_buffer, to, length, 0);
}

// Up to 8 bits take one byte; 9 to 16 take two.
Uint16 DJCompressJP2K::bytesPerSample() const { return bitsPerSampleValue < 9 ? 1 : 2; }

Uint16 DJCompressJP2K::bitsPerSample() const { return bitsPerSampleValue; }
