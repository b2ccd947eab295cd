// The JPEG 2000 encoder codecs of the toolkit's codec list: uncompressed
// pixel data into "JPEG 2000 (Lossless or Lossy)" and "JPEG 2000 (Lossless
// only)". Both write reversible codestreams that decode to the very bytes
// they were given.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmjpeg/djcodece.h"
#include "jpeg2000/djframej2k.h"

// How the codestreams of a JPEG 2000 input code their samples, handed to
// the encoders as the representation parameter of a re-encoding, so that
// the output codes them alike and every decoder reads it as it reads the
// input: the components' precision and sign, which a codestream may state
// apart from Bits Stored and Pixel Representation (decoders differ in
// which they believe), and the reversible component transform of YBR_RCT.
class J2KSampleCoding : public DcmRepresentationParameter {
 public:
  J2KSampleCoding() : precision(0), isSigned(OFFalse), componentTransform(OFFalse) {}
  virtual DcmRepresentationParameter *clone() const;
  virtual const char *className() const;
  virtual OFBool operator==(const DcmRepresentationParameter &arg) const;

  Uint8 precision;  // bits of each component, 1 to 16
  OFBool isSigned;
  OFBool componentTransform;  // YBR_RCT
};

// What both encoders share; they differ in their transfer syntax and the
// process they ask of the frame compressor, which decides the derivation
// text. The toolkit's true-lossless encoding hands a frame compressor no
// pixel representation, so signed samples would be coded as unsigned ones:
// here the procedure is our own and passes the data set's Pixel
// Representation.
class DJCodecEncoderJP2k : public DJCodecEncoder {
 public:
  virtual OFBool isLosslessProcess() const;

 private:
  virtual EJ_JP2kMode compressorMode() const = 0;

  // The lossless-or-lossy codec records its quality factor, beside a ratio
  // of the reversible codestream all the same.
  virtual void createDerivationDescription(const DcmRepresentationParameter *toRepParam, const DJCodecParameter *cp,
                                           Uint8 bitsPerSample, double ratio,
                                           OFString &derivationDescription) const;

  virtual DJEncoder *createEncoderInstance(const DcmRepresentationParameter *toRepParam, const DJCodecParameter *cp,
                                           Uint8 bitsPerSample) const;

  // Every frame of the data set, unchanged, into one codestream each.
  virtual OFCondition encodeTrueLossless(const DcmRepresentationParameter *toRepParam, DcmPixelSequence *&pixSeq,
                                         const DcmCodecParameter *cp, DcmStack &objStack) const;

  DJCompressJP2K *createCompressor(const DcmRepresentationParameter *toRepParam, const DJCodecParameter *cp,
                                   Uint8 bitsPerSample) const;

  // Derivation Description and Derivation Code Sequence after encoding.
  OFCondition recordDerivation(DcmItem *dataset, const DcmRepresentationParameter *toRepParam,
                               const DJCodecParameter *cp, Uint8 bitsPerSample, double ratio) const;
};

// "1.2.840.10008.1.2.4.91", JPEG 2000 (Lossless or Lossy). Its codestreams
// are reversible too.
class DJEncoder2K : public DJCodecEncoderJP2k {
 public:
  virtual E_TransferSyntax supportedTransferSyntax() const;

 private:
  virtual EJ_JP2kMode compressorMode() const;
};

// "1.2.840.10008.1.2.4.90", JPEG 2000 (Lossless only).
class DJEncoder2KLossLess : public DJCodecEncoderJP2k {
 public:
  virtual E_TransferSyntax supportedTransferSyntax() const;

 private:
  virtual EJ_JP2kMode compressorMode() const;
};
