// The raw frame files of the pixel path and the rebuild of the output file
// through dump2dcm: the head dump of the first batch copy, the frames of
// every batch as raw files, the tail dump of the loaded file, and the
// composite dump that joins them.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/ofstd/oflist.h"
#include "dcmtk/ofstd/ofstring.h"
#include "pixscrub/floatvalues.h"
#include "pixscrub/settings.h"

// The name every frame file of a run begins with, in the work directory.
constexpr const char kFrameFilePrefix[] = "Skyvar.f";
// The name that stands for the input in the names of the work files.
constexpr const char kInputStem[] = "input";

// Rebuilds output from the dump file through dump2dcm and holds the rebuilt
// file against the dump. dump2dcm takes a damaged dump as it comes (+E):
// it leaves out a line that it cannot use, and a stray delimitation line
// ends a sequence early, and it still succeeds. So the dump's structure is
// followed first (dumpStructureIsSound), dump2dcm's messages are read, and
// the rebuilt file must hold exactly the data set elements of the dump
// (rebuiltFileMatchesDump). false with the reasons appended to error on any
// of these; the output is then deleted.
bool rebuildFromDump(const ScrubSettings &settings, const OFString &dumpFile, const OFString &output,
                     OFString &error);

class PixelRebuild {
 public:
  // workDir is the run's own directory (pixscrub's run directory), which
  // holds every work file. frames is the image's total frame count;
  // encapsulated tells whether the output transfer syntax is an
  // encapsulated one.
  PixelRebuild(const ScrubSettings &settings, const OFString &workDir, Sint32 frames, bool encapsulated);

  // Removes every work file that a pass of this input can leave behind:
  // the frame files of the work directory, the raw and side files named
  // after the input, and the head, tail and composite dumps. The toolkit
  // never overwrites a raw file, so a file left by a crash or by an earlier
  // pass would otherwise become this pass's pixels.
  void removeWorkFiles() const;

  // The frame files of one batch whose Pixel Data was written back (and
  // re-encoded): native frames are appended to <base>.0.raw, encoded
  // frames become <base>.<j>.raw for frame j. false, with the reason in
  // error, when the files are not what the batch holds.
  bool writeFrameFiles(DcmDataset &batch, Sint32 firstFrame, Sint32 frameCount, OFString &error);

  // The head dump: the first batch copy's meta header (with the output
  // transfer syntax) and data set.
  bool writeHeadDump(DcmFileFormat &firstBatch, E_TransferSyntax outputXfer, OFString &error);

  // After the last batch: the tail dump of the loaded file, the exchange of
  // the frame files, the composite dump and dump2dcm; then the clean-up.
  // Releases the loaded file. Returns the run's exit status; failureText
  // receives the reasons of a failure.
  int finish(DcmFileFormat &loaded, OFString &failureText);

  // Appends frames as stored (bytes in little-endian order) to
  // <base>.0.raw, after the native frames written so far.
  bool appendStoredFrames(const Uint8 *data, size_t length, OFString &error);

  // What <base>.0.raw holds so far (native output).
  unsigned long long nativeBytes() const { return nativeBytes_; }
  // Drops the native frames appended after the first bytes bytes.
  bool truncateNativeFrames(unsigned long long bytes, OFString &error);

  const OFString &baseName() const { return baseName_; }

 private:
  bool appendNativeFrames(DcmElement &pixel, size_t length, OFString &error);
  bool exchangeFrameFiles(OFString &error);
  bool buildComposite(OFString &composite, OFString &error);
  bool checkOutput(OFString &error) const;
  OFString inputRawFile(long n) const;

  const ScrubSettings &settings_;
  OFString workDir_, inputDir_, inputName_, inputStem_;
  OFString baseName_;      // <work dir>/Skyvar.f
  OFString headPixelName_;  // raw and side files of the head dump's text
  OFString tailPixelName_;  // and of the tail dump's
  OFString headDump_, tailDump_, finalDump_;
  Sint32 frames_;
  bool encapsulated_;
  unsigned long long nativeBytes_ = 0;  // what <base>.0.raw must hold
  OFList<OFString> headWritten_, tailWritten_;
  // The floating point values of the head and tail dumps, put back into the
  // output once dump2dcm has built it.
  FloatValueMemory floats_;
  OFList<long> exchanged_;  // numbers of the frame files that reached <input>.<n>.raw
};
