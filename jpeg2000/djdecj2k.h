// The JPEG 2000 decoder codecs of the toolkit's codec list: whole pixel
// data and single frames of "JPEG 2000 (Lossless or Lossy)" and "JPEG 2000
// (Lossless only)" into uncompressed pixel data, and the relabelling of
// lossless-only pixel data as lossless-or-lossy.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmjpeg/djcodecd.h"
#include "dcmtk/ofstd/ofvector.h"
#include "jpeg2000/OPJSupport.h"

// The items of a pixel sequence that hold one frame: first up to, and not
// including, end.
struct J2KFragmentRange {
  Uint32 first;
  Uint32 end;
};

// The fragment ranges of frames 0 to frames-1. A non-empty offset table
// decides (it must hold one offset per frame, each the start of an item);
// without one a single frame takes every fragment, and several frames each
// start at the first fragment and at every fragment that begins with a
// codestream or JP2 signature. Fails when a frame has no fragment.
OFCondition determineJ2KFrameFragments(DcmPixelSequence *pixSeq, Uint32 frames, OFVector<J2KFragmentRange> &ranges);

// Whether every codestream in pixSeq stays in proportion to its own bytes
// (codestream.h), each taken as one frame of the data set's Rows, Columns,
// Samples per Pixel and Bits Allocated. A codestream begins at every item
// that begins with a codestream or JP2 signature and takes the items up to
// the next, whatever the offset table or Number of Frames say: that is what
// any decoder can be handed, a repair's too. Read before anything is
// decoded. Codestreams whose headers cannot be read are left to decoding,
// which refuses them. OFFalse with the reason in problem. *ownBytes (when
// given) becomes the bytes of the codestreams from their start markers to
// their end markers (padding after them left out), the whole of those whose
// headers cannot be read.
OFBool j2kCodestreamsInProportion(DcmItem *dataset, DcmPixelSequence *pixSeq, OFString &problem,
                                  Uint64 *ownBytes = NULL);

class J2KSampleCoding;

// The sample coding of the first codestream of the data set's JPEG 2000
// pixel data, as its headers state it; false when the pixel data are no
// JPEG 2000 or its headers cannot be read or are out of proportion.
OFBool j2kSampleCodingOf(DcmItem *dataset, J2KSampleCoding &coding);

// Decodes frames firstFrame to firstFrame + count - 1 (from 0) of the data
// set's JPEG 2000 pixel data into frames, one each frameBytes bytes, as the
// decoders' decodeFrame decodes each: side by side, a thread a frame, as
// many as OPJSupport::framesSideBySide allows. startFragment as for
// decodeFrame. colorModels receives each frame's colour model. Stops at
// the first frame that fails, in frame order.
OFCondition j2kDecodeFrames(DcmItem *dataset, DcmPixelSequence *pixSeq, Uint32 firstFrame, Uint32 count,
                            Uint32 &startFragment, Uint8 *frames, Uint64 frameBytes, OFVector<OFString> &colorModels);

// How many frames the decoders have failed to decode in this process so
// far; *lastFrame (when given) receives the last of them (from 0). A
// caller that cannot see a frame's failure (the toolkit's image fills such
// a frame with zeros) compares the count before and after.
Uint64 j2kFramesNotDecoded(Uint32 *lastFrame);

// What both decoders share; they differ in their transfer syntax only.
// The toolkit's JPEG decoder base finds the precision in a JPEG marker and
// decodes a frame's first fragment alone; here the precision is Bits
// Allocated and a frame is every fragment of its range, joined.
class DJCodecDecoderJP2k : public DJCodecDecoder {
 public:
  virtual OFCondition decode(const DcmRepresentationParameter *fromRepParam, DcmPixelSequence *pixSeq,
                             DcmPolymorphOBOW &uncompressedPixelData, const DcmCodecParameter *cp,
                             const DcmStack &objStack, OFBool &removeOldRep) const;

  // startFragment 0 asks for a search of the frame's fragments; without an
  // offset table a non-zero value that can be the item where the frame
  // begins (one that begins a codestream) is taken as that item. On
  // success it names the item after the frame's last.
  virtual OFCondition decodeFrame(const DcmRepresentationParameter *fromParam, DcmPixelSequence *fromPixSeq,
                                  const DcmCodecParameter *cp, DcmItem *dataset, Uint32 frameNo,
                                  Uint32 &startFragment, void *buffer, Uint32 bufSize,
                                  OFString &decompressedColorModel) const;

  // Relabels lossless-only pixel data as lossless-or-lossy: fragments
  // copied byte for byte.
  virtual OFCondition encode(const E_TransferSyntax fromRepType, const DcmRepresentationParameter *fromRepParam,
                             DcmPixelSequence *fromPixSeq, const DcmRepresentationParameter *toRepParam,
                             DcmPixelSequence *&toPixSeq, const DcmCodecParameter *cp, DcmStack &objStack,
                             OFBool &removeOldRep) const;
  using DJCodecDecoder::encode;

  // From the codec's own syntax to an uncompressed one; and from lossless
  // only to lossless-or-lossy. The other way a lossy codestream would be
  // called lossless: that goes through decoding and encoding.
  virtual OFBool canChangeCoding(const E_TransferSyntax oldRepType, const E_TransferSyntax newRepType) const;

 private:
  // The toolkit's decode and decodeFrame, the only callers, are replaced
  // above: a frame decompressor needs the frame's geometry, which this
  // call does not carry. Answers NULL.
  virtual DJDecoder *createDecoderInstance(const DcmRepresentationParameter *toRepParam, const DJCodecParameter *cp,
                                           Uint8 bitsPerSample, OFBool isYBR) const;

  // decodeFrame, without the note of a failure.
  static OFCondition decodeOneFrame(DcmPixelSequence *fromPixSeq, const DcmCodecParameter *cp, DcmItem *dataset,
                                    Uint32 frameNo, Uint32 &startFragment, void *buffer, Uint32 bufSize,
                                    OFString &decompressedColorModel);
};

// "1.2.840.10008.1.2.4.91", JPEG 2000 (Lossless or Lossy).
class DJDecoderJP2k : public DJCodecDecoderJP2k {
 public:
  virtual E_TransferSyntax supportedTransferSyntax() const;
  virtual OFBool isLosslessProcess() const;
};

// "1.2.840.10008.1.2.4.90", JPEG 2000 (Lossless only).
class DJDecoderJP2kLossLess : public DJCodecDecoderJP2k {
 public:
  virtual E_TransferSyntax supportedTransferSyntax() const;
  virtual OFBool isLosslessProcess() const;
};
