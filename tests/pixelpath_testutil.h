// Helpers of the pixel path tests: images made at test time with the
// toolkit's dump2dcm (and its compressors), pixscrub run end to end, and
// the pixels of its output read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dctk.h"
#include "platform/process.h"
#include "testutil.h"

namespace pxtest {

namespace fs = std::filesystem;

inline const std::string &processDir() {
  static const std::string dir = EDGE_PROCESS_DIR;
  return dir;
}

// An image as a test sees it: samples of frame f, row r, column c and
// plane p, whatever the file's planar configuration.
struct Image {
  int width = 0, height = 0, frames = 1, samples = 1;
  int bitsAllocated = 8, bitsStored = 8, pixelRepresentation = 0;
  int planarConfiguration = 0;
  std::string photometric = "MONOCHROME2";
  std::vector<int32_t> values;  // [frame][row][column][plane]

  void resize() { values.assign(static_cast<size_t>(frames) * height * width * samples, 0); }
  size_t index(int f, int r, int c, int p) const {
    return ((static_cast<size_t>(f) * height + r) * width + c) * samples + p;
  }
  int32_t &at(int f, int r, int c, int p = 0) { return values[index(f, r, c, p)]; }
  int32_t at(int f, int r, int c, int p = 0) const { return values[index(f, r, c, p)]; }
  void fill(const std::function<int32_t(int f, int r, int c, int p)> &value) {
    for (int f = 0; f < frames; f++)
      for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++)
          for (int p = 0; p < samples; p++) at(f, r, c, p) = value(f, r, c, p);
  }
};

// An image of that layout, every sample 0.
inline Image imageOf(int width, int height, int frames, int samples, const std::string &photometric,
                     int bitsAllocated = 8, int bitsStored = 8, int pixelRepresentation = 0,
                     int planarConfiguration = 0) {
  Image img;
  img.width = width;
  img.height = height;
  img.frames = frames;
  img.samples = samples;
  img.photometric = photometric;
  img.bitsAllocated = bitsAllocated;
  img.bitsStored = bitsStored;
  img.pixelRepresentation = pixelRepresentation;
  img.planarConfiguration = planarConfiguration;
  img.resize();
  return img;
}

// Writes img as a native file (explicit little endian) through dump2dcm;
// extra is dump text added to the data set before Pixel Data, after is
// added behind it.
inline bool writeImage(const std::string &path, const Image &img, const std::string &extra = "",
                       const std::string &after = "") {
  std::string raw;
  const int bytes = img.bitsAllocated / 8;
  for (int f = 0; f < img.frames; f++) {
    for (int plane = 0; plane < (img.planarConfiguration ? img.samples : 1); plane++) {
      for (int r = 0; r < img.height; r++) {
        for (int c = 0; c < img.width; c++) {
          for (int p = 0; p < img.samples; p++) {
            if (img.planarConfiguration && p != plane) continue;
            const uint32_t v = static_cast<uint32_t>(img.at(f, r, c, p));
            for (int b = 0; b < bytes; b++) raw += static_cast<char>((v >> (8 * b)) & 0xff);
          }
        }
      }
    }
  }
  putFile(path + ".pixels", raw);
  std::string dump =
      "(0002,0010) UI =LittleEndianExplicit\n"
      "(0008,0016) UI =UltrasoundMultiframeImageStorage\n"
      "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.4711." +
      std::to_string(img.width) + "." + std::to_string(img.frames) +
      "]\n"
      "(0008,0060) CS [US]\n"
      "(0010,0010) PN [Doe^Jane]\n"
      "(0010,0020) LO [PID1234567]\n" +
      extra + "(0028,0002) US " + std::to_string(img.samples) + "\n(0028,0004) CS [" + img.photometric + "]\n";
  if (img.samples > 1) dump += "(0028,0006) US " + std::to_string(img.planarConfiguration) + "\n";
  dump += "(0028,0008) IS [" + std::to_string(img.frames) + "]\n";
  dump += "(0028,0010) US " + std::to_string(img.height) + "\n(0028,0011) US " + std::to_string(img.width) + "\n";
  dump += "(0028,0100) US " + std::to_string(img.bitsAllocated) + "\n(0028,0101) US " +
          std::to_string(img.bitsStored) + "\n(0028,0102) US " + std::to_string(img.bitsStored - 1) +
          "\n(0028,0103) US " + std::to_string(img.pixelRepresentation) + "\n";
  dump += std::string("(7fe0,0010) ") + (img.bitsAllocated == 8 ? "OB" : "OW") + " =" + path + ".pixels\n";
  dump += after;
  putFile(path + ".dump", dump);
  const bool ok = sh("dump2dcm -q +l 10000000 '" + path + ".dump' '" + path + "'") == 0;
  fs::remove(path + ".dump");
  fs::remove(path + ".pixels");
  return ok;
}

inline std::string stringOf(DcmItem *ds, const DcmTagKey &key) {
  OFString value;
  ds->findAndGetOFStringArray(key, value);
  return value.c_str();
}

inline int intOf(DcmItem *ds, const DcmTagKey &key, int missing = -1) {
  Uint16 u = 0;
  if (ds->findAndGetUint16(key, u).good()) return u;
  Sint32 s = 0;
  if (ds->findAndGetSint32(key, s).good()) return s;
  return missing;
}

inline std::string transferSyntaxOf(const std::string &path) {
  DcmFileFormat ff;
  if (ff.loadFile(path.c_str()).bad()) return "";
  OFString uid;
  ff.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid);
  return uid.c_str();
}

// Reads the pixels of a native file; false when it has none.
inline bool readImage(const std::string &path, Image &img) {
  DcmFileFormat ff;
  if (ff.loadFile(path.c_str()).bad()) return false;
  DcmDataset *ds = ff.getDataset();
  img.width = intOf(ds, DCM_Columns);
  img.height = intOf(ds, DCM_Rows);
  img.frames = intOf(ds, DCM_NumberOfFrames, 1);
  img.samples = intOf(ds, DCM_SamplesPerPixel, 1);
  img.bitsAllocated = intOf(ds, DCM_BitsAllocated);
  img.bitsStored = intOf(ds, DCM_BitsStored);
  img.pixelRepresentation = intOf(ds, DCM_PixelRepresentation, 0);
  img.planarConfiguration = intOf(ds, DCM_PlanarConfiguration, 0);
  img.photometric = stringOf(ds, DCM_PhotometricInterpretation);
  if (img.width <= 0 || img.height <= 0 || img.frames <= 0) return false;
  img.resize();
  const size_t count = img.values.size();
  const Uint8 *bytes = NULL;
  const Uint16 *words = NULL;
  unsigned long length = 0;
  if (img.bitsAllocated == 8) {
    if (ds->findAndGetUint8Array(DCM_PixelData, bytes, &length).bad() || length < count) return false;
  } else if (img.bitsAllocated == 16) {
    if (ds->findAndGetUint16Array(DCM_PixelData, words, &length).bad() || length < count) return false;
  } else {
    return false;
  }
  const size_t frameSamples = static_cast<size_t>(img.width) * img.height * img.samples;
  const size_t planeSize = static_cast<size_t>(img.width) * img.height;
  for (int f = 0; f < img.frames; f++)
    for (int r = 0; r < img.height; r++)
      for (int c = 0; c < img.width; c++)
        for (int p = 0; p < img.samples; p++) {
          const size_t pos = f * frameSamples + (img.planarConfiguration ? p * planeSize + r * img.width + c
                                                                          : (r * img.width + c) * img.samples + p);
          int32_t v = bytes ? bytes[pos] : words[pos];
          if (img.pixelRepresentation == 1) v = bytes ? static_cast<int8_t>(v) : static_cast<int16_t>(v);
          img.at(f, r, c, p) = v;
        }
  return true;
}

// The items of ds's pixel data encapsulated in xfer; NULL when there are
// none.
inline DcmPixelSequence *pixelItemsOf(DcmDataset *ds, E_TransferSyntax xfer) {
  DcmElement *element = NULL;
  DcmPixelSequence *seq = NULL;
  if (ds->findAndGetElement(DCM_PixelData, element).bad() || element->ident() != EVR_PixelData) return NULL;
  static_cast<DcmPixelData *>(element)->getEncapsulatedRepresentation(xfer, NULL, seq);
  return seq;
}

// Decodes an encapsulated file with the toolkit's tool into a native one.
inline bool decodeWith(const std::string &tool, const std::string &in, const std::string &out) {
  return sh(tool + " '" + in + "' '" + out + "'") == 0;
}

struct Run {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs pixscrub with args, then the input and output names.
inline Run pixscrub(const std::vector<std::string> &args, const std::string &in, const std::string &out,
                    const std::string &processDirectory = processDir()) {
  std::vector<std::string> argv{processDir() + "/pixscrub", "--process-dir", processDirectory};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(in);
  argv.push_back(out);
  const std::string log = out + ".log";
  Run r;
  r.status = platform::runProgram(argv, log, log);
  r.out = getFile(log);
  fs::remove(log);
  return r;
}

inline std::set<std::string> filesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A rectangle of columns [x0, x1) and rows [y0, y1).
struct Rect {
  int x0, x1, y0, y1;
};

// img with every sample inside one of rects set to fill (per frame and
// plane, from fillOf).
inline Image blanked(const Image &img, const std::vector<Rect> &rects,
                     const std::function<int32_t(int f, int p)> &fillOf) {
  Image out = img;
  for (int f = 0; f < img.frames; f++)
    for (const Rect &rect : rects)
      for (int r = std::max(rect.y0, 0); r < std::min(rect.y1, img.height); r++)
        for (int c = std::max(rect.x0, 0); c < std::min(rect.x1, img.width); c++)
          for (int p = 0; p < img.samples; p++) out.at(f, r, c, p) = fillOf(f, p);
  return out;
}

// The first sample that differs, as text; empty when the images agree in
// size and in every sample (within tolerance).
inline std::string firstDifference(const Image &expected, const Image &actual, int tolerance = 0) {
  if (expected.width != actual.width || expected.height != actual.height || expected.frames != actual.frames ||
      expected.samples != actual.samples)
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + "x" +
           std::to_string(actual.frames) + "x" + std::to_string(actual.samples) + ", expected " +
           std::to_string(expected.width) + "x" + std::to_string(expected.height) + "x" +
           std::to_string(expected.frames) + "x" + std::to_string(expected.samples);
  for (int f = 0; f < expected.frames; f++)
    for (int r = 0; r < expected.height; r++)
      for (int c = 0; c < expected.width; c++)
        for (int p = 0; p < expected.samples; p++)
          if (std::abs(expected.at(f, r, c, p) - actual.at(f, r, c, p)) > tolerance)
            return "frame " + std::to_string(f) + " row " + std::to_string(r) + " column " + std::to_string(c) +
                   " plane " + std::to_string(p) + ": " + std::to_string(actual.at(f, r, c, p)) + ", expected " +
                   std::to_string(expected.at(f, r, c, p));
  return "";
}

}  // namespace pxtest
