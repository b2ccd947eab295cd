// The JPEG 2000 decoder codecs through the toolkit's codec list: pydicom's
// JPEG 2000 files and gdcmconv's codestreams of images made here decode,
// whole and frame by frame, to the samples of their native twins; frames
// spread over fragments in every layout are found; what the codecs refuse
// they refuse before writing. Also the frame workers on their own.
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "jpeg2000/djdecj2k.h"
#include "jpeg2000/djframej2k.h"
#include "pixelpath_testutil.h"

namespace {

using Bytes = std::vector<Uint8>;
namespace fs = std::filesystem;

// Directory of pydicom's bundled test files; the cases append a file name to it, and a file that
// isn't there fails the load assertion of its case.
const std::string kPydicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// The two decoders in the codec list, as the scrubber registers them:
// default planar configuration, colour conversion from the photometric
// interpretation, no new UIDs.
struct Codecs {
  // The same parameter object goes to both registrations, and the tests also pass it straight to
  // decodeFrame and the frame workers, so changing a flag here changes every test.
  DJCodecParameter parameter{ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_never, EPC_default};
  DJDecoderJP2k lossy;
  DJDecoderJP2kLossLess lossless;
  // Registration runs once, the first time codecs() is called, because the only instance is the
  // function-local static. decodeWhole and decodeFrames call codecs() before decoding so that
  // chooseRepresentation and getUncompressedFrame find a JPEG 2000 decoder.
  Codecs() {
    DcmCodecList::registerCodec(&lossy, NULL, &parameter);
    DcmCodecList::registerCodec(&lossless, NULL, &parameter);
  }
  // The codec list was given the addresses of these members, so they are deregistered here, at
  // static destruction, before the members themselves go.
  ~Codecs() {
    DcmCodecList::deregisterCodec(&lossy);
    DcmCodecList::deregisterCodec(&lossless);
  }
};

// Lazily built single instance shared by all tests; it stays registered until the program exits.
Codecs &codecs() {
  static Codecs registered;
  return registered;
}

// The Image Pixel attributes and every frame's samples interleaved by
// pixel, whatever the planar configuration.
struct Pixels {
  std::string photometric;
  // frames defaults to 1 for single-frame data sets. bytes is bytes per sample, not per pixel.
  // planar is the Planar Configuration the samples were read with, which data keeps no trace of.
  int rows = 0, columns = 0, samples = 0, frames = 1, bytes = 0, planar = 0;
  // Samples of all frames, frame after frame, each pixel's samples together, in the byte order
  // they were stored.
  Bytes data;
};

int intOf(DcmItem *ds, const DcmTagKey &key, int missing = 0) { return pxtest::intOf(ds, key, missing); }

void readAttributes(DcmItem *ds, Pixels &p) {
  p.photometric = pxtest::stringOf(ds, DCM_PhotometricInterpretation);
  p.rows = intOf(ds, DCM_Rows);
  p.columns = intOf(ds, DCM_Columns);
  p.samples = intOf(ds, DCM_SamplesPerPixel);
  // A missing Number of Frames counts as 1, and 0 or a negative value is raised to 1, so frame
  // loops always run at least once.
  p.frames = std::max(1, intOf(ds, DCM_NumberOfFrames, 1));
  // Bits Allocated 16 gives 2 and 8 gives 1; anything else is truncated by the integer division.
  p.bytes = intOf(ds, DCM_BitsAllocated) / 8;
  // Planar Configuration only matters for several samples per pixel; single-sample images count as
  // 0 whatever the element holds.
  p.planar = p.samples > 1 ? intOf(ds, DCM_PlanarConfiguration) : 0;
}

// For example 40 x 30 pixels, 1 sample of 1 byte: 1200 bytes per frame.
size_t frameBytes(const Pixels &p) { return size_t(p.rows) * p.columns * p.samples * p.bytes; }

// One frame of raw, in the layout of planar, appended interleaved.
void appendInterleaved(const Uint8 *raw, const Pixels &p, int planar, Bytes &out) {
  const size_t pixels = size_t(p.rows) * p.columns;
  for (size_t i = 0; i < pixels; i++)
    for (int s = 0; s < p.samples; s++) {
      // For a 2 x 2 RGB 8-bit frame (4 pixels), green of pixel 1 is at (1*4+1) = 5 when
      // colour-by-plane and at (1*3+1) = 4 when colour-by-pixel. Each sample's bytes are copied as
      // they stand.
      const size_t at = planar ? (s * pixels + i) * p.bytes : (i * p.samples + s) * p.bytes;
      out.insert(out.end(), raw + at, raw + at + p.bytes);
    }
}

// The samples of native pixel data in ds.
bool nativePixels(DcmDataset *ds, Pixels &p) {
  readAttributes(ds, p);
  const Uint8 *raw = NULL;
  unsigned long length = 0;
  // Fails when the pixel data can't be read as bytes or holds fewer than frames x frameBytes;
  // bytes beyond that, such as padding, are ignored.
  if (ds->findAndGetUint8Array(DCM_PixelData, raw, &length).bad() || length < frameBytes(p) * p.frames)
    return false;
  for (int f = 0; f < p.frames; f++) appendInterleaved(raw + f * frameBytes(p), p, p.planar, p.data);
  return true;
}

// Only the file's status decides; a failed load leaves file in whatever state loadFile left it.
bool load(const std::string &path, DcmFileFormat &file) { return file.loadFile(path.c_str()).good(); }

// Decodes all of ds's pixel data into the uncompressed representation.
OFCondition decodeWhole(DcmDataset *ds, Pixels &p) {
  codecs();
  // Converting to explicit little endian makes the registered decoder decompress every frame.
  // Attributes are read only afterwards, in nativePixels, so photometric and planar are those the
  // decoder left.
  OFCondition result = ds->chooseRepresentation(EXS_LittleEndianExplicit, NULL);
  // A successful conversion whose native data is too short or unreadable is reported as corrupted
  // data.
  if (result.good() && !nativePixels(ds, p)) result = EC_CorruptedData;
  return result;
}

// Decodes ds's frames one at a time, in the given order, each from the
// start fragment the previous call left (0, the codec's own search, when
// the order is not ascending).
OFCondition decodeFrames(DcmDataset *ds, const std::vector<int> &order, Pixels &p) {
  codecs();
  // Attributes come from the still-compressed data set; photometric is then replaced by the colour
  // model each frame's decoding reports.
  readAttributes(ds, p);
  DcmElement *element = NULL;
  OFCondition result = ds->findAndGetElement(DCM_PixelData, element);
  if (result.bad()) return result;
  DcmPixelData *pixelData = static_cast<DcmPixelData *>(element);
  std::vector<Bytes> frames(p.frames);
  Uint32 start = 0;
  int previous = -1;
  for (int f : order) {
    Bytes buffer(frameBytes(p));
    OFString model;
    // Only a frame that directly follows the previous one keeps the start fragment left by that
    // call. Any jump, including the first frame of a descending order, passes 0 and makes the
    // codec search.
    if (f != previous + 1) start = 0;
    result = pixelData->getUncompressedFrame(ds, f, start, buffer.data(), static_cast<Uint32>(buffer.size()), model);
    if (result.bad()) return result;
    p.photometric = model.c_str();
    // The decoded frame is treated as laid out in the data set's Planar Configuration. It is filed
    // under its own frame number, so any order is reassembled in frame order below.
    appendInterleaved(buffer.data(), p, p.planar, frames[f]);
    previous = f;
  }
  // Frames that order never named stay empty and add nothing to data.
  p.data.clear();
  for (const Bytes &f : frames) p.data.insert(p.data.end(), f.begin(), f.end());
  return EC_Normal;
}

std::vector<int> ascending(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; i++) v[i] = i;
  return v;
}

// From n-1 down to 0. Every frame then searches for its start, except when n is 1, where
// descending and ascending are the same.
std::vector<int> descending(int n) {
  std::vector<int> v = ascending(n);
  std::reverse(v.begin(), v.end());
  return v;
}

// Whole and frame-by-frame decoding of encapsulated both give reference's
// samples and photometric interpretation.
void expectDecodesTo(const std::string &encapsulated, const std::string &reference, const std::string &what) {
  DcmFileFormat ref;
  Pixels expected;
  ASSERT_TRUE(load(reference, ref) && nativePixels(ref.getDataset(), expected)) << what;
  // Each order loads the file afresh, so every decoding starts from the data set as stored. Whole
  // decoding comes last, on its own fresh copy.
  for (const std::vector<int> &order : {ascending(expected.frames), descending(expected.frames)}) {
    DcmFileFormat file;
    ASSERT_TRUE(load(encapsulated, file)) << what;
    Pixels frames;
    OFCondition result = decodeFrames(file.getDataset(), order, frames);
    ASSERT_TRUE(result.good()) << what << ": " << result.text();
    // Both sides are interleaved by pixel, so a planar configuration that differs from the
    // reference's does not count as a mismatch.
    EXPECT_TRUE(frames.data == expected.data) << what << ": frame by frame";
    EXPECT_EQ(frames.photometric, expected.photometric) << what << ": frame by frame";
  }
  DcmFileFormat file;
  ASSERT_TRUE(load(encapsulated, file)) << what;
  Pixels whole;
  OFCondition result = decodeWhole(file.getDataset(), whole);
  ASSERT_TRUE(result.good()) << what << ": " << result.text();
  EXPECT_TRUE(whole.data == expected.data) << what << ": whole";
  EXPECT_EQ(whole.photometric, expected.photometric) << what << ": whole";
}

// ---------------------------------------------------------------------------

TEST(J2KDecoder, PydicomFilesDecodeToTheirReferences) {
  // Holds the reference files gdcmconv writes for cases without a stored reference.
  TempDir dir;
  struct Case {
    const char *file;
    const char *reference;  // empty: the samples gdcmconv -w gives
  } cases[] = {
      {"MR_small_jp2klossless.dcm", "MR_small.dcm"},
      {"GDCMJ2K_TextGBR.dcm", ""},         // YBR_RCT in a JP2 file: decodes to RGB
      {"693_J2KI.dcm", ""},                // irreversible
      {"JPEG2000.dcm", ""},                // irreversible
      {"J2K_pixelrep_mismatch.dcm", ""},   // the codestream unsigned, the data set signed
  };
  for (const Case &c : cases) {
    std::string reference = kPydicom + c.reference;
    // An empty reference name means gdcmconv -w decompresses the JPEG 2000 file into the temporary
    // directory, and that output becomes the reference.
    if (!*c.reference) {
      reference = dir / (std::string(c.file) + ".raw.dcm");
      ASSERT_EQ(sh("gdcmconv -w '" + kPydicom + c.file + "' '" + reference + "'"), 0) << c.file;
    }
    expectDecodesTo(kPydicom + c.file, reference, c.file);
  }
}

// Images made here, compressed by gdcmconv.
struct Fixture {
  const char *name;
  int width, height, frames, samples, bitsAllocated, bitsStored, pixelRepresentation;
  const char *photometric;
  // split: the single frame's codestream is re-cut by gdcmconv --split so that it spans three
  // fragments.
  bool split;               // one frame in three fragments
  const char *photometricAfter;
  // photometricAfter and planarAfter are what the data set holds after whole decoding, which can
  // differ from the source's values.
  int planarAfter;          // after whole decoding
};

class GdcmFixtures : public testing::TestWithParam<Fixture> {};

pxtest::Image imageOf(const Fixture &f) {
  pxtest::Image img = pxtest::imageOf(f.width, f.height, f.frames, f.samples, f.photometric, f.bitsAllocated,
                                      f.bitsStored, f.pixelRepresentation);
  // The seed depends on the fixture (SingleFrame: 64*7+1 = 449), so each fixture gets its own but
  // repeatable samples.
  std::mt19937 random(f.width * 7 + f.frames);
  // Samples cover the whole stored range: 12 unsigned bits give 0 to 4095; 16 signed bits give
  // span 65536 and low -32768, so -32768 to 32767.
  const int32_t span = 1 << f.bitsStored, low = f.pixelRepresentation ? -(span / 2) : 0;
  img.fill([&](int, int, int, int) { return low + static_cast<int32_t>(random() % span); });
  return img;
}

TEST_P(GdcmFixtures, DecodeToTheNativeSource) {
  const Fixture &f = GetParam();
  TempDir dir;
  const std::string native = dir / "native.dcm", j2k = dir / "j2k.dcm", split = dir / "split.dcm";
  ASSERT_TRUE(pxtest::writeImage(native, imageOf(f)));
  ASSERT_EQ(sh("gdcmconv --j2k '" + native + "' '" + j2k + "'"), 0);
  std::string encapsulated = j2k;
  if (f.split) {
    DcmFileFormat file;
    ASSERT_TRUE(load(j2k, file));
    DcmPixelSequence *seq = NULL;
    DcmElement *element = NULL;
    ASSERT_TRUE(file.getDataset()->findAndGetElement(DCM_PixelData, element).good());
    ASSERT_TRUE(static_cast<DcmPixelData *>(element)->getEncapsulatedRepresentation(EXS_JPEG2000LosslessOnly, NULL, seq).good());
    DcmPixelItem *item = NULL;
    ASSERT_TRUE(seq->getItem(item, 1).good());
    // The piece size is a third of the frame's item, rounded up to an even number. For a length of
    // 1001: (1003/3 + 1) & ~1 = 334. Three such pieces hold 1002 bytes, and two hold only 668, so
    // exactly three fragments result.
    const Uint32 piece = ((item->getLength() + 2) / 3 + 1) & ~1u;
    ASSERT_EQ(sh("gdcmconv --split " + std::to_string(piece) + " '" + j2k + "' '" + split + "'"), 0);
    encapsulated = split;
    DcmFileFormat splitFile;
    ASSERT_TRUE(load(split, splitFile));
    ASSERT_TRUE(splitFile.getDataset()->findAndGetElement(DCM_PixelData, element).good());
    ASSERT_TRUE(static_cast<DcmPixelData *>(element)->getEncapsulatedRepresentation(EXS_JPEG2000LosslessOnly, NULL, seq).good());
    // Item 0 is the basic offset table, so four items mean the frame really spans three fragments.
    ASSERT_EQ(seq->card(), 4u) << "an offset table and three fragments";
  }
  expectDecodesTo(encapsulated, native, f.name);

  // A second whole decoding checks the attributes the decoder rewrote. Bits Stored must stay as
  // the fixture made it, with High Bit one below it.
  DcmFileFormat file;
  Pixels whole;
  ASSERT_TRUE(load(encapsulated, file));
  ASSERT_TRUE(decodeWhole(file.getDataset(), whole).good());
  EXPECT_EQ(whole.photometric, f.photometricAfter);
  EXPECT_EQ(whole.planar, f.planarAfter);
  EXPECT_EQ(intOf(file.getDataset(), DCM_BitsStored), f.bitsStored);
  EXPECT_EQ(intOf(file.getDataset(), DCM_HighBit), f.bitsStored - 1);
}

// Ultrasound colour in YBR_FULL goes colour-by-plane when decoded whole
// (the default planar configuration rule of the 1996 ultrasound images),
// RGB stays colour-by-pixel.
INSTANTIATE_TEST_SUITE_P(
    Images, GdcmFixtures,
    testing::Values(Fixture{"SingleFrame", 64, 48, 1, 1, 8, 8, 0, "MONOCHROME2", false, "MONOCHROME2", 0},
                    Fixture{"OneFrameInThreeFragments", 200, 150, 1, 1, 8, 8, 0, "MONOCHROME2", true,
                            "MONOCHROME2", 0},
                    Fixture{"Cine", 40, 30, 5, 1, 8, 8, 0, "MONOCHROME2", false, "MONOCHROME2", 0},
                    Fixture{"Words12Bits", 33, 17, 2, 1, 16, 12, 0, "MONOCHROME2", false, "MONOCHROME2", 0},
                    Fixture{"SignedWords", 31, 20, 1, 1, 16, 16, 1, "MONOCHROME2", false, "MONOCHROME2", 0},
                    Fixture{"UltrasoundRgb", 32, 24, 3, 3, 8, 8, 0, "RGB", false, "RGB", 0},
                    Fixture{"UltrasoundYbrFull", 32, 24, 3, 3, 8, 8, 0, "YBR_FULL", false, "YBR_FULL", 1}),
    [](const testing::TestParamInfo<Fixture> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Frames over fragments

// A cine of four frames, one codestream each, that the tests lay out in
// fragments of their own.
class Fragments : public testing::Test {
 protected:
  // Four 40 x 30 frames of random bytes, seed 9, so every test of this fixture sees the same
  // images and codestreams.
  void SetUp() override {
    pxtest::Image img;
    img.width = 40;
    img.height = 30;
    img.frames = 4;
    img.resize();
    std::mt19937 random(9);
    img.fill([&](int, int, int, int) { return static_cast<int32_t>(random() % 256); });
    ASSERT_TRUE(pxtest::writeImage(native, img));
    ASSERT_EQ(sh("gdcmconv --j2k '" + native + "' '" + j2k + "'"), 0);
    DcmFileFormat file;
    ASSERT_TRUE(load(j2k, file));
    DcmPixelSequence *seq = sequenceOf(file.getDataset());
    // One offset table item plus one fragment per frame. codestreams[i] below is frame i's whole
    // codestream.
    ASSERT_TRUE(seq && seq->card() == 5u);
    for (Uint32 i = 1; i < 5; i++) {
      DcmPixelItem *item = NULL;
      Uint8 *data = NULL;
      ASSERT_TRUE(seq->getItem(item, i).good() && item->getUint8Array(data).good());
      codestreams.push_back(Bytes(data, data + item->getLength()));
    }
  }

  // The JPEG 2000 lossless fragments of ds, which the direct decodeFrame calls need.
  static DcmPixelSequence *sequenceOf(DcmDataset *ds) {
    return pxtest::pixelItemsOf(ds, EXS_JPEG2000LosslessOnly);
  }

  // Writes a copy of the file whose pixel data holds fragments (each an
  // item) behind an offset table of offsets.
  std::string layOut(const std::vector<Bytes> &fragments, const std::vector<Uint32> &offsets,
                     const char *numberOfFrames = NULL) {
    DcmFileFormat file;
    EXPECT_TRUE(load(j2k, file));
    DcmDataset *ds = file.getDataset();
    // The data set, through its pixel data element, takes over the new sequence, which in turn
    // takes each item inserted below.
    DcmPixelSequence *seq = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    Bytes table;
    for (Uint32 o : offsets)
      for (int b = 0; b < 4; b++) table.push_back(static_cast<Uint8>(o >> (8 * b)));
    std::vector<Bytes> items = {table};
    items.insert(items.end(), fragments.begin(), fragments.end());
    for (const Bytes &value : items) {
      DcmPixelItem *item = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
      item->putUint8Array(value.data(), static_cast<unsigned long>(value.size()));
      seq->insert(item);
    }
    DcmPixelData *pixelData = new DcmPixelData(DCM_PixelData);
    pixelData->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, NULL, seq);
    // OFTrue replaces the pixel data loaded from j2k, so the copy keeps every other attribute of
    // that file.
    ds->insert(pixelData, OFTrue);
    if (numberOfFrames) ds->putAndInsertString(DCM_NumberOfFrames, numberOfFrames);
    // The counter gives each layout its own file within the fixture's directory.
    const std::string path = dir / ("layout" + std::to_string(++files) + ".dcm");
    EXPECT_TRUE(file.saveFile(path.c_str(), EXS_JPEG2000LosslessOnly).good());
    return path;
  }

  // Each codestream in three pieces (even lengths, as items need); starts
  // gets the index of each frame's first piece.
  std::vector<Bytes> threePieces(std::vector<size_t> &starts) const {
    std::vector<Bytes> fragments;
    for (const Bytes &cs : codestreams) {
      // Each frame adds three pieces, so starts becomes 0, 3, 6 and 9.
      starts.push_back(fragments.size());
      // The cut is a third of the length, rounded down to even; the last piece takes the rest. For
      // 1001 bytes: third = 332, so the pieces are 332, 332 and 337 bytes.
      const size_t third = (cs.size() / 3) & ~size_t(1);
      for (size_t from : {size_t(0), third, 2 * third})
        fragments.push_back(Bytes(cs.begin() + from, from == 2 * third ? cs.end() : cs.begin() + from + third));
    }
    return fragments;
  }

  // The offset table that points at the fragments of starts.
  static std::vector<Uint32> offsetsOf(const std::vector<Bytes> &fragments, const std::vector<size_t> &starts) {
    std::vector<Uint32> offsets;
    Uint32 position = 0;
    // Offsets count from the first fragment's item tag, and each item adds its 8-byte tag and
    // length plus its value. For fragments of 100, 200 and 300 bytes with starts {0, 2}, the
    // offsets are 0 and 316.
    for (size_t i = 0, next = 0; i < fragments.size(); i++) {
      if (next < starts.size() && starts[next] == i) {
        offsets.push_back(position);
        next++;
      }
      position += 8 + static_cast<Uint32>(fragments[i].size());
    }
    return offsets;
  }
  // dir is declared before native and j2k because members initialise in declaration order, and
  // both paths are built from it.
  TempDir dir;
  const std::string native = dir / "native.dcm", j2k = dir / "j2k.dcm";
  std::vector<Bytes> codestreams;
  int files = 0;
};

TEST_F(Fragments, EveryLayoutFindsEachFramesFragments) {
  std::vector<size_t> starts;
  const std::vector<Bytes> pieces = threePieces(starts);
  std::vector<Bytes> withEmpty = pieces;
  // Pieces 3 to 5 are frame 1's, so index 4 puts the empty fragment between its first and second
  // pieces. Frames 2 and 3 then start one item later, at 7 and 10.
  withEmpty.insert(withEmpty.begin() + 4, Bytes());  // inside frame 1
  std::vector<size_t> startsWithEmpty = starts;
  for (size_t f = 2; f < startsWithEmpty.size(); f++) startsWithEmpty[f]++;
  const std::vector<size_t> eachItem = {0, 1, 2, 3};

  // Each pair lays out the same fragments once with an offset table and once with an empty one.
  // Without a table the decoder has to find each frame by where its codestream begins.
  expectDecodesTo(layOut(codestreams, {}), native, "one fragment per frame");
  expectDecodesTo(layOut(codestreams, offsetsOf(codestreams, eachItem)), native, "one fragment per frame, table");
  expectDecodesTo(layOut(pieces, offsetsOf(pieces, starts)), native, "three fragments per frame, table");
  expectDecodesTo(layOut(pieces, {}), native, "three fragments per frame, codestream starts");
  expectDecodesTo(layOut(withEmpty, offsetsOf(withEmpty, startsWithEmpty)), native, "an empty fragment, table");
  expectDecodesTo(layOut(withEmpty, {}), native, "an empty fragment, codestream starts");
}

// The start fragment a caller passes in: 0 asks the codec to search; the
// item where the frame begins (what the previous frame's decoding left)
// is taken without a search; any other item falls back to the search, and
// an offset table decides whatever the hint says. Every frame comes out as
// its reference and leaves the item after its own last one. The values
// stay in the file, so heads and fragments are read from it.
TEST_F(Fragments, StartFragmentHintsGiveTheFramesTheSearchFinds) {
  // Items: 1 frame 0; 2-4 frame 1 in three pieces; 5 frame 2; 6-8 frame 3,
  // two pieces around an empty one.
  std::vector<Bytes> fragments = {codestreams[0]};
  std::vector<size_t> unused;
  const std::vector<Bytes> pieces = threePieces(unused);
  fragments.insert(fragments.end(), pieces.begin() + 3, pieces.begin() + 6);
  fragments.push_back(codestreams[2]);
  // Frame 3 is cut at half its length, rounded down to even, with the empty item placed between
  // the two halves.
  const size_t half = (codestreams[3].size() / 2) & ~size_t(1);
  fragments.push_back(Bytes(codestreams[3].begin(), codestreams[3].begin() + half));
  fragments.push_back(Bytes());
  fragments.push_back(Bytes(codestreams[3].begin() + half, codestreams[3].end()));
  // Item numbers count from 1 because item 0 is the offset table. first holds where each frame
  // begins; end holds the item after its last, which each decodeFrame call must leave in start
  // (frame 1: items 2 to 4, so end 5).
  const Uint32 first[] = {1, 2, 5, 6}, end[] = {2, 5, 6, 9};

  DcmFileFormat ref;
  Pixels expected;
  ASSERT_TRUE(load(native, ref) && nativePixels(ref.getDataset(), expected));
  const size_t frame = frameBytes(expected);

  struct Hint {
    Uint32 frame, start;
    const char *why;
  } hints[] = {
      {0, 0, "unknown"},
      {0, 6, "the last frame's start, too few items after it"},
      {1, 3, "inside the frame"},
      {2, 4, "inside the frame before"},
      {2, 9, "past the last item"},
      {2, 0xFFFFFFFFu, "far past the last item"},
      {3, 1, "the first frame's start, too few items before it"},
      {3, 7, "the empty item"},
      {3, 8, "the frame's last piece"},
  };
  // Zero-based fragment indices of each frame's first item, for offsetsOf; each is first[f] - 1.
  const std::vector<size_t> starts = {0, 1, 4, 5};
  for (const bool table : {false, true}) {
    const std::string path = layOut(fragments, table ? offsetsOf(fragments, starts) : std::vector<Uint32>());
    const std::string layout = table ? "offset table: " : "no offset table: ";
    DcmFileFormat file;
    // With a maximum read length of 64, longer values are not read at load time but stay in the
    // file and are read when accessed.
    ASSERT_TRUE(file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 64).good());
    DcmDataset *ds = file.getDataset();
    auto decode = [&](Uint32 f, Uint32 &start, const std::string &what) {
      Bytes buffer(frame);
      OFString model;
      // Goes past DcmPixelData and calls the lossless codec directly, so start is exactly what the
      // caller passed. An ASSERT inside the lambda only leaves the lambda.
      OFCondition result = codecs().lossless.decodeFrame(NULL, sequenceOf(ds), &codecs().parameter, ds, f, start,
                                                         buffer.data(), static_cast<Uint32>(frame), model);
      ASSERT_TRUE(result.good()) << what << ": " << result.text();
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.data.begin() + f * frame)) << what;
      EXPECT_EQ(start, end[f]) << what;
    };
    // In order, each frame from where the previous one ended.
    Uint32 start = 0;
    for (Uint32 f = 0; f < 4; f++) {
      if (f > 0) {
        // The start left by frame f-1 must already be frame f's first item, since end[f-1] equals
        // first[f].
        EXPECT_EQ(start, first[f]) << layout << "frame " << f;
      }
      decode(f, start, layout + "in order, frame " + std::to_string(f));
    }
    // Out of order, with hints that do not fit.
    for (const Hint &h : hints) {
      // A copy, so each hint begins from its own value rather than from what an earlier decode
      // left behind.
      Uint32 hinted = h.start;
      decode(h.frame, hinted, layout + "frame " + std::to_string(h.frame) + ", " + h.why);
    }
  }
}

TEST_F(Fragments, LayoutsThatDoNotHoldTheFramesFail) {
  std::vector<size_t> starts;
  const std::vector<Bytes> pieces = threePieces(starts);
  const std::vector<Uint32> offsets = offsetsOf(pieces, starts);
  // The third offset moves 2 bytes past the start of frame 2's item, off any item boundary.
  std::vector<Uint32> offMark = offsets;
  offMark[2] += 2;
  std::vector<Bytes> firstEmpty = pieces;
  // Frame 1's first piece is emptied, so none of its fragments begins with the codestream's start.
  firstEmpty[starts[1]].clear();

  struct Case {
    const char *name;
    std::string path;
    const char *text;  // of the condition; empty: any failure
  } cases[] = {
      {"offset table of three frames", layOut(pieces, {offsets[0], offsets[1], offsets[2]}), ""},
      {"offset inside a fragment", layOut(pieces, offMark), ""},
      {"more frames than codestreams", layOut(codestreams, {}, "5"), ""},
      {"a frame's first fragment empty", layOut(firstEmpty, offsetsOf(firstEmpty, starts)), "Corrupted data"},
  };
  for (const Case &c : cases) {
    DcmFileFormat file;
    ASSERT_TRUE(load(c.path, file)) << c.name;
    Pixels p;
    OFCondition result = decodeWhole(file.getDataset(), p);
    EXPECT_TRUE(result.bad()) << c.name;
    if (*c.text) {
      EXPECT_STREQ(result.text(), c.text) << c.name;
    }
    // Nothing of the data set changed, and the frames alone fail as well.
    EXPECT_EQ(pxtest::stringOf(file.getDataset(), DCM_PhotometricInterpretation), "MONOCHROME2") << c.name;
    DcmFileFormat again;
    ASSERT_TRUE(load(c.path, again)) << c.name;
    // A fresh copy, decoded frame by frame from the last down, so every frame has to search for
    // its start.
    EXPECT_TRUE(decodeFrames(again.getDataset(), descending(4), p).bad()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// What the codecs refuse, and their coding changes

TEST_F(Fragments, FrameIntoBufferOneByteShortWritesNothing) {
  DcmFileFormat file;
  ASSERT_TRUE(load(j2k, file));
  DcmDataset *ds = file.getDataset();
  // One 8-bit sample per pixel: 1200 bytes per frame.
  const size_t frame = 40 * 30;
  Bytes buffer(frame, 0xA5);
  Uint32 start = 3;
  OFString model = "untouched";
  OFCondition result = codecs().lossless.decodeFrame(NULL, sequenceOf(ds), &codecs().parameter, ds, 1, start,
                                                     buffer.data(), frame - 1, model);
  // The short buffer is refused with EC_IllegalCall before anything is written: buffer, start and
  // model keep their marker values.
  EXPECT_EQ(result, EC_IllegalCall);
  EXPECT_EQ(buffer, Bytes(frame, 0xA5));
  EXPECT_EQ(start, 3u);
  EXPECT_EQ(model, "untouched");

  result = codecs().lossless.decodeFrame(NULL, sequenceOf(ds), &codecs().parameter, ds, 1, start, buffer.data(),
                                         frame, model);
  EXPECT_TRUE(result.good()) << result.text();
  EXPECT_EQ(start, 3u) << "past frame 1's only fragment, item 2";
}

TEST_F(Fragments, RefusesWidthsOtherThanEightOrSixteenAndOversizedData) {
  struct Case {
    const char *name;
    Uint16 bitsAllocated, rows, columns;
    const char *text;
  } cases[] = {
      {"Bits Allocated 12", 12, 30, 40, "Pixel representation cannot be changed"},
      {"Bits Allocated 0", 0, 30, 40, "Pixel representation cannot be changed"},
      // Four frames of 8 GiB each: refused before anything is allocated.
      {"beyond the largest pixel data", 16, 65535, 65535, "Too many bytes requested"},
  };
  for (const Case &c : cases) {
    DcmFileFormat file;
    ASSERT_TRUE(load(j2k, file));
    DcmDataset *ds = file.getDataset();
    // Only the attributes change, not the codestreams. The decoder has to refuse from these values
    // alone and keep Bits Allocated as it was set.
    ds->putAndInsertUint16(DCM_BitsAllocated, c.bitsAllocated);
    ds->putAndInsertUint16(DCM_Rows, c.rows);
    ds->putAndInsertUint16(DCM_Columns, c.columns);
    Pixels p;
    EXPECT_STREQ(decodeWhole(ds, p).text(), c.text) << c.name;
    EXPECT_EQ(intOf(ds, DCM_BitsAllocated), c.bitsAllocated) << c.name;
  }
}

TEST(J2KDecoder, CodingChanges) {
  Codecs &c = codecs();
  struct Case {
    const DJCodecDecoderJP2k *codec;
    E_TransferSyntax from, to;
    bool can;
  } cases[] = {
      {&c.lossy, EXS_JPEG2000, EXS_LittleEndianExplicit, true},
      {&c.lossy, EXS_JPEG2000, EXS_LittleEndianImplicit, true},
      // A lossy codestream is never called lossless by relabelling.
      {&c.lossy, EXS_JPEG2000, EXS_JPEG2000LosslessOnly, false},
      {&c.lossy, EXS_JPEG2000, EXS_JPEGProcess1, false},
      {&c.lossy, EXS_JPEG2000LosslessOnly, EXS_LittleEndianExplicit, false},
      {&c.lossless, EXS_JPEG2000LosslessOnly, EXS_LittleEndianExplicit, true},
      {&c.lossless, EXS_JPEG2000LosslessOnly, EXS_JPEG2000, true},
      {&c.lossless, EXS_JPEG2000, EXS_JPEG2000LosslessOnly, false},
  };
  // canChangeCoding answers whether the fragments can be relabelled without decoding them: lossy
  // data only moves to native syntaxes, while lossless data may also be called lossy JPEG 2000.
  for (const Case &k : cases)
    EXPECT_EQ(k.codec->canChangeCoding(k.from, k.to) != OFFalse, k.can)
        << DcmXfer(k.from).getXferName() << " to " << DcmXfer(k.to).getXferName();
  EXPECT_EQ(c.lossy.supportedTransferSyntax(), EXS_JPEG2000);
  EXPECT_EQ(c.lossless.supportedTransferSyntax(), EXS_JPEG2000LosslessOnly);
}

TEST_F(Fragments, LosslessRelabelsByteForByte) {
  DcmFileFormat file;
  ASSERT_TRUE(load(j2k, file));
  DcmDataset *ds = file.getDataset();
  codecs();
  // Lossless to lossy JPEG 2000 is a relabelling, so the representation it creates must carry the
  // SetUp codestreams unchanged, behind the same offset table item.
  ASSERT_TRUE(ds->chooseRepresentation(EXS_JPEG2000, NULL).good());
  DcmElement *element = NULL;
  ASSERT_TRUE(ds->findAndGetElement(DCM_PixelData, element).good());
  DcmPixelSequence *seq = NULL;
  ASSERT_TRUE(static_cast<DcmPixelData *>(element)->getEncapsulatedRepresentation(EXS_JPEG2000, NULL, seq).good());
  ASSERT_EQ(seq->card(), 5u);
  for (Uint32 i = 1; i < 5; i++) {
    DcmPixelItem *item = NULL;
    Uint8 *data = NULL;
    ASSERT_TRUE(seq->getItem(item, i).good() && item->getUint8Array(data).good());
    EXPECT_TRUE(Bytes(data, data + item->getLength()) == codestreams[i - 1]) << "fragment " << i;
  }
}

// The compressed representation goes when decoding changed what describes
// it (here YBR_RCT became RGB), and stays otherwise.
TEST(J2KDecoder, OldRepresentationGoesOnlyWhenTheDataSetChanged) {
  struct Case {
    const char *file;
    bool kept;
  } cases[] = {{"MR_small_jp2klossless.dcm", true}, {"GDCMJ2K_TextGBR.dcm", false}};
  for (const Case &c : cases) {
    DcmFileFormat file;
    ASSERT_TRUE(load(kPydicom + c.file, file));
    Pixels p;
    ASSERT_TRUE(decodeWhole(file.getDataset(), p).good()) << c.file;
    DcmElement *element = NULL;
    ASSERT_TRUE(file.getDataset()->findAndGetElement(DCM_PixelData, element).good());
    EXPECT_EQ(static_cast<DcmPixelData *>(element)->hasRepresentation(EXS_JPEG2000LosslessOnly) != OFFalse, c.kept)
        << c.file;
  }
}

// Decoding leaves no subsampling: the 4:2:2 models become YBR_FULL;
// other models stay.
TEST_F(Fragments, SubsampledModelsBecomeYbrFull) {
  pxtest::Image img;
  img.width = 32;
  img.height = 24;
  img.samples = 3;
  img.photometric = "YBR_FULL";
  img.resize();
  // A deterministic gradient, (r*7 + c*3 + p*50) % 256, with a different offset for each sample.
  img.fill([](int, int r, int c, int p) { return (r * 7 + c * 3 + p * 50) % 256; });
  ASSERT_TRUE(pxtest::writeImage(dir / "ybr.dcm", img));
  ASSERT_EQ(sh("gdcmconv --j2k '" + (dir / "ybr.dcm") + "' '" + (dir / "ybr.j2k.dcm") + "'"), 0);
  struct Case {
    std::string file;
    const char *before, *after;
  } cases[] = {
      {j2k, "MONOCHROME1", "MONOCHROME1"},
      {dir / "ybr.j2k.dcm", "YBR_FULL_422", "YBR_FULL"},
      {dir / "ybr.j2k.dcm", "YBR_PARTIAL_422", "YBR_FULL"},
  };
  for (const Case &c : cases) {
    DcmFileFormat file;
    ASSERT_TRUE(load(c.file, file));
    file.getDataset()->putAndInsertString(DCM_PhotometricInterpretation, c.before);
    Pixels p;
    ASSERT_TRUE(decodeWhole(file.getDataset(), p).good()) << c.before;
    EXPECT_EQ(p.photometric, c.after) << c.before;
  }
}

// ---------------------------------------------------------------------------
// The frame workers

TEST(J2KFrameWorkers, DecompressorFailsOnGarbageAndFillsAnEightBitFrame) {
  DJCodecParameter &parameter = codecs().parameter;
  // J2KFrameGeometry is given in aggregate order; only the buffer sizes below, 24 bytes in all,
  // depend on it here.
  J2KFrameGeometry frame = {4, 6, 1, 1};
  DJDecompressJP2k decompressor(parameter, OFFalse, frame);
  EXPECT_EQ(decompressor.bytesPerSample(), 2);
  Bytes garbage(64, 0x42), out(24, 0);
  // Undecodable input yields EC_MemoryExhausted and leaves the colour model unknown.
  EXPECT_EQ(decompressor.decode(garbage.data(), 64, out.data(), 24, OFFalse), EC_MemoryExhausted);
  EXPECT_EQ(decompressor.getDecompressedColorModel(), EPI_Unknown);

  Bytes samples(24);
  // Values 0, 11, … 253 are all below 256, so they fit one byte unchanged.
  for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<Uint8>(i * 11);
  DJCompressJP2K compressor(parameter, EJM_JP2K_lossless, 90, 8);
  Uint8 *cs = NULL;
  Uint32 length = 0;
  ASSERT_TRUE(compressor.encode(6, 4, EPI_Monochrome2, 1, samples.data(), cs, length).good());
  // encode hands back the codestream for the caller to free; the array form of unique_ptr releases
  // it with delete[].
  std::unique_ptr<Uint8[]> owned(cs);
  // init() runs before the second decode so this decompressor, which just failed, is used again
  // from a known state.
  EXPECT_TRUE(decompressor.init().good());
  EXPECT_TRUE(decompressor.decode(cs, length, out.data(), 24, OFFalse).good());
  EXPECT_EQ(out, samples);
  EXPECT_EQ(decompressor.getDecompressedColorModel(), EPI_Unknown);
}

TEST(J2KFrameWorkers, CompressorCodesAtItsOwnWidthAndSignedness) {
  DJCodecParameter &parameter = codecs().parameter;
  DJCompressJP2K words(parameter, EJM_JP2K, 90, 16);
  EXPECT_EQ(words.bytesPerSample(), 2);
  EXPECT_EQ(words.bitsPerSample(), 16);
  std::vector<Uint16> samples = {0, 1, 0x8000, 0xFFFF, 1234, 40000};
  Uint8 *cs = NULL;
  Uint32 length = 0;
  // The 8-bit overload of a 16-bit compressor codes 16-bit samples.
  ASSERT_TRUE(words.encode(3, 2, EPI_Monochrome2, 1, reinterpret_cast<Uint8 *>(samples.data()), cs, length, 1)
                  .good());
  std::unique_ptr<Uint8[]> owned(cs);
  ASSERT_GT(length, 42u);
  // Byte 42 is the first component's Ssiz in the SIZ segment (SOC 2, marker 2, Lsiz 2, Rsiz 2,
  // eight 4-byte fields, Csiz 2). Its top bit marks signed samples and the low bits hold depth
  // minus 1, as j2kcodestream.h writes it.
  EXPECT_EQ(cs[42], 0x80 | 15) << "signed, 16 bits";
  std::vector<Uint16> back(6);
  const J2KFrameGeometry frame = {2, 3, 1, 2};
  // A 12-byte buffer holds the six 16-bit samples. Non-null means success, and the comparison then
  // checks that every bit pattern, 0x8000 and 0xFFFF included, comes back unchanged.
  ASSERT_NE(OPJSupport::decompress(reinterpret_cast<Uint8 *>(back.data()), 12, frame, cs, length, NULL, NULL),
            nullptr);
  EXPECT_EQ(back, samples);

  DJCompressJP2K bytes(parameter, EJM_JP2K, 90, 8);
  EXPECT_EQ(bytes.bytesPerSample(), 1);
  // Output pointer and length start non-null and non-zero, so the checks below show that a failed
  // encode clears them.
  Uint8 *none = reinterpret_cast<Uint8 *>(1);
  Uint32 noLength = 7;
  // Palette colour makes the 8-bit compressor fail with EC_MemoryExhausted.
  EXPECT_EQ(bytes.encode(3, 2, EPI_PaletteColor, 1, reinterpret_cast<Uint8 *>(samples.data()), none, noLength),
            EC_MemoryExhausted);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noLength, 0u);
}

}  // namespace
