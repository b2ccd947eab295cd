// The OpenJPEG glue: round trips checked against OpenJPEG's and Grok's own
// decoders (Grok shares no code with OpenJPEG), codestreams made by
// opj_compress, colour handling, and hostile codestreams that must fail
// without touching a byte of the caller's buffer or costing much memory.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "jpeg2000/OPJSupport.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<Uint8>;

// With size() taking rows * columns * samples * bytes, a frame of {64, 64, 3, 1} needs 64 * 64 * 3
// * 1 = 12288 bytes.
struct Frame {
  Uint16 rows, columns, samples, bytes;
  EP_Interpretation model;
  bool isSigned;

  // The glue's geometry takes the same four numbers in the same order.
  J2KFrameGeometry geometry() const { return {rows, columns, samples, bytes}; }
  size_t size() const { return size_t(rows) * columns * samples * bytes; }
};

// Deterministic: the same n and seed always give the same bytes, each the low eight bits of one
// Mersenne Twister draw, so a failing case reruns exactly.
Bytes noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (Uint8 &b : out) b = static_cast<Uint8>(random());
  return out;
}

Bytes encode(const Frame &f, const Bytes &samples) {
  // length starts nonzero so that the check below proves compress itself sets it to 0 whenever it
  // returns no codestream.
  size_t length = 99;
  // The depth passed is 8 or 16, taken from the frame's byte width.
  Uint8 *cs = OPJSupport::compress(samples.data(), 8 * f.bytes, f.columns, f.rows, f.samples, f.model,
                                   f.isSigned ? OFTrue : OFFalse, length);
  if (!cs) {
    EXPECT_EQ(length, 0u);
    return Bytes();
  }
  // The codestream is copied out and the glue's array released with delete[], so callers hold only
  // a vector.
  Bytes out(cs, cs + length);
  delete[] cs;
  return out;
}

// Decodes into a buffer of exactly the frame's size; empty on failure.
Bytes decode(const Frame &f, const Bytes &cs, OFBool *rgb = NULL) {
  Bytes out(f.size());
  size_t written = 0;
  if (!OPJSupport::decompress(out.data(), out.size(), f.geometry(), cs.data(), cs.size(), &written, rgb))
    return Bytes();
  // A successful decode must also report every byte of the buffer as written; a partial fill fails
  // the test even when decompress returns true.
  EXPECT_EQ(written, out.size());
  return out;
}

// Interleaved samples from the component planes that the tools write
// (.rawl: plane after plane, little endian).
Bytes interleave(const Bytes &planar, const Frame &f) {
  // Sample c of pixel i sits at (c * pixels + i) * bytes in the planes and moves to (i * samples +
  // c) * bytes; for 2 pixels of 3 one-byte samples, R0 R1 G0 G1 B0 B1 becomes R0 G0 B0 R1 G1 B1.
  const size_t pixels = size_t(f.rows) * f.columns;
  Bytes out(planar.size());
  // Output of the wrong size comes back unchanged, so the comparison with the expected samples
  // fails instead of indexing out of range.
  if (planar.size() != f.size()) return planar;
  for (size_t i = 0; i < pixels; i++)
    for (size_t c = 0; c < f.samples; c++)
      memcpy(&out[(i * f.samples + c) * f.bytes], &planar[(c * pixels + i) * f.bytes], f.bytes);
  return out;
}

// The samples that opj_decompress or grk_decompress give for cs.
Bytes toolDecode(const std::string &tool, const TempDir &dir, const Bytes &cs, const Frame &f) {
  // Any earlier output of the same tool is removed first, so a run that writes nothing cannot be
  // mistaken for a result; a tool that fails gives an empty buffer, which never equals real
  // samples.
  const std::string in = dir / "oracle.j2k", out = dir / (tool + ".rawl");
  putFile(in, std::string(cs.begin(), cs.end()));
  std::filesystem::remove(out);
  if (sh(tool + " -i '" + in + "' -o '" + out + "' > /dev/null 2>&1") != 0) return Bytes();
  const std::string raw = getFile(out);
  return interleave(Bytes(raw.begin(), raw.end()), f);
}

// The samples of a PGM or PPM file (16-bit samples are big endian there).
Bytes netpbmSamples(const std::string &path, int bytes) {
  // The header has four fields, magic number, width, height and maximum value, each ended by a
  // space or newline; after the loop at points at the one byte that ends the maximum value, and
  // the samples start after it.
  const std::string data = getFile(path);
  size_t at = 0;
  for (int field = 0; field < 4; field++) {
    at = data.find_first_not_of(" \n", at);
    at = data.find_first_of(" \n", at);
  }
  Bytes out(data.begin() + at + 1, data.end());
  // Swapping each pair turns the file's high-byte-first words into the low-byte-first order these
  // tests keep their buffers in, the inverse of netpbm() below.
  if (bytes == 2)
    for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

// Binary P5 for one sample, P6 for three; two-byte frames declare a maximum of 4095, so their
// samples must stay within 12 bits.
std::string netpbm(const Frame &f, const Bytes &samples) {
  std::string head = std::string(f.samples == 3 ? "P6" : "P5") + "\n" + std::to_string(f.columns) + " " +
                     std::to_string(f.rows) + "\n" + std::to_string(f.bytes == 2 ? 4095 : 255) + "\n";
  Bytes body = samples;
  if (f.bytes == 2)
    for (size_t i = 0; i + 1 < body.size(); i += 2) std::swap(body[i], body[i + 1]);
  return head + std::string(body.begin(), body.end());
}

// ---------------------------------------------------------------------------

TEST(OPJSupport, ProbeTellsFormatsApart) {
  // The first two streams must be recognised as JP2 and the third as J2K; eleven differs from j2k
  // only by being one byte shorter and otherMarker only in its second marker, and both are
  // refused.
  const Bytes jp2 = {0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A, 0};
  const Bytes bareSignature = {0x0D, 0x0A, 0x87, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes j2k = {0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes eleven = {0xFF, 0x4F, 0xFF, 0x51, 0, 0, 0, 0, 0, 0, 0};
  const Bytes otherMarker = {0xFF, 0x4F, 0xFF, 0x52, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(OPJSupport::probe(jp2.data(), jp2.size()), OPJSupport::kJP2);
  EXPECT_EQ(OPJSupport::probe(bareSignature.data(), bareSignature.size()), OPJSupport::kJP2);
  EXPECT_EQ(OPJSupport::probe(j2k.data(), j2k.size()), OPJSupport::kJ2K);
  EXPECT_EQ(OPJSupport::probe(eleven.data(), eleven.size()), OPJSupport::kUnrecognised);
  EXPECT_EQ(OPJSupport::probe(otherMarker.data(), otherMarker.size()), OPJSupport::kUnrecognised);
  // A null pointer is refused even with a nonzero length.
  EXPECT_EQ(OPJSupport::probe(NULL, 100), OPJSupport::kUnrecognised);

  // Decoding either refused stream fails and prints exactly this one line to standard error,
  // compared verbatim, so a change to its wording breaks this test.
  const Frame f = {1, 1, 1, 1, EPI_Monochrome2, false};
  for (const Bytes &cs : {eleven, otherMarker}) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(decode(f, cs).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "OPJSupport:312: decode format missing\n");
  }
}

// name becomes the test's suffix through the lambda at the end of the instantiation.
struct RoundTrip {
  const char *name;
  Frame frame;
};

class OPJRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Our codestreams give back every sample, and two independent decoders
// read the same samples from them.
TEST_P(OPJRoundTrip, SamplesComeBackAndOtherDecodersAgree) {
  const Frame &f = GetParam().frame;
  // The seed mixes the dimensions, rows * 131 + columns, so each frame gets its own noise; for
  // OneByOne it is 132.
  const Bytes samples = noise(f.size(), f.rows * 131u + f.columns);
  const Bytes cs = encode(f, samples);
  ASSERT_FALSE(cs.empty());

  // Components declared at the frame's width and signedness.
  ASSERT_GT(cs.size(), 42u);
  EXPECT_EQ((cs[42] & 0x7F) + 1, 8 * f.bytes);
  EXPECT_EQ((cs[42] & 0x80) != 0, f.isSigned);

  // rgb starts true, so only a decode that clears it passes the check below.
  OFBool rgb = OFTrue;
  EXPECT_EQ(decode(f, cs, &rgb), samples);
  EXPECT_FALSE(rgb) << "no transform, no conversion: the samples are as given";

  TempDir dir;
  // Both tools share one directory; each writes its own planar output, interleaved before the
  // comparison.
  for (const char *tool : {"opj_decompress", "grk_decompress"}) EXPECT_EQ(toolDecode(tool, dir, cs, f), samples) << tool;
}

// Each Frame reads {rows, columns, samples, bytes, model, isSigned}, so SeventeenByFive16Bit is 5
// rows of 17 columns of two-byte samples.
INSTANTIATE_TEST_SUITE_P(
    Frames, OPJRoundTrip,
    testing::Values(RoundTrip{"OneByOne", {1, 1, 1, 1, EPI_Monochrome2, false}},
                    RoundTrip{"ThreeByThree", {3, 3, 1, 1, EPI_Monochrome1, false}},
                    RoundTrip{"SeventeenByFive16Bit", {5, 17, 1, 2, EPI_Monochrome2, false}},
                    RoundTrip{"ThirtyOneByThirtyThreeSigned16Bit", {33, 31, 1, 2, EPI_Monochrome2, true}},
                    RoundTrip{"Signed8Bit", {9, 14, 1, 1, EPI_Monochrome2, true}},
                    // Noise codes to more bytes than it holds raw.
                    RoundTrip{"Noise256", {256, 256, 1, 1, EPI_Monochrome2, false}},
                    RoundTrip{"Rgb8Bit", {21, 37, 3, 1, EPI_RGB, false}},
                    RoundTrip{"Rgb16Bit", {23, 19, 3, 2, EPI_RGB, false}},
                    RoundTrip{"YbrFullStaysYbr", {16, 16, 3, 1, EPI_YBR_Full, false}}),
    [](const testing::TestParamInfo<RoundTrip> &info) { return info.param.name; });

TEST(OPJSupport, CompressRefusesWhatItCannotCodeFaithfully) {
  // 192 bytes, more than a 4 x 4 single-component frame needs even at four bytes a sample, so the
  // input is large enough for every case.
  const Bytes frame(4 * 4 * 3 * 4, 7);
  struct Case {
    const char *name;
    int bits;
    EP_Interpretation model;
  } cases[] = {
      {"palette colour", 8, EPI_PaletteColor},
      {"12 bits per sample", 12, EPI_Monochrome2},
      {"24 bits per sample", 24, EPI_Monochrome2},
      // Bits Allocated 32 is no width the decoders read back.
      {"32 bits per sample", 32, EPI_Monochrome2},
  };
  for (const Case &c : cases) {
    // length is preset nonzero so that each refusal must also reset it to 0.
    size_t length = 99;
    EXPECT_EQ(OPJSupport::compress(frame.data(), c.bits, 4, 4, 1, c.model, OFFalse, length), nullptr) << c.name;
    EXPECT_EQ(length, 0u) << c.name;
  }
}

// Codestreams made by OpenJPEG's own encoder, JP2 and J2K, grey and RGB,
// with and without the component transform: the samples are the input's
// and the colour flag says whether they are RGB.
TEST(OPJSupport, DecodesOpenJpegFilesAndFlagsRgb) {
  TempDir dir;
  // Both frames are 24 rows by 40 columns: grey with one two-byte sample, colour with three
  // one-byte samples.
  const Frame grey = {24, 40, 1, 2, EPI_Monochrome2, false};
  const Frame colour = {24, 40, 3, 1, EPI_RGB, false};
  Bytes greySamples = noise(grey.size(), 5);
  // Clearing the upper nibble of each odd byte, the high byte in this low-byte-first buffer, keeps
  // every sample at or below the 4095 that netpbm() declares.
  for (size_t i = 0; i < greySamples.size(); i += 2) greySamples[i + 1] &= 0x0F;  // 12 bits
  putFile(dir / "grey.pgm", netpbm(grey, greySamples));
  putFile(dir / "colour.ppm", netpbm(colour, noise(colour.size(), 6)));

  struct Case {
    const char *name;
    const char *input;
    const char *output;
    const char *options;
    bool rgb;
  } cases[] = {
      {"12-bit grey J2K into 16-bit words", "grey.pgm", "grey.j2k", "", false},
      {"12-bit grey JP2", "grey.pgm", "grey.jp2", "", false},
      {"RGB J2K with the component transform", "colour.ppm", "mct.j2k", "-mct 1", true},
      {"RGB J2K without it", "colour.ppm", "plain.j2k", "-mct 0", false},
      {"RGB JP2 declaring sRGB", "colour.ppm", "plain.jp2", "-mct 0", true},
  };
  for (const Case &c : cases) {
    // The PGM case uses grey; both PPM cases use colour.
    const Frame &f = std::string(c.input) == "grey.pgm" ? grey : colour;
    // -n 3 sets three resolution levels; options carries each case's -mct switch.
    ASSERT_EQ(sh("opj_compress -i '" + (dir / c.input) + "' -o '" + (dir / c.output) + "' -n 3 " + c.options +
                 " > /dev/null 2>&1"),
              0)
        << c.name;
    const std::string cs = getFile(dir / c.output);
    // The flag starts at the opposite of the expected answer, so the check below passes only if
    // decode sets it.
    OFBool rgb = !c.rgb;
    // Expected samples are read back from the netpbm input, with two-byte words swapped into
    // buffer order.
    EXPECT_EQ(decode(f, Bytes(cs.begin(), cs.end()), &rgb), netpbmSamples(dir / c.input, f.bytes)) << c.name;
    EXPECT_EQ(rgb != OFFalse, c.rgb) << c.name;
  }
}

// Subsampled sYCC comes out as RGB, converted as opj_decompress converts
// it, odd image origins included.
TEST(OPJSupport, ConvertsSubsampledSyccToRgbLikeOpenJpeg) {
  TempDir dir;
  struct Case {
    const char *name;
    Uint16 rows, columns;
    unsigned dy, x0, y0;
  } cases[] = {
      {"4:2:2", 9, 17, 1, 0, 0},
      {"4:2:2 at an odd column", 9, 17, 1, 1, 0},
      {"4:2:0", 8, 16, 2, 0, 0},
      {"4:2:0 at an odd origin", 9, 17, 2, 1, 1},
  };
  for (const Case &c : cases) {
    // Chroma planes are half the width rounded up and, at dy 2, half the height rounded up: for 9
    // rows by 17 columns that is 5 rows of 9, so the raw file holds 153 + 2 * 45 = 243 bytes.
    const size_t chromaColumns = (c.columns + 1) / 2, chromaRows = (c.rows + c.dy - 1) / c.dy;
    Bytes raw = noise(size_t(c.rows) * c.columns + 2 * chromaColumns * chromaRows, c.rows + c.x0);
    putFile(dir / "sycc.raw", std::string(raw.begin(), raw.end()));
    // -F gives width, height, three unsigned 8-bit components and each component's subsampling:
    // luma at 1x1, both chroma planes at 2 by dy.
    const std::string format = std::to_string(c.columns) + "," + std::to_string(c.rows) + ",3,8,u@1x1:2x" +
                               std::to_string(c.dy) + ":2x" + std::to_string(c.dy);
    // -mct 0 leaves the planes untransformed and -d moves the image origin to x0,y0, which the
    // odd-origin cases need.
    ASSERT_EQ(sh("opj_compress -i '" + (dir / "sycc.raw") + "' -F " + format + " -mct 0 -n 3 -d " +
                 std::to_string(c.x0) + "," + std::to_string(c.y0) + " -o '" + (dir / "sycc.j2k") +
                 "' > /dev/null 2>&1"),
              0)
        << c.name;
    const std::string file = getFile(dir / "sycc.j2k");
    const Bytes cs(file.begin(), file.end());
    const Frame f = {c.rows, c.columns, 3, 1, EPI_RGB, false};
    // rgb starts false so that only the conversion can set it.
    OFBool rgb = OFFalse;
    const Bytes ours = decode(f, cs, &rgb);
    ASSERT_FALSE(ours.empty()) << c.name;
    EXPECT_TRUE(rgb) << c.name;
    // The reference is opj_decompress's own output for the same file, so the conversion must match
    // it byte for byte.
    EXPECT_EQ(ours, toolDecode("opj_decompress", dir, cs, f)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Hostile codestreams

// What a decode in a child process did: failed or not, whether the buffer
// and the bytes after it stayed as they were, and how much the peak
// resident memory grew.
struct Outcome {
  bool failed;
  bool untouched;
  // -1 marks an outcome that never arrived from the child.
  long growthKiB;
};

// The decode runs in a forked child, so a crash, a hang or a large allocation cannot take the test
// process down, and memory growth is read from the child's own getrusage around the one call.
Outcome decodeInChild(const J2KFrameGeometry &g, size_t bufferSize, const Bytes &cs) {
  int fds[2];
  if (pipe(fds) != 0) return {false, false, -1};
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    alarm(60);  // a decoder that spins ends here
    // 64 guard bytes of 0xA5 follow the bufferSize bytes that decompress is told of, so a write
    // past the end shows as a changed guard byte.
    Bytes buffer(bufferSize + 64, 0xA5);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    Outcome o;
    // NULL for the written count and the colour flag: only the return value, the buffer and the
    // memory matter here.
    o.failed = !OPJSupport::decompress(buffer.data(), bufferSize, g, cs.data(), cs.size(), NULL, NULL);
    getrusage(RUSAGE_SELF, &after);
    o.untouched = buffer == Bytes(bufferSize + 64, 0xA5);
    // ru_maxrss is the peak resident size, in kilobytes on Linux, so the difference is how far
    // this call raised the child's peak.
    o.growthKiB = after.ru_maxrss - before.ru_maxrss;
    // The struct goes as raw bytes; parent and child are the same program, so the layout matches.
    if (write(fds[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  // This default fails every expectation of a case, so a child that never reported cannot pass.
  Outcome o = {false, false, -1};
  // With the parent's write end closed, a child that dies makes this read return 0 instead of
  // blocking.
  const bool got = read(fds[0], &o, sizeof o) == static_cast<ssize_t>(sizeof o);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A crash or the alarm's SIGALRM shows here as a status that is not a normal exit.
  EXPECT_TRUE(got && WIFEXITED(status)) << "the decoding child died, status " << status;
  return o;
}

// Big-endian 32-bit read, the byte order of every JPEG 2000 marker field; bytes at through at + 3
// must exist.
Uint32 be32(const Bytes &b, size_t at) { return Uint32(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]; }
// Writes v high byte first: 60000 goes in as 00 00 EA 60.
void putBe32(Bytes &b, size_t at, Uint32 v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<Uint8>(v >> (24 - 8 * i));
}

// The codestream cut after its first tiles, closed with an end marker:
// OpenJPEG alone would decode it with the other tiles blank.
Bytes firstTilesOnly(const Bytes &cs, int tiles) {
  // The stream is cut at the (tiles + 1)-th FF 90, a tile-part start; with tiles 2 on the
  // four-tile stream two tile-parts stay, and if there are too few, at stays 0 and only the end
  // marker is left.
  size_t at = 0;
  int seen = 0;
  for (size_t i = 0; i + 1 < cs.size(); i++)
    if (cs[i] == 0xFF && cs[i + 1] == 0x90 && ++seen == tiles + 1) at = i;
  Bytes out(cs.begin(), cs.begin() + at);
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// A JP2 file with a palette of one entry that makes channels components
// of its single one, added to its header box.
Bytes withPalette(const Bytes &jp2, int channels) {
  // The pclr payload is the entry count as two big-endian bytes (1), the channel count, one depth
  // byte per channel, then the single entry holding c in channel c; with 2 channels it ends {0, 1,
  // 2, 7, 7, 0, 1}.
  Bytes pclr = {0, 1, static_cast<Uint8>(channels)}, cmap;
  // Inserting at 3 + c keeps the depth bytes together, ahead of the entry values pushed at the
  // end; the count is a Uint8, so 255 is the most this can express.
  for (int c = 0; c < channels; c++) {
    pclr.insert(pclr.begin() + 3 + c, 7);  // 8-bit channel
    pclr.push_back(static_cast<Uint8>(c));
    cmap.insert(cmap.end(), {0, 0, 1, static_cast<Uint8>(c)});  // component 0 through the palette
  }
  Bytes out;
  // Walks the top-level boxes by their 32-bit lengths, where 0 means the box runs to the end of
  // the file; boxes other than jp2h are copied as they are.
  for (size_t at = 0; at + 8 <= jp2.size();) {
    size_t length = be32(jp2, at);
    if (length == 0) length = jp2.size() - at;
    Bytes box(jp2.begin() + at, jp2.begin() + at + length);
    // The two sub-boxes go at the end of jp2h, each behind an 8-byte length-and-type header, and
    // the jp2h length is then rewritten to cover them.
    if (memcmp(&box[4], "jp2h", 4) == 0) {
      for (const std::pair<const char *, Bytes *> &sub : {std::make_pair("pclr", &pclr), std::make_pair("cmap", &cmap)}) {
        Bytes header(8);
        putBe32(header, 0, static_cast<Uint32>(8 + sub.second->size()));
        memcpy(&header[4], sub.first, 4);
        box.insert(box.end(), header.begin(), header.end());
        box.insert(box.end(), sub.second->begin(), sub.second->end());
      }
      putBe32(box, 0, static_cast<Uint32>(box.size()));
    }
    out.insert(out.end(), box.begin(), box.end());
    at += length;
  }
  return out;
}

TEST(OPJSupport, HostileCodestreamsFailCleanly) {
  const Frame grey8 = {64, 64, 1, 1, EPI_Monochrome2, false};
  const Frame grey16 = {64, 64, 1, 2, EPI_Monochrome2, false};
  const Frame rgb8 = {64, 64, 3, 1, EPI_RGB, false};
  const Bytes cs8 = encode(grey8, noise(grey8.size(), 1));
  const Bytes cs16 = encode(grey16, noise(grey16.size(), 2));
  const Bytes csRgb = encode(rgb8, noise(rgb8.size(), 3));
  // Two- and four-component streams are decoded into frames of their own shape, so only the
  // component count is out of the ordinary.
  Frame twoComponents = grey8, fourComponents = grey8;
  twoComponents.samples = 2;
  fourComponents.samples = 4;
  const Bytes cs2 = encode(twoComponents, noise(twoComponents.size(), 4));
  const Bytes cs4 = encode(fourComponents, noise(fourComponents.size(), 5));

  TempDir dir;
  putFile(dir / "tiled.pgm", netpbm(grey8, noise(grey8.size(), 6)));
  // -t 32,32 splits the 64 x 64 image into four 32 x 32 tiles, the stream that firstTilesOnly
  // cuts.
  ASSERT_EQ(sh("opj_compress -i '" + (dir / "tiled.pgm") + "' -o '" + (dir / "tiled.j2k") +
               "' -t 32,32 -n 3 > /dev/null 2>&1"),
            0);
  const std::string tiledFile = getFile(dir / "tiled.j2k");
  const Bytes tiled(tiledFile.begin(), tiledFile.end());
  // Chroma planes that the colour step cannot bring to the frame's size.
  const Frame colour16 = {16, 16, 3, 1, EPI_YBR_Full, false};
  // chroma.raw takes 256 luma bytes plus two 16 x 8 chroma planes (1x2: full width, half height);
  // thirds.raw takes 256 plus two 6 x 16 planes (3x1: 16 columns in thirds, rounded up).
  const Bytes raw = noise(16 * 16 * 3, 8);
  putFile(dir / "chroma.raw", std::string(raw.begin(), raw.begin() + 16 * 16 + 2 * 16 * 8));
  putFile(dir / "thirds.raw", std::string(raw.begin(), raw.begin() + 16 * 16 + 2 * 6 * 16));
  ASSERT_EQ(sh("opj_compress -i '" + (dir / "chroma.raw") + "' -F 16,16,3,8,u@1x1:1x2:1x2 -mct 0 -n 3 -o '" +
               (dir / "vertical.j2k") + "' > /dev/null 2>&1"),
            0);
  ASSERT_EQ(sh("opj_compress -i '" + (dir / "thirds.raw") + "' -F 16,16,3,8,u@1x1:3x1:3x1 -mct 0 -n 3 -o '" +
               (dir / "thirds.j2k") + "' > /dev/null 2>&1"),
            0);
  const std::string verticalFile = getFile(dir / "vertical.j2k"), thirdsFile = getFile(dir / "thirds.j2k");
  const Frame grey256 = {256, 256, 1, 1, EPI_Monochrome2, false};
  putFile(dir / "grey256.pgm", netpbm(grey256, noise(grey256.size(), 9)));
  ASSERT_EQ(sh("opj_compress -i '" + (dir / "grey256.pgm") + "' -o '" + (dir / "grey256.jp2") + "' > /dev/null 2>&1"),
            0);
  const std::string jp2File = getFile(dir / "grey256.jp2");
  const Bytes jp2(jp2File.begin(), jp2File.end());

  // SIZ: Xsiz at 8, Ysiz 12, XTsiz 24, YTsiz 28, first Ssiz 42.
  Bytes huge = cs8;
  // One tile of 60000 x 60000 one-byte samples, about 3.6 GB, while the frame asks for 64 x 64;
  // far above the 32 MiB growth allowed below.
  for (size_t at : {8, 12, 24, 28}) putBe32(huge, at, 60000);
  const Frame grey255 = {255, 255, 1, 1, EPI_Monochrome2, false};
  Bytes tinyTiles = encode(grey255, noise(grey255.size(), 7));
  // Tiles of 1 x 1 over a 255 x 255 image make 65025 tiles.
  putBe32(tinyTiles, 24, 1);
  putBe32(tinyTiles, 28, 1);
  Bytes deep = cs16;
  deep[42] = 23;  // 24 bits
  // Guards the offsets patched above: if the encoder's SIZ layout moved, Xsiz of the unmodified
  // stream would no longer read 64.
  ASSERT_EQ(be32(cs8, 8), 64u);

  struct Case {
    const char *name;
    Frame frame;
    Bytes cs;
    // shortBy is taken off the frame's size to give the buffer the child decodes into; only one
    // case sets it.
    long shortBy;
  } cases[] = {
      {"half a codestream", grey8, Bytes(cs8.begin(), cs8.begin() + cs8.size() / 2), 0},
      {"end marker missing", grey8, Bytes(cs8.begin(), cs8.end() - 2), 0},
      {"cut at a tile boundary", grey8, firstTilesOnly(tiled, 2), 0},
      {"size marker of 60000 x 60000", grey8, huge, 0},
      {"one tile per sample", grey255, tinyTiles, 0},
      {"a 24-bit component", grey16, deep, 0},
      {"buffer one byte short", grey8, cs8, 1},
      {"8-bit codestream into a 16-bit frame", grey16, cs8, 0},
      {"16-bit codestream into an 8-bit frame", grey8, cs16, 0},
      {"three components into a grey frame", grey8, csRgb, 0},
      {"two components", twoComponents, cs2, 0},
      {"four components", fourComponents, cs4, 0},
      {"chroma halved vertically", colour16, Bytes(verticalFile.begin(), verticalFile.end()), 0},
      {"chroma in thirds, not convertible", colour16, Bytes(thirdsFile.begin(), thirdsFile.end()), 0},
      // OpenJPEG would make a plane for each of the palette's channels.
      {"a JP2 palette of 255 channels", grey256, withPalette(jp2, 255), 0},
  };
  for (const Case &c : cases) {
    const Outcome o = decodeInChild(c.frame.geometry(), c.frame.size() - c.shortBy, c.cs);
    EXPECT_TRUE(o.failed) << c.name;
    EXPECT_TRUE(o.untouched) << c.name;
    // 32 * 1024 KiB is 32 MiB of peak growth at most.
    EXPECT_LT(o.growthKiB, 32 * 1024) << c.name;
  }
  // The same codestreams, whole and at their own size, decode.
  EXPECT_FALSE(decode(grey8, cs8).empty());
  EXPECT_FALSE(decode(grey8, Bytes(tiled.begin(), tiled.end())).empty());
  EXPECT_FALSE(decode(rgb8, csRgb).empty());
  EXPECT_FALSE(decode(grey256, withPalette(jp2, 1)).empty());
}

}  // namespace
