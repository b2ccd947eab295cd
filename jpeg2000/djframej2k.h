// The JPEG 2000 frame workers of the toolkit's JPEG codec framework: a
// frame decompressor that the decoder codecs create for each call, and a
// frame compressor for the encoder codecs. Each hands one frame to the
// OpenJPEG glue and turns the outcome into the toolkit's conditions.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djdecabs.h"
#include "dcmtk/dcmjpeg/djencabs.h"
#include "dcmtk/dcmjpeg/djutils.h"
#include "jpeg2000/OPJSupport.h"

// Rearranges one frame of samplesPerPixel samples per pixel, each of
// bytesPerSample bytes, from colour-by-pixel to colour-by-plane (toPlanes)
// or back. scratch holds as many bytes as the frame; it cannot fail.
void rearrangeJ2KFrame(Uint8 *frame, Uint8 *scratch, size_t pixels, Uint16 samplesPerPixel, size_t bytesPerSample,
                       OFBool toPlanes);

// The JPEG 2000 processes, numbered on from the toolkit's JPEG processes.
enum EJ_JP2kMode { EJM_JP2K = EJM_lossless + 1, EJM_JP2K_lossless };

class DJDecompressJP2k : public DJDecoder {
 public:
  // frame is what the data set announces; a codestream that does not
  // decode to exactly that frame fails.
  DJDecompressJP2k(const DJCodecParameter &cp, OFBool isYBR, const J2KFrameGeometry &frame);
  virtual ~DJDecompressJP2k();

  // Keeps no state between frames.
  virtual OFCondition init();

  // Decodes one whole codestream (JP2 or J2K) into the frame buffer, which
  // must hold exactly the announced frame. Never suspends. The signed flag
  // is not needed: signed samples come back as their two's-complement bit
  // patterns.
  virtual OFCondition decode(Uint8 *compressedFrameBuffer, Uint32 compressedFrameBufferSize,
                             Uint8 *uncompressedFrameBuffer, Uint32 uncompressedFrameBufferSize, OFBool isSigned);

  // 2, whatever the precision: the glue writes 16-bit samples as words in
  // host byte order, so callers never swap.
  virtual Uint16 bytesPerSample() const;

  // RGB once a decoded codestream turned out RGB; EPI_Unknown otherwise.
  virtual EP_Interpretation getDecompressedColorModel() const;

 private:
  DJDecompressJP2k(const DJDecompressJP2k &);
  DJDecompressJP2k &operator=(const DJDecompressJP2k &);

  const DJCodecParameter *cparam;
  OFBool isYBR;  // kept for the framework; the glue tells the colours
  J2KFrameGeometry frame;
  EP_Interpretation decompressedColorModel;
};

class DJCompressJP2K : public DJEncoder {
 public:
  // bitsPerSample is Bits Allocated of the data set (8 or 16); mode and
  // quality are kept: every codestream is reversible.
  DJCompressJP2K(const DJCodecParameter &cp, EJ_JP2kMode mode, Uint8 quality, Uint8 bitsPerSample);
  virtual ~DJCompressJP2K();

  // Encode one frame, samples interleaved by pixel, at the compressor's
  // bits per sample whatever the overload; pixelRepresentation 1 makes
  // the codestream's components signed. On success *to is a new array
  // that the caller deletes with delete[]; on failure it is NULL, length 0
  // and the result "Virtual Memory exhausted".
  OFCondition encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                     Uint16 *image_buffer, Uint8 *&to, Uint32 &length, Uint16 pixelRepresentation);
  OFCondition encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                     Uint8 *image_buffer, Uint8 *&to, Uint32 &length, Uint16 pixelRepresentation);

  // The toolkit's calls carry no pixel representation: its image-based
  // encoding hands over unsigned samples.
  virtual OFCondition encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                             Uint16 *image_buffer, Uint8 *&to, Uint32 &length);
  virtual OFCondition encode(Uint16 columns, Uint16 rows, EP_Interpretation colorSpace, Uint16 samplesPerPixel,
                             Uint8 *image_buffer, Uint8 *&to, Uint32 &length);

  virtual Uint16 bytesPerSample() const;
  virtual Uint16 bitsPerSample() const;

  // Codes the components at precision bits (0: bits per sample), signed
  // or not whatever the pixel representation, and with the reversible
  // component transform when asked; for the next frames encoded.
  void setSampleCoding(Uint8 precision, OFBool isSigned, OFBool componentTransform);

 private:
  DJCompressJP2K(const DJCompressJP2K &);
  DJCompressJP2K &operator=(const DJCompressJP2K &);

  const DJCodecParameter *cparam;
  EJ_JP2kMode mode;
  Uint8 quality;
  Uint8 bitsPerSampleValue;
  Uint8 precision;
  bool signFromCoding;
  OFBool isSigned;
  OFBool componentTransform;
};
