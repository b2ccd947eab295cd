// The layer between the JPEG 2000 frame workers and OpenJPEG: decodes one
// codestream held in memory into the samples of one frame, and encodes one
// raw frame into a J2K codestream in memory.
//
// Codestreams come from the network. Decoding is told the size of the
// caller's buffer and the frame the data set announces, and refuses any
// codestream that would not fill exactly that buffer, or whose headers ask
// OpenJPEG for more than its own bytes can hold (codestream.h), before
// OpenJPEG allocates anything for it.
#pragma once

#include <stddef.h>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctypes.h"
#include "dcmtk/dcmimgle/diutils.h"

// The frame that the data set announces: Rows, Columns, Samples per Pixel
// and the bytes of one sample (1 for Bits Allocated 8, 2 for 16).
struct J2KFrameGeometry {
  Uint16 rows;
  Uint16 columns;
  Uint16 samplesPerPixel;
  Uint16 bytesPerSample;
};

class OPJSupport {
 public:
  enum Format { kUnrecognised, kJP2, kJ2K };

  // JP2 for the JP2 signature box (or its last four bytes) at the start,
  // J2K for a start-of-codestream marker followed by the image and tile
  // size marker; anything of 11 bytes or fewer is unrecognised.
  static Format probe(const Uint8 *data, size_t length);

  // Decodes the codestream into output, which holds outputSize bytes, as
  // the frame of geometry: samples interleaved by pixel, 16-bit samples as
  // words in host byte order, signed samples as their two's-complement bit
  // patterns. Returns output, or NULL when the codestream cannot be decoded,
  // does not decode to exactly that frame or is out of proportion to its
  // bytes (a frame of more than 64 MiB + 1024 per byte of the codestream
  // among them: see codestream.h); after a failure output holds
  // no sample of the codestream. *decodedSize (when given) is the number of
  // bytes written; *colorFlag (when given) becomes true when the samples
  // are RGB: the codestream's component transform was undone, sYCC was
  // converted, or a JP2 file declares sRGB.
  static Uint8 *decompress(Uint8 *output, size_t outputSize, const J2KFrameGeometry &geometry, const Uint8 *data,
                           size_t length, size_t *decodedSize, OFBool *colorFlag);

  // Encodes one frame, samples interleaved by pixel, as a reversible J2K
  // codestream (no JP2 boxes). bitsPerSample is the width of one sample in
  // frame: 8 or 16; colorModel MONOCHROME1, MONOCHROME2, RGB, YBR_FULL
  // or YBR_FULL_422. Returns a new array that the caller deletes with
  // delete[], and its length; NULL and length 0 on failure. precision
  // (0: bitsPerSample) is the components' precision: the low bits of each
  // sample, sign-extended when isSigned. componentTransform codes three
  // components with the reversible component transform (YBR_RCT).
  static Uint8 *compress(const Uint8 *frame, int bitsPerSample, Uint16 columns, Uint16 rows, Uint16 samplesPerPixel,
                         EP_Interpretation colorModel, OFBool isSigned, size_t &length, int precision = 0,
                         OFBool componentTransform = OFFalse);

  // The threads that OpenJPEG decodes and encodes one codestream with: the
  // processors this process may run on, lowered by the environment
  // variable "EDGE_J2K_THREADS" (a number from 1). They inherit the
  // caller's priority. The codestreams and samples do not depend on it.
  static int threadCount();

  // Codestreams coded side by side take one thread each: the codecs of the
  // calling thread use threads from now on (0: threadCount() again).
  static void setThreadsOfThisThread(int threads);

  // How many frames of samplesPerFrame samples each are coded side by side,
  // a thread each: threadCount() at most, and no more than the memory that
  // setSideBySideMemory allows holds their working copies (one at least).
  static int framesSideBySide(Uint64 samplesPerFrame, Uint64 frames);

  // The memory that the frames coded side by side share (default 256 MiB).
  static void setSideBySideMemory(Uint64 bytes);
};
