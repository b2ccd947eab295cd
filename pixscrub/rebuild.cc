#include "pixscrub/rebuild.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/dumpprint.h"
#include "pixscrub/dumpfilter.h"
#include "platform/process.h"

namespace {

constexpr char kPixelDataTag[] = "(7fe0,0010)";
constexpr char kSequenceEndTag[] = "(fffe,e0dd)";
constexpr char kPixelSequenceInfo[] = "(PixelSequence";

OFString numbered(const OFString &base, long n) {
  char number[24];
  snprintf(number, sizeof number, ".%ld.raw", n);
  return base + number;
}

bool isFrameFileName(const char *name) {
  return strncmp(name, kFrameFilePrefix, strlen(kFrameFilePrefix)) == 0 && strstr(name, ".raw") != NULL;
}

// The frame files of dir: names that begin with the prefix and contain
// ".raw".
void removeFrameFiles(const OFString &dir) {
  Memory pool;
  int count = 0;
  char **names = listDirFiles(dir.c_str(), &count, &pool);
  for (int i = 0; i < count; i++)
    if (isFrameFileName(names[i])) deleteFile(dir.c_str(), names[i]);
}

// The offset of the first line that starts with tag, or npos. Only a line
// start counts: a value never starts a line of the dump, and nested
// elements are indented.
size_t findLineStart(const std::string &text, const char *tag, size_t from = 0) {
  for (size_t pos = text.find(tag, from); pos != std::string::npos; pos = text.find(tag, pos + 1))
    if (pos == 0 || text[pos - 1] == '\n') return pos;
  return std::string::npos;
}

size_t lineEnd(const std::string &text, size_t pos) {
  const size_t lf = text.find('\n', pos);
  return lf == std::string::npos ? text.size() : lf + 1;
}

// The end of the element whose line starts at pos: the line itself, or a
// pixel sequence down to its delimitation line.
size_t pixelElementEnd(const std::string &text, size_t pos) {
  const size_t end = lineEnd(text, pos);
  const std::string line = text.substr(pos, end - pos);
  if (line.find(kPixelSequenceInfo) == std::string::npos) return end;
  const size_t close = findLineStart(text, kSequenceEndTag, end);
  return close == std::string::npos ? std::string::npos : lineEnd(text, close);
}

std::string readWhole(const OFString &path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One line of the dump in the toolkit's layout: value, padding to the
// value column, then the length, the multiplicity and the name.
std::string dumpLine(const std::string &start, const std::string &value, long long length, const char *name) {
  std::string line = start + value;
  const size_t column = start.size() + DCM_OptPrintValueLength;
  if (line.size() < column) line.append(column - line.size(), ' ');
  char tail[64];
  snprintf(tail, sizeof tail, " # %3lld, 1 %s\n", length, name);
  return line + tail;
}

// The bits of one frame: 0 when a sample is not a whole number of unit
// bits.
unsigned long long nativeFrameBits(DcmItem &dataset, Uint16 unit) {
  Uint16 rows = 0, columns = 0, samples = 1, bits = 0;
  dataset.findAndGetUint16(DCM_Rows, rows);
  dataset.findAndGetUint16(DCM_Columns, columns);
  dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
  dataset.findAndGetUint16(DCM_BitsAllocated, bits);
  if (bits == 0 || bits % unit != 0) return 0;
  // Halved chroma: two samples a pixel (a pair of pixels shares Cb and Cr).
  OFString photometric;
  dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  if (samples == 3 && (photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422")) samples = 2;
  return static_cast<unsigned long long>(rows) * columns * samples * bits;
}

bool writeEmptyFile(const OFString &path) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == NULL) return false;
  return fclose(file) == 0;
}

// What dump2dcm's error lines say, without their text (they quote the
// dump's file names and may quote its lines): how many there are, and the
// dump lines that they name ("(line N)"). "" when it printed none.
std::string rebuildErrors(const std::string &said) {
  size_t errors = 0;
  std::string lines;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 2, "E:") != 0 && line.compare(0, 2, "F:") != 0) continue;
    errors++;
    const size_t at = line.rfind("(line ");
    if (at == std::string::npos) continue;
    const size_t digits = at + 6;
    size_t end = digits;
    while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) end++;
    if (end > digits && end < line.size() && line[end] == ')')
      lines += (lines.empty() ? "" : ", ") + line.substr(digits, end - digits);
  }
  if (errors == 0) return "";
  std::string out = "dump2dcm reported " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
  if (!lines.empty()) out += " at dump lines " + lines;
  return out + "\n";
}

}  // namespace

bool rebuildFromDump(const ScrubSettings &settings, const OFString &dumpFile, const OFString &output,
                     OFString &error) {
  const std::string dump = readWhole(dumpFile);
  OFString problem;
  if (!dumpStructureIsSound(dump.c_str(), problem)) {
    error += "dump cannot be followed line by line: " + problem + "\n";
    return false;
  }
  deleteFile(output.c_str(), "");
  OFString commandText;
  const std::vector<std::string> command = rebuildCommand(settings, dumpFile, output, commandText);
  // dump2dcm goes on past a line that it cannot use: its error lines, which
  // it prints unless it is quiet, fail the run.
  std::string said;
  const int status = runQuietly("dump2dcm", command, "", rebuildLimits(), &said);
  const std::string errors = rebuildErrors(said);
  if (status != 0) {
    error += "dump2dcm failed ( " + commandText + " )\n";
  } else if (!errors.empty()) {
    error += "dump2dcm failed ( " + commandText + " )\n" + OFString(errors.c_str());
  } else if (!rebuiltFileMatchesDump(dump.c_str(), output.c_str(), problem)) {
    error += "rebuild through dump2dcm lost part of the dump: " + problem + "\n";
  } else {
    return true;
  }
  deleteFile(output.c_str(), "");
  return false;
}

PixelRebuild::PixelRebuild(const ScrubSettings &settings, const OFString &workDir, Sint32 frames, bool encapsulated)
    : settings_(settings), workDir_(workDir), frames_(frames), encapsulated_(encapsulated) {
  // Every work file lies in the work directory, the run's own: the files
  // named after the input there are named after kInputStem instead, so that
  // no character of the input's path reaches a dump.
  inputDir_ = workDir_;
  inputName_ = kInputStem;
  OFString stem;
  OFStandard::combineDirAndFilename(baseName_, workDir_, kFrameFilePrefix);
  OFStandard::combineDirAndFilename(stem, workDir_, kInputStem);
  inputStem_ = stem;
  headPixelName_ = stem + ".head";
  tailPixelName_ = stem + ".tail";
  headDump_ = stem + ".META";
  tailDump_ = stem + ".OUT";
  finalDump_ = stem + ".FINAL";
}

OFString PixelRebuild::inputRawFile(long n) const { return numbered(inputStem_, n); }

void PixelRebuild::removeWorkFiles() const {
  removeFrameFiles(workDir_);
  removeRunRawFiles(inputDir_, inputName_);
  deleteFile(headDump_.c_str(), "");
  deleteFile(tailDump_.c_str(), "");
  deleteFile(finalDump_.c_str(), "");
}

bool PixelRebuild::writeFrameFiles(DcmDataset &batch, Sint32 firstFrame, Sint32 frameCount, OFString &error) {
  DcmElement *pixel = NULL;
  if (batch.findAndGetElement(DCM_PixelData, pixel, OFFalse).bad() || pixel == NULL) {
    error = "batch has no pixel data";
    return false;
  }
  // The first batch's files begin at 0: the native frames, or the offset
  // table and frame 1. A later batch's begin at its first frame.
  const long start = firstFrame == 1 ? 0 : firstFrame;
  const long last = start + (encapsulated_ ? frameCount : 0);
  for (long n = start; n <= last; n++) deleteFile(numbered(baseName_, n).c_str(), "");

  if (!encapsulated_) {
    // An odd value length is padded to an even one: only the frames' own
    // bytes may go to the file, or every later frame would be shifted.
    // Samples of fewer than 8 bits (a bit map) pack across frame ends: such
    // an image comes as one batch of all its frames.
    Uint16 bits = 0;
    batch.findAndGetUint16(DCM_BitsAllocated, bits);
    const unsigned long long bytes =
        bits == 1 && firstFrame == 1
            ? (nativeFrameBits(batch, 1) * static_cast<unsigned long long>(frameCount) + 7) / 8
            : nativeFrameBits(batch, 8) * static_cast<unsigned long long>(frameCount) / 8;
    if (bytes == 0 || bytes > pixel->getLengthField()) {
      error = "batch pixel data do not hold its frames";
      return false;
    }
    if (firstFrame != 1) return appendNativeFrames(*pixel, static_cast<size_t>(bytes), error);
    // The first batch: the toolkit's print of its Pixel Data.
    std::ostream mute(NULL);
    size_t counter = 0;
    OFList<OFString> written;
    printDump(*pixel, mute, 0, baseName_.c_str(), &counter, written);
    const OFString file = numbered(baseName_, 0);
    const long long size = fileSize(file.c_str(), "");
    if (size < 0 || static_cast<unsigned long long>(size) != pixel->getLengthField() ||
        truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) {
      error = "cannot write frame file " + file;
      return false;
    }
    nativeBytes_ = bytes;
    return true;
  }

  // Only the Pixel Data element is printed: the raw files are what counts,
  // and no other element of the data set can take their numbers.
  std::ostream mute(NULL);
  size_t counter = static_cast<size_t>(start);
  OFList<OFString> written;
  printDump(*pixel, mute, firstFrame == 1 ? 0 : DCMTypes::PF_shortenLongTagValues, baseName_.c_str(), &counter,
            written);

  // The print wrote the batch's offset table and then one file per frame.
  if (counter != static_cast<size_t>(start + frameCount + 1)) {
    error = "re-encoded batch does not hold one fragment per frame";
    return false;
  }
  if (firstFrame != 1) {
    deleteFile(numbered(baseName_, start).c_str(), "");
    for (long j = start; j < start + frameCount; j++) {
      if (moveFile(numbered(baseName_, j + 1).c_str(), numbered(baseName_, j).c_str()) != 0) {
        error = "cannot rename frame file " + numbered(baseName_, j + 1);
        return false;
      }
    }
  }
  for (long j = firstFrame; j < firstFrame + frameCount; j++) {
    if (!fileHasData(numbered(baseName_, j).c_str(), "")) {
      error = "cannot write frame file " + numbered(baseName_, j);
      return false;
    }
  }
  return true;
}

bool PixelRebuild::appendNativeFrames(DcmElement &pixel, size_t length, OFString &error) {
  // The batch's frames go straight to the end of <base>.0.raw, as the
  // toolkit's print writes them: bytes as they are, 16-bit words in
  // little-endian order.
  const OFString all = numbered(baseName_, 0);
  std::vector<Uint8> swapped;
  const void *data = NULL;
  if (pixel.getTag().getEVR() == EVR_OW) {
    Uint16 *words = NULL;
    pixel.getUint16Array(words);
    data = words;
    if (words != NULL && gLocalByteOrder != EBO_LittleEndian) {
      swapped.resize(length);
      for (size_t i = 0; i < length / 2; i++) {
        swapped[2 * i] = static_cast<Uint8>(words[i] & 0xff);
        swapped[2 * i + 1] = static_cast<Uint8>(words[i] >> 8);
      }
      data = swapped.data();
    }
  } else {
    Uint8 *bytes = NULL;
    pixel.getUint8Array(bytes);
    data = bytes;
  }
  if (data == NULL && length > 0) {
    error = "cannot append frames to " + all;
    return false;
  }
  return appendStoredFrames(static_cast<const Uint8 *>(data), length, error);
}

bool PixelRebuild::appendStoredFrames(const Uint8 *data, size_t length, OFString &error) {
  const OFString all = numbered(baseName_, 0);
  FILE *file = fopen(all.c_str(), "ab");
  bool ok = file != NULL;
  // In pieces of a few megabytes: a single write of a whole batch (over a
  // hundred megabytes) is measurably slower, as the kernel takes the file's
  // pages for all of it at once.
  constexpr size_t kPiece = 4 * 1024 * 1024;
  const char *bytes = reinterpret_cast<const char *>(data);
  for (size_t done = 0; ok && done < length; done += kPiece) {
    const size_t n = length - done < kPiece ? length - done : kPiece;
    ok = fwrite(bytes + done, 1, n, file) == n;
  }
  if (file != NULL && fclose(file) != 0) ok = false;
  if (!ok) {
    error = "cannot append frames to " + all;
    return false;
  }
  nativeBytes_ += length;
  return true;
}

bool PixelRebuild::truncateNativeFrames(unsigned long long bytes, OFString &error) {
  if (encapsulated_ || bytes >= nativeBytes_) return true;
  const OFString all = numbered(baseName_, 0);
  if (truncate(all.c_str(), static_cast<off_t>(bytes)) != 0) {
    error = "cannot truncate " + all;
    return false;
  }
  nativeBytes_ = bytes;
  return true;
}

bool PixelRebuild::writeHeadDump(DcmFileFormat &firstBatch, E_TransferSyntax outputXfer, OFString &error) {
  // dump2dcm writes the transfer syntax of the meta header: it must be the
  // one in which the frames were written.
  if (outputXfer != EXS_Unknown)
    firstBatch.getMetaInfo()->putAndInsertString(DCM_TransferSyntaxUID, DcmXfer(outputXfer).getXferID());
  deleteFile(headDump_.c_str(), "");
  std::ofstream out(headDump_.c_str(), std::ios::out | std::ios::binary | std::ios::app);
  size_t counter = 0;
  printDump(*firstBatch.getMetaInfo(), out, 0, headPixelName_.c_str(), &counter, headWritten_, &floats_);
  printDump(*firstBatch.getDataset(), out, 0, headPixelName_.c_str(), &counter, headWritten_, &floats_);
  out.close();
  if (!out) {
    error = "cannot write " + headDump_;
    return false;
  }
  return true;
}

bool PixelRebuild::exchangeFrameFiles(OFString &error) {
  Memory pool;
  int count = 0;
  char **names = listDirFiles(workDir_.c_str(), &count, &pool);
  const size_t prefix = strlen(kFrameFilePrefix);
  for (int i = 0; i < count; i++) {
    const char *name = names[i];
    const size_t length = strlen(name);
    if (strncmp(name, kFrameFilePrefix, prefix) != 0 || length < 4 || strcmp(name + length - 4, ".raw") != 0)
      continue;
    OFString path;
    OFStandard::combineDirAndFilename(path, workDir_, name);
    if (!fileHasData(path.c_str(), "")) {
      deleteFile(path.c_str(), "");
      continue;
    }
    // "Skyvar.f.<n>.raw"
    const char *number = name + prefix;
    char *end = NULL;
    const long n = *number == '.' ? strtol(number + 1, &end, 10) : -1;
    if (n < 0 || end == number + 1 || strcmp(end, ".raw") != 0) continue;
    const OFString target = inputRawFile(n);
    deleteFile(target.c_str(), "");
    if (moveFile(path.c_str(), target.c_str()) != 0) {
      copyFile(path.c_str(), target.c_str());
      if (!fileHasData(target.c_str(), "")) {
        error += "Cannot move " + path + " to " + target + " \n";
        return false;
      }
      deleteFile(path.c_str(), "");
    }
    exchanged_.push_back(n);
  }
  return true;
}

bool PixelRebuild::buildComposite(OFString &composite, OFString &error) {
  const std::string head = readWhole(headDump_);
  const std::string tail = readWhole(tailDump_);
  const size_t tailPixel = findLineStart(tail, kPixelDataTag);
  const size_t headPixel = findLineStart(head, kPixelDataTag);
  if (tailPixel == std::string::npos || headPixel == std::string::npos) {
    OFLOG_WARN(pixscrubLogger, "No Pixel Data to scale/clip");
    error += "Cannot create composite DICOM file - there is no pixel data\n";
    return false;
  }
  const size_t tailRest = pixelElementEnd(tail, tailPixel);
  const size_t headEnd = lineEnd(head, headPixel);
  const std::string headLine = head.substr(headPixel, headEnd - headPixel);
  const bool headEncapsulated = headLine.find(kPixelSequenceInfo) != std::string::npos;
  if (tailRest == std::string::npos || headEncapsulated != encapsulated_) {
    error += "Cannot create composite DICOM file - pixel data of unexpected form\n";
    return false;
  }

  // Every frame of the output must come from this run's frame files.
  std::set<long> have(exchanged_.begin(), exchanged_.end());
  bool complete = true;
  if (encapsulated_) {
    for (long j = 1; j <= frames_; j++) complete = complete && have.count(j) > 0;
  } else {
    const long long size = fileSize(inputRawFile(0).c_str(), "");
    complete = have.count(0) > 0 && size >= 0 && static_cast<unsigned long long>(size) == nativeBytes_;
  }
  if (!complete) {
    error += "Cannot create composite DICOM file - frame data incomplete\n";
    return false;
  }

  // The Pixel Data of the output: the head's element, as the first batch
  // was written, naming every frame of the run. Nothing of the loaded
  // file's pixel data (its fragments above all) reaches the output.
  std::string pixelSection;
  if (encapsulated_) {
    const size_t items = headEnd;
    const size_t close = findLineStart(head, kSequenceEndTag, items);
    const size_t firstItem = head.find("(fffe,e000)", items);
    if (close == std::string::npos || firstItem == std::string::npos || firstItem > close) {
      error += "Cannot create composite DICOM file - pixel data of unexpected form\n";
      return false;
    }
    std::string sequenceLine = headLine;
    const size_t countPos = sequenceLine.find("#=");
    if (countPos != std::string::npos) {
      const size_t countEnd = sequenceLine.find(')', countPos);
      char count[16];
      snprintf(count, sizeof count, "#=%ld", static_cast<long>(frames_) + 1);
      sequenceLine.replace(countPos, countEnd - countPos, count);
    }
    pixelSection = sequenceLine;
    const std::string indent = head.substr(head.rfind('\n', firstItem) + 1, firstItem - head.rfind('\n', firstItem) - 1);
    for (long j = 0; j <= frames_; j++) {
      const OFString file = inputRawFile(j);
      const long long size = j == 0 ? 0 : fileSize(file.c_str(), "");
      pixelSection += dumpLine(indent + "(fffe,e000) pi ", std::string("=") + file.c_str(), size, "Item");
    }
    pixelSection += head.substr(close, lineEnd(head, close) - close);
  } else {
    // "(7fe0,0010) OW =<file> ..."
    const std::string start = headLine.substr(0, strlen(kPixelDataTag) + 4);
    pixelSection = dumpLine(start, std::string("=") + inputRawFile(0).c_str(),
                            static_cast<long long>(nativeBytes_), "PixelData");
  }

  std::string text = head.substr(0, headPixel) + pixelSection + tail.substr(tailRest);
  if (settings_.deidentify) {
    DumpFilterValues values;
    values.structuredReport = false;
    values.strict = settings_.strict;
    OFString problem;
    if (!filterDumpText(text.c_str(), values, composite, problem)) {
      error += "Cannot create composite DICOM file - " + problem + "\n";
      return false;
    }
  } else {
    composite = text.c_str();
  }
  return true;
}

bool PixelRebuild::checkOutput(OFString &error) const {
  // dump2dcm goes on past a line that it cannot use; the output must hold
  // every frame of the run.
  DcmFileFormat output;
  if (output.loadFile(settings_.outputFile.c_str()).bad()) {
    error += "cannot read the rebuilt file " + settings_.outputFile + "\n";
    return false;
  }
  DcmElement *element = NULL;
  if (output.getDataset()->findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == NULL) {
    error += "rebuilt file has no pixel data\n";
    return false;
  }
  DcmPixelData *pixel = OFstatic_cast(DcmPixelData *, element);
  if (encapsulated_) {
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter *param = NULL;
    pixel->getOriginalRepresentationKey(xfer, param);
    DcmPixelSequence *sequence = NULL;
    if (pixel->getEncapsulatedRepresentation(xfer, param, sequence).bad() || sequence == NULL ||
        sequence->card() != static_cast<unsigned long>(frames_) + 1) {
      error += "rebuilt file does not hold every frame\n";
      return false;
    }
  } else if (pixel->getLengthField() != nativeBytes_ && pixel->getLengthField() != nativeBytes_ + 1) {
    error += "rebuilt file does not hold every frame\n";
    return false;
  }
  return true;
}

int PixelRebuild::finish(DcmFileFormat &loaded, OFString &failureText) {
  OFString error;
  bool failed = false;

  // The tail: everything of the loaded file from its Pixel Data on.
  // Its Pixel Data is left empty: the output's frames come from the frame
  // files alone, and the input's pixels are neither read nor copied again.
  // Its raw and side files have names of their own, apart from those that
  // the frame files take.
  deleteFile(tailDump_.c_str(), "");
  loaded.getDataset()->putAndInsertUint8Array(DCM_PixelData, NULL, 0);
  {
    std::ofstream out(tailDump_.c_str(), std::ios::out | std::ios::binary | std::ios::app);
    size_t counter = 0;
    printDump(loaded, out, 0, tailPixelName_.c_str(), &counter, tailWritten_, &floats_);
    out.close();
    if (!out) {
      error += "cannot write " + tailDump_ + "\n";
      failed = true;
    }
  }
  floats_.notePadding(*loaded.getDataset());
  loaded.clear();

  OFString composite;
  if (!failed && exchangeFrameFiles(error) && buildComposite(composite, error)) {
    if (!writeTxt(finalDump_.c_str(), "", composite.c_str())) {
      error += "cannot write " + finalDump_ + "\n";
      failed = true;
    } else if (encapsulated_ && !writeEmptyFile(inputRawFile(0))) {
      // The first item of the output, the basic offset table, stays empty.
      error += "cannot write " + inputRawFile(0) + "\n";
      failed = true;
    }
    deleteFile(headDump_.c_str(), "");
    deleteFile(tailDump_.c_str(), "");

    if (!failed) {
      // dump2dcm copies every file that a "=name" value names: only the
      // files that this run wrote may be named.
      OFList<OFString> allowed;
      for (const OFList<OFString> *list : {&headWritten_, &tailWritten_})
        for (OFListConstIterator(OFString) it = list->begin(); it != list->end(); ++it) allowed.push_back(*it);
      for (long j = 0; j <= (encapsulated_ ? frames_ : 0); j++) allowed.push_back(inputRawFile(j));
      OFList<OFString> existing;
      for (OFListConstIterator(OFString) it = allowed.begin(); it != allowed.end(); ++it)
        if (fileExists(it->c_str(), "")) existing.push_back(*it);
      OFString badTag, where;
      OFVector<DcmTagKey> tags;
      if (!dumpReferencesAllowed(composite.c_str(), existing, badTag)) {
        error += "dump names a file that this run did not write, at " + badTag + "\n";
        failed = true;
      } else if (!dumpElementTags(composite.c_str(), tags, where)) {
        error += "dump holds a line that is no element: " + where + "\n";
        failed = true;
      }
    }

    if (!failed) {
      if (!rebuildFromDump(settings_, finalDump_, settings_.outputFile, error) || !checkOutput(error) ||
          !floats_.restore(settings_.outputFile, error))
        failed = true;
    }
  } else {
    failed = true;
    // The dumps stay only as long as the run: the work directory keeps
    // nothing of a failed run either.
    deleteFile(headDump_.c_str(), "");
    deleteFile(tailDump_.c_str(), "");
  }

  removeFrameFiles(workDir_);
  removeRunRawFiles(inputDir_, inputName_);
  deleteFile(finalDump_.c_str(), "");

  if (failed) {
    failureText = error;
    return 1;
  }
  OFLOG_INFO(pixscrubLogger, "conversion successful");
  return 0;
}
