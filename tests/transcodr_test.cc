// transcodr: its command line, and runs of the real program on files made
// at test time, with the real toolkit tools and frameout, img2dcm and
// dcmodify of the process directory, or with recording tools in their
// place where a test asks which tools ran and how; the local cloud
// receiver answers the repeat query. Every wait is bounded.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <set>

#include "cloudtest.h"
#include "damaged_planted.h"
#include "core/crypto/cipher_settings.h"
#include "core/crypto/protect.h"
#include "dcmtk/dcmdata/dctk.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "platform/process.h"
#include "rawdicom.h"
#include "transcodr/options.h"
#include "treepeak.h"

namespace fs = std::filesystem;

namespace {

// ---- the command line ----

struct Parsed {
  int status;
  std::string out, err;
  TranscodeOptions options;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "transcodr");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  char *outText = nullptr, *errText = nullptr;
  size_t outSize = 0, errSize = 0;
  FILE *out = open_memstream(&outText, &outSize), *err = open_memstream(&errText, &errSize);
  p.status = parseTranscodeOptions(static_cast<int>(args.size()), argv.data(), "/opt/edge", &p.options, out, err);
  fclose(out);
  fclose(err);
  p.out = outText;
  p.err = errText;
  free(outText);
  free(errText);
  return p;
}

const std::string kHelp =
    "\nThis is the conversion logic for DICOM -> DICOM conversion .  It should have all of the special handling "
    "that is currently done - so you can just call it.  It will either succeed (return code = 0) or not. \n  \n"
    "  * transcodr [-v] [--processing]  inputFile  outputFile \n"
    "     * inputFile - the location of the input file.  \n"
    "     * outputFile - the location of the output file.  This is optional. \n"
    "     * Return Info.  Command exit(0) if successful.  and exit(1) if not. \n";
const std::string kMissingInput =
    "Input file missing\ntranscodr [ --help ] [-v] [ --skyvar|--skyvar2|--processing --data-dir <dir>  ] "
    "inputFile [ outputFile ]\n\n Call transcodr --help\n";

// Help (-?, --help, an unknown option) goes to standard output and the
// parse goes on; without an input the usage comes on standard error.
TEST(TranscodrOptions, HelpAndMissingInput) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-?"}, {"--bogus"}, {"-x", "-v"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.status, 1) << args[0];
    EXPECT_EQ(p.out, kHelp) << args[0];
    EXPECT_EQ(p.err, kMissingInput) << args[0];
  }
  Parsed p = parse({"--help", "in.dcm"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, kHelp);
  EXPECT_EQ(p.options.input, "in.dcm");
  p = parse({});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, kMissingInput);
}

TEST(TranscodrOptions, ShortAndLongFormsAndTheInstalledDirectories) {
  Parsed s = parse({"-v", "-U", "-u", "-P", "/p", "-D", "/d", "-W", "3", "in", "out"});
  Parsed l = parse({"--verbose", "--skyvar", "--skyvar2", "--process-dir", "/p", "--data-dir", "/d", "--worker", "3",
                    "in", "out"});
  for (const Parsed &p : {s, l}) {
    ASSERT_EQ(p.status, 0) << p.err;
    const TranscodeOptions &o = p.options;
    EXPECT_TRUE(o.verbose && o.skyvar && o.skyvar2);
    EXPECT_FALSE(o.repeat || o.processing || o.useFiles);
    EXPECT_EQ(o.processDir, "/p");
    EXPECT_EQ(o.dataDir, "/d");
    EXPECT_EQ(o.worker, 3);
    EXPECT_EQ(o.input, "in");
    EXPECT_EQ(o.output, "out");
  }
  Parsed p = parse({"--repeat", "--processing", "in"});
  EXPECT_TRUE(p.options.repeat && p.options.processing && p.options.useFiles);  // --processing brings --use-files
  EXPECT_TRUE(p.options.output.empty());
  // Without -P and -D, the installed layout: the program's directory and
  // "local" inside it.
  EXPECT_EQ(p.options.processDir, "/opt/edge");
  EXPECT_EQ(p.options.dataDir, "/opt/edge/local");
  p = parse({"-P", "/p", "--use-files", "in"});
  EXPECT_EQ(p.options.dataDir, "/p/local");
  EXPECT_TRUE(p.options.useFiles && !p.options.processing);
}

// Directories over 255 characters and worker numbers that are none are
// refused, never cut or read as 0.
TEST(TranscodrOptions, RefusedValues) {
  const std::string dir255(255, 'd'), dir256(256, 'd');
  EXPECT_EQ(parse({"-D", dir255, "in"}).status, 0);
  EXPECT_EQ(parse({"-P", dir255, "in"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-D", dir256, "in"}, "--data-dir is longer than 255 characters"},
      {{"--process-dir", dir256, "in"}, "--process-dir is longer than 255 characters"},
      {{"-W", "x", "in"}, "worker number"},
      {{"--worker", "-1", "in"}, "worker number"},
      {{"-W", "2x", "in"}, "worker number"},
      {{"-W", "99999999999", "in"}, "worker number"},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 1) << c.args[1];
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
  }
}

// ---- runs of the program ----

const std::string kBin = EDGE_PROCESS_DIR;
constexpr const char *kUid = "1.2.826.0.1.3680043.2.1143.91.1";
constexpr const char *kJpegBaseline = "1.2.840.10008.1.2.4.50";

// Writes DICOM files of any transfer syntax for the probe to read: "path
// uid frames" per line; a UID the writer does not know is written as the
// known one of its length ("like") and put in place in the bytes.
constexpr const char kMakeFiles[] = R"(import sys
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import UID
native = ("1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99")
for line in open(sys.argv[1]):
    path, ts, like, frames = line.split()
    frames = int(frames)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.3.1"
    meta.MediaStorageSOPInstanceUID = sys.argv[2]
    meta.TransferSyntaxUID = UID(like)
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = sys.argv[2]
    ds.Modality = "US"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.Rows, ds.Columns = 4, 4
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.is_little_endian = like != "1.2.840.10008.1.2.2"
    ds.is_implicit_VR = like == "1.2.840.10008.1.2"
    if like in native:
        ds.PixelData = bytes(16 * frames)
    else:
        ds.PixelData = encapsulate([b"\xff\xd8\xff\xd9"] * frames)
        ds["PixelData"].VR = "OB"
    ds.save_as(path, write_like_original=False)
    if ts != like:
        pad = lambda u: u.encode() + (b"\0" if len(u) % 2 else b"")
        data = open(path, "rb").read()
        assert len(pad(ts)) == len(pad(like))
        open(path, "wb").write(data.replace(pad(like), pad(ts), 1))
)";

struct Result {
  int status;
  std::string out, err;
};

// Waits (bounded by two minutes, for a busy machine, in 20 ms steps) until
// done() holds.
template <class F>
bool waitFor(F done) {
  for (int i = 0; i < 6000 && !done(); ++i) platform::sleepMs(20);
  return done();
}

class Transcode : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    layOutDataDir(dataDir);
    work = tmp / "work";
    proc = tmp / "proc";
    rec = tmp / "rec";
    for (const std::string &d : {work, proc, rec}) fs::create_directories(d);
    for (const char *tool : {"dcmdump", "frameout", "img2dcm", "dcmodify", "gdcmconv"})
      fs::create_symlink(kBin + "/" + tool, proc + "/" + tool);
    // The tools named without a directory come from the PATH, as the
    // service's batch gives it: the process directory first.
    savedPath = getenv("PATH");
    setenv("PATH", (proc + ":" + savedPath).c_str(), 1);
    setenv("DCMDICTPATH", (dataDir + "/dicom.dic").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("DCMDICTPATH");
    CloudTest::TearDown();
  }

  Result run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kBin + "/transcodr"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = tmp / "run.out", err = tmp / "run.err";
    Result r;
    r.status = platform::runProgram(argv, out, err);
    r.out = getFile(out);
    r.err = getFile(err);
    return r;
  }
  // A run in one of the Skyvar modes, with this test's directories.
  std::vector<std::string> dirs() const { return {"--data-dir", dataDir, "--process-dir", proc}; }

  // frameout, img2dcm and dcmodify replaced by recording scripts in rec/
  // (the PATH's) with links to them in proc/ (the process directory's).
  // Each appends its name as called and its arguments, each between < >,
  // to calls; frameout writes an image, img2dcm copies its template to its
  // output, dcmodify changes nothing. <tool>.fail holding n > 0 fails the
  // next n runs (exit 4); <tool>.times gets each run's time.
  void recordTools(const std::string &img2dcmBody = "cp -- \"$template\" \"$out\"\n",
                   const std::string &frameoutBody = "") {
    const std::map<std::string, std::string> bodies = {
        {"frameout", frameoutBody + "for a; do out=$a; done; printf 'image' > \"$out\"\n"},
        {"img2dcm", "template=; prev=; for a; do [ \"$prev\" = -df ] && template=$a; prev=$a; out=$a; done\n" +
                        img2dcmBody},
        {"dcmodify", ""},
    };
    for (const auto &tool : bodies) {
      const std::string name = tool.first, script = rec + "/" + name, state = tmp / name;
      putFile(script, "#!/bin/sh\n"
                      "line=\"$0\"; for a; do line=\"$line<$a>\"; done\n"
                      "echo \"$line\" >> " + q(tmp / "calls") + "\n"
                      "date +%s.%N >> " + q(state + ".times") + "\n"
                      "n=$(cat " + q(state + ".fail") + " 2>/dev/null)\n"
                      "if [ \"${n:-0}\" -gt 0 ]; then echo $((n - 1)) > " + q(state + ".fail") + "; exit 4; fi\n" +
                      tool.second);
      fs::permissions(script, fs::perms::owner_all);
      fs::remove(proc + "/" + name);
      fs::create_symlink(script, proc + "/" + name);
    }
    setenv("PATH", (rec + ":" + proc + ":" + savedPath).c_str(), 1);
  }
  void failTool(const std::string &tool, int times) { putFile(tmp / (tool + ".fail"), std::to_string(times)); }

  // The recorded tool lines, the process ids in the work names as "PID",
  // the tools of the PATH by their bare names, the directories as P, D, W.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(getFile(tmp / "calls"));
    for (std::string line; std::getline(in, line);) {
      line = std::regex_replace(line, std::regex("TMP\\.[0-9]+\\."), "TMP.PID.");
      line = std::regex_replace(line, std::regex("\\.[0-9]+\\.TMP"), ".PID.TMP");
      line = std::regex_replace(line, std::regex("^" + rec + "/"), "");
      for (const auto &dir : {std::make_pair(proc, "P"), std::make_pair(dataDir, "D"), std::make_pair(work, "W")})
        line = std::regex_replace(line, std::regex(dir.first), dir.second);
      out.push_back(line);
    }
    return out;
  }

  // DICOM files of the probe's interest (see kMakeFiles): path, UID, the
  // known UID to write it as, frames.
  void makeFiles(const std::vector<std::array<std::string, 4>> &files) {
    std::string list;
    for (const auto &f : files) list += f[0] + " " + f[1] + " " + f[2] + " " + f[3] + "\n";
    putFile(tmp / "files.txt", list);
    putFile(tmp / "make.py", kMakeFiles);
    ASSERT_EQ(sh("/usr/bin/python3 -W ignore " + q(tmp / "make.py") + " " + q(tmp / "files.txt") + " " + kUid), 0);
  }

  // An 8-bit image from dump text: 64 x 48, RGB or MONOCHROME2, frames
  // of distinct samples; extra is dump text for the data set.
  bool makeImage(const std::string &path, bool rgb, int frames, const std::string &extra = "") {
    const int samples = rgb ? 3 : 1;
    std::string px;
    for (int f = 0; f < frames; ++f)
      for (int i = 0; i < 64 * 48 * samples; ++i) px += static_cast<char>((i * 7 + f * 40) % 251);
    putFile(path + ".px", px);
    const std::string sopClass = frames > 1 ? "1.2.840.10008.5.1.4.1.1.3.1" : "1.2.840.10008.5.1.4.1.1.6.1";
    return dicomFromDump(path, "(0002,0010) UI =LittleEndianExplicit\n(0008,0016) UI [" + sopClass +
                                   "]\n(0008,0018) UI [" + kUid + "]\n(0008,0060) CS [US]\n" + extra +
                                   "(0028,0002) US " + std::to_string(samples) + "\n(0028,0004) CS [" +
                                   (rgb ? "RGB]\n(0028,0006) US 0\n" : "MONOCHROME2]\n") +
                                   (frames > 1 ? "(0028,0008) IS [" + std::to_string(frames) + "]\n" : "") +
                                   "(0028,0010) US 48\n(0028,0011) US 64\n(0028,0100) US 8\n(0028,0101) US 8\n"
                                   "(0028,0102) US 7\n(0028,0103) US 0\n(7fe0,0010) OB =" + path + ".px\n") &&
           fs::remove(path + ".px");
  }

  // dcmdump's lines of the file (meta header too), UIDs as numbers.
  std::string dump(const std::string &path) {
    const std::string out = tmp / "dump.txt";
    sh("dcmdump -q --no-uid-names " + q(path) + " > " + q(out) + " 2>&1");
    return getFile(out);
  }
  // The value of one element, by tag ("" when missing).
  std::string value(const std::string &path, const std::string &tag) {
    const std::string out = tmp / "value.txt";
    sh("dcmdump -q --no-uid-names +P " + tag + " " + q(path) + " > " + q(out) + " 2>/dev/null");
    std::string text = getFile(out);
    size_t a = text.find('['), b = text.find(']');
    return a == std::string::npos || b == std::string::npos || b < a ? "" : text.substr(a + 1, b - a - 1);
  }
  // The decoded pixel samples of a file.
  std::string pixels(const std::string &path) {
    const std::string dir = tmp / "px";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (sh("gdcmconv --raw " + q(path) + " " + q(dir + "/raw.dcm") + " && cd " + q(dir) +
           " && dcmdump -q +W . raw.dcm > /dev/null 2>&1") != 0)
      return "";
    return getFile(dir + "/raw.dcm.0.raw");
  }
  // Puts value (any bytes, line breaks included) into the element of tag
  // ("ggggeeee") of an existing file, with pydicom.
  bool setValue(const std::string &path, const std::string &tag, const std::string &text) {
    putFile(path + ".value", text);
    const bool ok = sh("/usr/bin/python3 -W ignore -c 'import sys, pydicom\n"
                       "ds = pydicom.dcmread(sys.argv[1])\n"
                       "ds[int(sys.argv[2], 16)].value = open(sys.argv[3], \"rb\").read().decode(\"latin-1\")\n"
                       "ds.save_as(sys.argv[1])' " +
                       q(path) + " " + tag + " " + q(path + ".value")) == 0;
    fs::remove(path + ".value");
    return ok;
  }
  std::set<std::string> names(const std::string &dir) const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
  }

  static std::string q(const std::string &s) { return platform::shellQuote(s); }

  std::string work, proc, rec, savedPath;
};

// ---- the real tools ----

// The single-frame RGB ultrasound image of the optimising mode: replaced in
// place by a JPEG baseline file of the same instance with the processed
// mark, nothing else left beside it; a second run leaves it as it is.
TEST_F(Transcode, SkyvarSingleFrameRgbInPlace) {
  const std::string file = work + "/in.dcm";
  ASSERT_TRUE(makeImage(file, true, 1));
  const std::string sopClass = value(file, "SOPClassUID");
  Result r = run({"--skyvar", "--data-dir", dataDir, "--process-dir", kBin, file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value(file, "TransferSyntaxUID"), kJpegBaseline);
  EXPECT_EQ(value(file, "SOPClassUID"), sopClass);
  EXPECT_EQ(value(file, "SOPInstanceUID"), kUid);
  EXPECT_EQ(value(file, "MediaStorageSOPInstanceUID"), kUid);
  EXPECT_EQ(value(file, "0035,0010"), "CALVIX_PRIVATE");
  EXPECT_EQ(value(file, "ZorvikConsumerFormat"), kJpegBaseline);
  EXPECT_EQ(value(file, "PhotometricInterpretation"), "YBR_FULL_422");
  EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});

  const std::string once = getFile(file);
  r = run({"--skyvar", "-v", "--data-dir", dataDir, "--process-dir", kBin, file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(getFile(file) == once) << "a processed file changed";
  EXPECT_NE(r.err.find("Skyvar/Processing + ZorvikConsumerFormat means this has already been processed; exiting\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});
}

// Every kind of input through the real tools: frame count and instance
// kept, the pixel data of the mode, the marks; lossless input keeps its
// samples.
TEST_F(Transcode, RealToolsPerInputAndMode) {
  struct Case {
    const char *what;
    bool rgb;
    int frames;
    const char *encode;  // gdcmconv option for the input, or ""
    std::vector<std::string> mode;
    const char *transferSyntax;   // of the output
    const char *consumerFormat;   // the mark
    bool samplesKept;             // decoded samples equal the input's
    bool copyBeside;              // --skyvar2: the new pixel data beside the old
  };
  const std::vector<Case> cases = {
      {"native cine", false, 3, "", {"--skyvar"}, kJpegBaseline, kJpegBaseline, false, false},
      {"JPEG 2000 cine (lossless: deflated)", false, 3, "--j2k", {"--skyvar"}, "1.2.840.10008.1.2.1.99",
       "1.2.840.10008.1.2.1.99", true, false},
      {"JPEG 2000 RGB image", true, 1, "--j2k", {"--skyvar"}, kJpegBaseline, kJpegBaseline, false, false},
      {"JPEG-LS RGB cine", true, 2, "--jpegls", {"--skyvar"}, "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.1.99",
       true, false},
      {"JPEG-LS image", false, 1, "--jpegls", {"--skyvar"}, kJpegBaseline, kJpegBaseline, false, false},
      {"RLE cine", false, 3, "--rle", {"--skyvar"}, "1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2.1.99", true, false},
      {"native cine, retained", false, 3, "", {"--skyvar2"}, "1.2.840.10008.1.2.1", kJpegBaseline, true, true},
      {"native cine, processing", false, 3, "", {"--processing"}, "1.2.840.10008.1.2.1.99",
       "1.2.840.10008.1.2.1.99", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = tmp / "original.dcm", file = work + "/in.dcm";
    ASSERT_TRUE(makeImage(original, c.rgb, c.frames));
    if (*c.encode)
      ASSERT_EQ(sh("gdcmconv " + std::string(c.encode) + " " + q(original) + " " + q(file)), 0);
    else
      fs::copy_file(original, file, fs::copy_options::overwrite_existing);
    std::vector<std::string> args = c.mode;
    for (const std::string &a : {std::string("--data-dir"), dataDir, std::string("--process-dir"), kBin, file})
      args.push_back(a);
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(value(file, "TransferSyntaxUID"), c.transferSyntax);
    EXPECT_EQ(value(file, "SOPInstanceUID"), kUid);
    EXPECT_EQ(value(file, "NumberOfFrames"), c.frames > 1 ? std::to_string(c.frames) : "");
    EXPECT_EQ(value(file, "ZorvikConsumerFormat"), c.consumerFormat);
    EXPECT_EQ(value(file, "ZorvikPixelDataToo"), c.copyBeside ? "YES" : "");
    EXPECT_EQ(dump(file).find("(0035,1011)") != std::string::npos, c.copyBeside);
    if (c.samplesKept) {
      EXPECT_TRUE(pixels(file) == pixels(original)) << "the samples changed";
    }
    EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});
    fs::remove(file);
  }
}

// Without a mode a file of the consumer format is re-encoded and loses the
// family's private block, that group's length, the Source Application
// Entity Title and its window; a retained file (both marks) loses only
// what the marks brought and is the original again.
TEST_F(Transcode, PlainModeUndoesTheMarks) {
  // As a gateway that keeps the sender's title and the group lengths
  // would have sent it.
  const std::string file = work + "/in.dcm";
  ASSERT_TRUE(makeImage(file, true, 1,
                        "(0002,0016) AE [DEVICE]\n(0028,1050) DS [128]\n(0028,1051) DS [256]\n(0035,0000) UL 0\n"
                        "(0035,0010) LO [CALVIX_PRIVATE]\n(0035,1010) LO [1.2.840.10008.1.2.4.50]\n"
                        "(0035,1015) OB 01\\02\n"));
  for (const char *there : {"(0002,0016)", "(0035,0000)", "(0035,1015)", "(0028,1051)"})
    ASSERT_NE(dump(file).find(there), std::string::npos) << there;

  Result r = run({"-v", "--data-dir", dataDir, "--process-dir", kBin, file});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d = dump(file);
  for (const char *gone : {"(0035,", "(0002,0016)", "(0028,1050)", "(0028,1051)"})
    EXPECT_EQ(d.find(gone), std::string::npos) << gone << " in\n" << d;
  EXPECT_EQ(value(file, "TransferSyntaxUID"), kJpegBaseline);
  EXPECT_EQ(value(file, "SOPInstanceUID"), kUid);
  EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});

  const std::string cine = tmp / "cine.dcm";
  ASSERT_TRUE(makeImage(cine, false, 3));
  fs::copy_file(cine, file, fs::copy_options::overwrite_existing);
  ASSERT_EQ(run({"--skyvar2", "--data-dir", dataDir, "--process-dir", kBin, file}).status, 0);
  ASSERT_EQ(value(file, "ZorvikPixelDataToo"), "YES");
  r = run({"--data-dir", dataDir, "--process-dir", kBin, file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(getFile(file) == getFile(cine)) << dump(file);
}

// The tools refuse what would make a wrong file: a JPEG of one frame for a
// template of several (a forged frame count), marks in a block another
// creator holds, frames of a file without pixel data. -eg erases only the
// named creator's block, wherever it stands, and the rest of the command
// line still reaches the toolkit's dcmodify.
TEST_F(Transcode, ToolsRefuseWhatWouldBreakTheFile) {
  const std::string cine = tmp / "cine.dcm", image = tmp / "one.jpg", out = tmp / "out.dcm";
  ASSERT_TRUE(makeImage(cine, false, 3, "(0035,0010) LO [OTHER]\n(0035,1010) LO [theirs]\n"));
  ASSERT_EQ(sh("dcmj2pnm -q +oj " + q(cine) + " " + q(image)), 0);
  EXPECT_NE(sh(q(kBin + "/img2dcm") + " --skyvar -df " + q(cine) + " " + q(image) + " " + q(out) + " 2>/dev/null"), 0);
  EXPECT_FALSE(fs::exists(out));
  const std::string frames = tmp / "frames.dcm";
  ASSERT_EQ(sh(q(kBin + "/frameout") + " " + q(cine) + " " + q(frames)), 0);
  EXPECT_NE(sh(q(kBin + "/img2dcm") + " --skyvar -df " + q(cine) + " " + q(frames) + " " + q(out) + " 2>/dev/null"),
            0);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(value(cine, "0035,1010"), "theirs");

  const std::string report = tmp / "report.dcm";
  ASSERT_TRUE(dicomFromDump(report, "(0002,0010) UI =LittleEndianExplicit\n"
                                    "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.88.11]\n"
                                    "(0008,0018) UI [1.2.3]\n(0008,0060) CS [SR]\n"));
  EXPECT_NE(sh(q(kBin + "/frameout") + " " + q(report) + " " + q(tmp / "r.jpg") + " 2>/dev/null"), 0);
  EXPECT_NE(sh(q(kBin + "/frameout") + " " + q(report) + " " + q(tmp / "r.mp4") + " 2>/dev/null"), 0);
  EXPECT_FALSE(fs::exists(tmp / "r.jpg"));
  EXPECT_FALSE(fs::exists(tmp / "r.mp4"));

  const std::string blocks = tmp / "blocks.dcm";
  ASSERT_TRUE(makeImage(blocks, false, 1,
                        "(0028,1050) DS [128]\n(0035,0010) LO [OTHER]\n(0035,0011) LO [CALVIX_PRIVATE]\n"
                        "(0035,1010) LO [kept]\n(0035,1110) LO [gone]\n(0035,11ff) LO [gone too]\n"));
  ASSERT_EQ(sh(q(kBin + "/dcmodify") + " --no-backup -eg '(0035,CALVIX_PRIVATE)' -e '(0028,1050)' " + q(blocks)), 0);
  const std::string d = dump(blocks);
  EXPECT_NE(d.find("(0035,0010) LO [OTHER]"), std::string::npos) << d;
  EXPECT_NE(d.find("(0035,1010) LO [kept]"), std::string::npos) << d;
  for (const char *gone : {"(0035,0011)", "(0035,1110)", "(0035,11ff)", "(0028,1050)"})
    EXPECT_EQ(d.find(gone), std::string::npos) << gone << " in\n" << d;
  EXPECT_EQ(names(tmp.path()).count("blocks.dcm.bak"), 0u);
  for (const char *bad : {"(0035)", "(0034,CALVIX_PRIVATE)", "(zz35,X)", "(0035,)"})
    EXPECT_NE(sh(q(kBin + "/dcmodify") + " -eg '" + bad + "' " + q(blocks) + " 2>/dev/null"), 0) << bad;
}

// ---- the decision, with recording tools ----

enum class Group { kNever, kLossless, kUncompressed, kOther };
enum class Variant { kNone, kSkyvar, kSkyvarFiles, kSkyvar2, kProcessing };

// The tool lines of a variant; W/in.dcm in place.
std::vector<std::string> expectedLines(Variant v, int frames) {
  const std::string image = std::string("W/TMP.PID.") + (frames > 1 ? "mp4" : "jpg");
  const std::string files = "<W/in.dcm><" + image + ">";
  const std::string img2dcmTail = "<-df><W/in.dcm><" + image + "><W/in.dcm.PID.TMP>";
  const std::string useFiles = frames > 1 ? "<--use-files>" : "";
  const std::string dirs = "<--data-dir><D><--process-dir><P>";
  const std::string dict = "<--dict-path><D/dicom.dic><--process-dir><P>";
  switch (v) {
    case Variant::kNone: return {};
    case Variant::kSkyvar:
      return {"P/frameout<--skyvar>" + dirs + files, "P/img2dcm<--skyvar>" + dict + img2dcmTail};
    case Variant::kSkyvarFiles:
      return {"P/frameout<--skyvar>" + useFiles + dirs + files,
              "P/img2dcm<--skyvar>" + useFiles + dict + img2dcmTail};
    case Variant::kSkyvar2:
      return {"P/frameout<--skyvar>" + dirs + files, "P/img2dcm<--skyvar2>" + dict + img2dcmTail};
    case Variant::kProcessing:
      return {"frameout" + useFiles + files, "img2dcm<--zorvik><--skyvar>" + useFiles + img2dcmTail};
  }
  return {};
}

// The transfer syntaxes of the decision and their groups: each
// never-touched and each lossless syntax, the uncompressed ones, others and
// near misses (only the whole UID counts).
const std::vector<std::pair<std::string, Group>> &decisionSyntaxes() {
  static const std::vector<std::pair<std::string, Group>> syntaxes = {
      {"1.2.840.10008.1.2.4.100", Group::kNever}, {"1.2.840.10008.1.2.4.101", Group::kNever},
      {"1.2.840.10008.1.2.4.102", Group::kNever}, {"1.2.840.10008.1.2.4.103", Group::kNever},
      {"1.2.840.10008.1.2.4.104", Group::kNever}, {"1.2.840.10008.1.2.4.105", Group::kNever},
      {"1.2.840.10008.1.2.4.106", Group::kNever}, {"1.2.840.10008.1.2.4.107", Group::kNever},
      {"1.2.840.10008.1.2.4.108", Group::kNever}, {"1.2.840.10008.1.2.6.1", Group::kNever},
      {"1.2.840.10008.1.2.4.94", Group::kNever},  {"1.2.840.10008.1.2.4.95", Group::kNever},
      {"1.2.840.10008.1.2.1.99", Group::kNever},  {"1.2.840.10008.1.2.4.57", Group::kLossless},
      {"1.2.840.10008.1.2.4.70", Group::kLossless}, {"1.2.840.10008.1.2.4.80", Group::kLossless},
      {"1.2.840.10008.1.2.4.81", Group::kLossless}, {"1.2.840.10008.1.2.4.90", Group::kLossless},
      {"1.2.840.10008.1.2.4.91", Group::kLossless}, {"1.2.840.10008.1.2.4.92", Group::kLossless},
      {"1.2.840.10008.1.2.4.93", Group::kLossless}, {"1.2.840.10008.1.2.5", Group::kLossless},
      {"1.2.840.10008.1.2", Group::kUncompressed},  {"1.2.840.10008.1.2.1", Group::kUncompressed},
      {"1.2.840.10008.1.2.2", Group::kUncompressed}, {"1.2.840.10008.1.2.4.50", Group::kOther},
      {"1.2.840.10008.1.2.4.1000", Group::kOther},  {"1.2.840.10008.1.2.4.5", Group::kOther},
      {"1.2.840.10008.1.2.4.9", Group::kOther},
  };
  return syntaxes;
}

// Every transfer syntax x frames x mode x keep_uncompressed.txt: the tools
// that ran and their command lines, or the input left byte for byte. A test
// for each syntax, so that they run side by side.
class TranscodeDecision : public Transcode, public testing::WithParamInterface<size_t> {};

TEST_P(TranscodeDecision, ToolsOrInputAsTheSyntaxGroupSays) {
  recordTools();
  const size_t i = GetParam();
  const auto &syntaxes = decisionSyntaxes();
  // What a mode makes of a group, without and with keep_uncompressed.txt.
  struct Row {
    Group group;
    const char *mode;  // "" none
    Variant plain, keep;
  };
  const std::vector<Row> table = {
      {Group::kLossless, "--skyvar", Variant::kSkyvarFiles, Variant::kSkyvarFiles},
      {Group::kUncompressed, "--skyvar", Variant::kSkyvar, Variant::kSkyvar2},
      {Group::kOther, "--skyvar", Variant::kSkyvar, Variant::kSkyvar},
      {Group::kLossless, "--skyvar2", Variant::kSkyvar2, Variant::kSkyvar2},
      {Group::kUncompressed, "--skyvar2", Variant::kSkyvar2, Variant::kSkyvar2},
      {Group::kOther, "--skyvar2", Variant::kSkyvar2, Variant::kSkyvar2},
      {Group::kLossless, "--processing", Variant::kProcessing, Variant::kProcessing},
      {Group::kUncompressed, "--processing", Variant::kProcessing, Variant::kProcessing},
      {Group::kOther, "--processing", Variant::kProcessing, Variant::kProcessing},
  };
  auto variantOf = [&](Group g, const std::string &mode, bool keep) {
    for (const Row &row : table)
      if (row.group == g && row.mode == mode) return keep ? row.keep : row.plain;
    return Variant::kNone;  // never-touched syntaxes, and no mode: nothing to do
  };

  std::vector<std::array<std::string, 4>> files;
  auto known = [](const std::string &ts) {
    if (ts == "1.2.840.10008.1.2.4.1000") return std::string("1.2.840.10008.1.2.4.100");
    if (ts == "1.2.840.10008.1.2.4.5") return std::string("1.2.840.10008.1.2.4.50");
    if (ts == "1.2.840.10008.1.2.4.9") return std::string("1.2.840.10008.1.2.4.90");
    // Its data set is deflated too.
    if (ts == "1.2.840.10008.1.2.4.95") return std::string("1.2.840.10008.1.2.1.99");
    return ts;
  };
  for (int frames : {1, 3})
    files.push_back({tmp / ("f" + std::to_string(i) + "." + std::to_string(frames) + ".dcm"), syntaxes[i].first,
                     known(syntaxes[i].first), std::to_string(frames)});
  makeFiles(files);

  const std::string file = work + "/in.dcm";
  for (int frames : {1, 3})
    for (const char *mode : {"--skyvar", "--skyvar2", "--processing", ""})
      for (bool keep : {false, true}) {
        const std::string source = tmp / ("f" + std::to_string(i) + "." + std::to_string(frames) + ".dcm");
        SCOPED_TRACE(syntaxes[i].first + " frames " + std::to_string(frames) + " " + mode +
                     (keep ? " keep_uncompressed" : ""));
        fs::copy_file(source, file, fs::copy_options::overwrite_existing);
        fs::remove(tmp / "calls");
        if (keep)
          putFile(dataDir + "/keep_uncompressed.txt", "yes");
        else
          fs::remove(dataDir + "/keep_uncompressed.txt");
        std::vector<std::string> args = dirs();
        if (*mode) args.insert(args.begin(), mode);
        args.push_back(file);
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const Variant v = variantOf(syntaxes[i].second, mode, keep);
        EXPECT_EQ(calls(), expectedLines(v, frames));
        // The recording img2dcm copies its template: the input either way.
        EXPECT_TRUE(getFile(file) == getFile(source));
        EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});
      }
}

INSTANTIATE_TEST_SUITE_P(Syntaxes, TranscodeDecision, testing::Range<size_t>(0, decisionSyntaxes().size()),
                         [](const testing::TestParamInfo<size_t> &info) {
                           std::string name = decisionSyntaxes()[info.param].first;
                           for (char &c : name)
                             if (c == '.') c = '_';
                           return "uid_" + name;
                         });

// The other skips, each in the modes it holds in, and the messages of the
// decision; a forged line in a value (an untrusted dump) skips nothing: the
// file is re-encoded.
TEST_F(Transcode, SkipsAndUntrustedDumps) {
  recordTools();
  struct Case {
    const char *what;
    std::string extra;     // dump text for the image
    const char *forgedIn;  // tag (hex) whose value is set (forged lines too), or null
    std::string forged;
    std::vector<std::string> mode;
    bool skipped;
    const char *message;  // with -v
  };
  const std::string mark = "(0035,0010) LO [CALVIX_PRIVATE]\n(0035,1010) LO [1.2.840.10008.1.2.4.50]\n";
  const std::string privateBlock = "(0035,0010) LO [CALVIX_PRIVATE]\n(0035,1012) LO [x]\n";
  const std::vector<Case> cases = {
      {"processed, skyvar2", mark, nullptr, "", {"--skyvar2"}, true,
       "Skyvar/Processing + ZorvikConsumerFormat means this has already been processed; exiting\n"},
      {"processed, processing", mark, nullptr, "", {"--processing"}, true, "already been processed"},
      {"structured report", "", "00080060", "sr", {"--skyvar"}, true, "SR file - nothing to do \n"},
      {"PDF", "(0042,0012) LO [application/PDF]\n", nullptr, "", {"--processing"}, true,
       "Pdf file - nothing to do \n"},
      {"PDF, other separator", "(0042,0012) LO [application\\pdf]\n", nullptr, "", {"--skyvar"}, true,
       "Pdf file - nothing to do \n"},
      {"plain image", "", nullptr, "", {"--skyvar"}, false, nullptr},
      // Forged lines short enough for the probe's dump to print them whole,
      // each in an element that the dump prints after the one it forges
      // (the dump follows the order of the keywords asked).
      {"forged mark", "", "00080060", "US\n(0035,1010) LO [x] # 1, 1 ZorvikConsumerFormat\n", {"--skyvar"}, false,
       "not trusted"},
      {"forged report", privateBlock, "00351012", "x\n(0008,0060) CS [SR] # 2, 1 Modality\n", {"--skyvar"}, false,
       "not trusted"},
      {"forged PDF", privateBlock, "00351012", "x\n(0042,0012) LO [a/pdf]#5 MIMETypeOfEncapsulatedDocument\n",
       {"--skyvar"}, false, "not trusted"},
      {"forged video syntax", privateBlock, "00351012",
       "x\n(0002,0010) UI [1.2.840.10008.1.2.4.102]#1 TransferSyntaxUID\n", {"--processing"}, false, "not trusted"},
  };
  const std::string file = work + "/in.dcm";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(makeImage(file, false, 1, c.extra));
    if (c.forgedIn) {
      ASSERT_TRUE(setValue(file, c.forgedIn, c.forged));
    }
    const std::string before = getFile(file);
    fs::remove(tmp / "calls");
    std::vector<std::string> args = c.mode;
    args.push_back("-v");
    for (const std::string &a : dirs()) args.push_back(a);
    args.push_back(file);
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(calls().empty(), c.skipped) << r.err;
    if (c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(getFile(file) == before);
    EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});
  }

  // A structured report in a video syntax: both skips hold, the report's
  // comes first.
  makeFiles({{file, "1.2.840.10008.1.2.4.101", "1.2.840.10008.1.2.4.101", "1"}});
  ASSERT_TRUE(setValue(file, "00080060", "SR"));
  const std::string before = getFile(file);
  fs::remove(tmp / "calls");
  std::vector<std::string> args = {"--skyvar", "-v"};
  for (const std::string &a : dirs()) args.push_back(a);
  args.push_back(file);
  Result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(calls().empty()) << r.err;
  EXPECT_NE(r.err.find("SR file - nothing to do \n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("MPEG/JPIP/etc file"), std::string::npos) << r.err;
  EXPECT_TRUE(getFile(file) == before);
}

// The repeat query: asked with the file's instance in the Skyvar modes only;
// "yes" leaves the file, anything else or no answer at all re-encodes it.
// The deployment's keys are in force: the answer's trace masks the display
// name that the cloud sent back.
TEST_F(Transcode, RepeatQuery) {
  recordTools();
  // The deployment's own protection key; the display name protected with it.
  const std::string cipher = dataDir + "/" + kCipherSettingsFile;
  putFile(cipher, "protectionKey=" + std::string(64, 'a') + "\n");
  chmod(cipher.c_str(), 0600);
  ASSERT_EQ(loadCipherSettings(cipher.c_str()), 1);
  putFile(dataDir + "/" + datadir::kDisplayName, protectText(kDisplay));
  resetCipherSettings();

  struct Case {
    std::string answer;  // "-": the receiver is down
    std::vector<std::string> mode;
    bool asked, reencoded;
  };
  const std::vector<Case> cases = {
      {"yes", {"--skyvar"}, true, false},
      {"yes", {"--skyvar2"}, true, false},
      {"no", {"--skyvar"}, true, true},
      {"YES", {"--skyvar"}, true, true},
      {std::string("nothing for ") + kDisplay, {"--skyvar"}, true, true},
      {"yes", {"--processing"}, false, true},
      {"-", {"--skyvar"}, false, true},
  };
  const std::string file = work + "/in.dcm";
  ASSERT_TRUE(makeImage(file, false, 1));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer + " " + c.mode[0]);
    stopReceiver();
    fs::remove(logPath);
    fs::remove(tmp / "port");
    if (c.answer != "-") startReceiver("REPEAT answer " + c.answer + "\n");
    fs::remove(tmp / "calls");
    std::vector<std::string> args = c.mode;
    for (const std::string &a : {std::string("--repeat"), std::string("-v")}) args.push_back(a);
    for (const std::string &a : dirs()) args.push_back(a);
    args.push_back(file);
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(!calls().empty(), c.reencoded) << r.err;
    if (c.answer != "-") {
      // The receiver logs a connection's lines once it closed.
      if (c.asked) {
        ASSERT_TRUE(waitFor([&] { return hasEvent(0, "closed"); }));
      }
      ASSERT_TRUE(allClosed(0));
      const std::vector<std::string> sent = lines();
      EXPECT_EQ(sent, c.asked ? std::vector<std::string>{std::string(kDevice) + "|REPEAT|uid|" + kUid + "|~~"}
                              : std::vector<std::string>{});
    }
    if (!c.reencoded) {
      EXPECT_NE(r.err.find("isRepeat() returned true, no processing\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("Clinic North"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("acct4711"), std::string::npos) << r.err;
  }
}

// The Skyvar modes put the run and its tools in the background (lowest CPU
// priority, idle I/O) unless high_priority.txt says otherwise; the other
// modes keep the caller's priority, and so does any run when
// EDGE_KEEP_PRIORITY=1 (the setting of the other tests).
TEST_F(Transcode, BackgroundInTheSkyvarModes) {
  const int own = getpriority(PRIO_PROCESS, 0);
  if (own >= 19) GTEST_SKIP() << "the test already runs at the lowest priority";
  // The fields after the command name; the nice value is the 17th.
  recordTools("cp -- \"$template\" \"$out\"\n",
              "n=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f17)\n"
              "echo \"$n $(ionice -p $$ | cut -d: -f1)\" > " + q(tmp / "priority") + "\n");
  const struct {
    const char *mode;
    bool highPriority, keepPriority, background;
  } cases[] = {
      {"--skyvar", false, false, true},
      {"--skyvar2", false, false, true},
      {"--skyvar", true, false, false},
      {"--processing", false, false, false},
      {"--skyvar", false, true, false},  // the tests' own setting
  };
  const std::string file = work + "/in.dcm";
  ASSERT_TRUE(makeImage(file, false, 1));
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.highPriority ? " high_priority.txt" : "") +
                 (c.keepPriority ? " EDGE_KEEP_PRIORITY" : ""));
    if (c.keepPriority)
      setenv("EDGE_KEEP_PRIORITY", "1", 1);
    else
      unsetenv("EDGE_KEEP_PRIORITY");
    if (c.highPriority)
      putFile(dataDir + "/" + datadir::kHighPriority, "yes");
    else
      fs::remove(dataDir + "/" + datadir::kHighPriority);
    fs::remove(tmp / "priority");
    std::vector<std::string> args = {c.mode};
    for (const std::string &a : dirs()) args.push_back(a);
    args.push_back(file);
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line = getFile(tmp / "priority");
    const size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << "frameout did not run";
    EXPECT_EQ(line.substr(0, blank), std::to_string(c.background ? 19 : own)) << line;
    EXPECT_EQ(line.substr(blank + 1) == "idle\n", c.background) << line;
  }
}

// ---- failures: the input is never lost ----

TEST_F(Transcode, FailingToolsLeaveTheInput) {
  struct Case {
    const char *what;
    std::string img2dcm;  // the recording img2dcm's work
    const char *failing;  // the tool that fails (once per run), or null
    int failures;
    bool processing, outputFile;
    int status;
    bool outputIsInput;  // the output file holds the input
  };
  const std::string copy = "cp -- \"$template\" \"$out\"\n";
  const std::vector<Case> cases = {
      {"frameout fails", copy, "frameout", 1, false, false, 1, false},
      {"frameout fails, output file", copy, "frameout", 1, false, true, 1, false},
      {"frameout fails, processing", copy, "frameout", 1, true, false, 0, false},
      {"frameout fails, processing, output file", copy, "frameout", 1, true, true, 0, true},
      {"img2dcm fails twice", copy, "img2dcm", 2, false, false, 1, false},
      {"img2dcm fails twice, processing, output file", copy, "img2dcm", 2, true, true, 0, true},
      {"img2dcm writes nothing", ": > \"$out\"\n", nullptr, 0, false, false, 1, false},
      {"img2dcm writes no DICOM", "echo text > \"$out\"\n", nullptr, 0, false, true, 1, false},
      {"img2dcm writes nothing, processing", ": > \"$out\"\n", nullptr, 0, true, true, 0, true},
  };
  const std::string file = work + "/in.dcm", output = work + "/out.dcm";
  ASSERT_TRUE(makeImage(file, false, 3));
  const std::string before = getFile(file);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    recordTools(c.img2dcm);
    fs::remove(tmp / "img2dcm.fail");
    fs::remove(tmp / "frameout.fail");
    if (c.failing) failTool(c.failing, c.failures);
    fs::remove(output);
    std::vector<std::string> args = {c.processing ? "--processing" : "--skyvar"};
    for (const std::string &a : dirs()) args.push_back(a);
    args.push_back(file);
    if (c.outputFile) args.push_back(output);
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("COMMAND FAILED for file " + file + ":  "), std::string::npos) << r.err;
    EXPECT_TRUE(getFile(file) == before);
    std::set<std::string> expected = {"in.dcm"};
    if (c.outputIsInput) expected.insert("out.dcm");
    EXPECT_EQ(names(work), expected);
    if (c.outputIsInput) {
      EXPECT_TRUE(getFile(output) == before);
    }
  }
}

// img2dcm failing once is run again after a second, and the run succeeds.
TEST_F(Transcode, Img2dcmRetriedAfterASecond) {
  recordTools();
  failTool("img2dcm", 1);
  const std::string file = work + "/in.dcm";
  ASSERT_TRUE(makeImage(file, true, 1));
  std::vector<std::string> args = {"--skyvar"};
  for (const std::string &a : dirs()) args.push_back(a);
  args.push_back(file);
  Result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream times(getFile(tmp / "img2dcm.times"));
  double first = 0, second = 0;
  ASSERT_TRUE(times >> first >> second);
  EXPECT_GE(second - first, 1.0);
  EXPECT_EQ(calls().size(), 3u);  // frameout, img2dcm twice
}

// Copies are checked; an output that is the input is a run in place (a
// copy onto itself would empty it); a missing input, an unreadable file
// and unusable cipher settings end with 1.
TEST_F(Transcode, CopiesPathsAndSettings) {
  recordTools();
  const std::string video = tmp / "video.dcm";
  makeFiles({{video, "1.2.840.10008.1.2.4.102", "1.2.840.10008.1.2.4.102", "1"}});
  const std::string file = work + "/in.dcm";
  fs::copy_file(video, file);
  const std::string before = getFile(file);
  fs::create_hard_link(file, work + "/link.dcm");

  struct Case {
    const char *what;
    std::vector<std::string> paths;
    int status;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"output into a missing directory", {file, work + "/none/out.dcm"}, 1, "Cannot copy "},
      {"output is the input", {file, file}, 0, nullptr},
      {"output is the input by another path", {file, work + "/./in.dcm"}, 0, nullptr},
      {"output is a link to the input", {file, work + "/link.dcm"}, 0, nullptr},
      {"missing input", {work + "/missing.dcm"}, 1, "missing.dcm not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--skyvar"};
    for (const std::string &a : dirs()) args.push_back(a);
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(getFile(file) == before);
    EXPECT_EQ(names(work), (std::set<std::string>{"in.dcm", "link.dcm"}));
  }

  // A bare file name: the work directory is the current one.
  makeFiles({{work + "/bare.dcm", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1", "1"}});
  fs::remove(tmp / "calls");
  ASSERT_EQ(sh("cd " + q(work) + " && " + q(kBin + "/transcodr") + " --skyvar --data-dir " + q(dataDir) +
               " --process-dir " + q(proc) + " bare.dcm"),
            0);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "P/frameout<--skyvar><--data-dir><D><--process-dir><P><bare.dcm><./TMP.PID.jpg>",
                         "P/img2dcm<--skyvar><--dict-path><D/dicom.dic><--process-dir><P><-df><bare.dcm><./TMP.PID.jpg>"
                         "<bare.dcm.PID.TMP>"}));
  EXPECT_EQ(names(work), (std::set<std::string>{"in.dcm", "link.dcm", "bare.dcm"}));
  fs::remove(work + "/bare.dcm");

  // Not a DICOM file: the probe finds nothing it can read.
  putFile(work + "/text.dcm", "no image");
  Result r = run({"--skyvar", "--data-dir", dataDir, "--process-dir", proc, work + "/text.dcm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "getAttrMap() call failed for attributes\n");
  EXPECT_EQ(getFile(work + "/text.dcm"), "no image");
  fs::remove(work + "/text.dcm");

  const std::string cipher = dataDir + "/" + kCipherSettingsFile;
  putFile(cipher, "protectionKey=" + std::string(64, 'a') + "\n");
  chmod(cipher.c_str(), 0644);
  r = run({"--skyvar", "--data-dir", dataDir, "--process-dir", proc, file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("Cannot use the cipher settings in " + cipher + "\n") != std::string::npos, true) << r.err;
  EXPECT_TRUE(getFile(file) == before);
}

// Without -D and -P the installed layout: the program's own directory holds
// the tools, "local" inside it is the data directory.
TEST_F(Transcode, InstalledDirectoriesByDefault) {
  const std::string inst = tmp / "inst";
  fs::create_directories(inst + "/local");
  fs::copy_file(kBin + "/transcodr", inst + "/transcodr");
  fs::create_symlink(kBin + "/dcmdump", inst + "/dcmdump");
  layOutDataDir(inst + "/local");
  const std::string file = work + "/in.dcm";
  ASSERT_TRUE(makeImage(file, false, 1));
  const std::string before = getFile(file);
  const std::string out = tmp / "inst.err";
  EXPECT_EQ(platform::runProgram({inst + "/transcodr", "-W", "2", file}, "", out), 0) << getFile(out);
  EXPECT_NE(getFile(inst + "/local/PCMD.2.cmd").find(q(inst + "/dcmdump")), std::string::npos);
  EXPECT_TRUE(getFile(file) == before);
}

// Killed while img2dcm writes its output: the input stays whole, the tool
// ends with it, and the next run replaces the input and leaves nothing else.
TEST_F(Transcode, KilledWhileWritingLeavesTheInputWhole) {
  // img2dcm writes half a file, then waits to be killed with transcodr.
  recordTools("head -c 300 \"$template\" > \"$out\"; echo $$ > " + q(tmp / "img2dcm.pid") + "; exec sleep 60\n");
  const std::string file = work + "/in.dcm";
  ASSERT_TRUE(makeImage(file, false, 3));
  const std::string before = getFile(file);
  std::vector<std::string> args = {kBin + "/transcodr", "--skyvar"};
  for (const std::string &a : dirs()) args.push_back(a);
  args.push_back(file);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const std::string output = file + "." + std::to_string(pid) + ".TMP";
  const bool writing = waitFor([&] { return fs::exists(tmp / "img2dcm.pid") && fs::exists(output); });
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(writing) << "img2dcm did not start";
  EXPECT_TRUE(getFile(file) == before);
  const pid_t tool = static_cast<pid_t>(atoi(getFile(tmp / "img2dcm.pid").c_str()));
  EXPECT_TRUE(waitFor([&] { return kill(tool, 0) != 0; })) << "img2dcm outlived transcodr";

  recordTools();
  args.erase(args.begin());
  Result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(getFile(file) == before);  // the recording img2dcm copies its template
  EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});
}

// What a killed transcode left beside its input goes at the next run in that
// directory; what belongs to a running one, or to nobody, stays.
TEST_F(Transcode, LeftoversOfAKilledRunGo) {
  recordTools();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string file = work + "/in.dcm", ended = std::to_string(child);
  ASSERT_TRUE(makeImage(file, false, 1));
  for (const std::string &name : {"in.dcm." + ended + ".TMP", "TMP." + ended + ".mp4", "TMP." + ended + ".jpg.dcm",
                                  std::string("other.1.TMP")})
    putFile(work + "/" + name, "partial");
  std::vector<std::string> args = {"--skyvar"};
  for (const std::string &a : dirs()) args.push_back(a);
  args.push_back(file);
  Result r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names(work), (std::set<std::string>{"in.dcm", "other.1.TMP"}));
}

// ---- files that would take the machine ----

// The bytes of the first fragment (after the offset table) of an
// encapsulated file; "" when it has none.
std::string firstFragment(const std::string &path) {
  DcmFileFormat ff;
  DcmElement *element = nullptr;
  if (ff.loadFile(path.c_str()).bad() || ff.getDataset()->findAndGetElement(DCM_PixelData, element).bad())
    return "";
  DcmPixelSequence *sequence = nullptr;
  DcmPixelItem *item = nullptr;
  Uint8 *bytes = nullptr;
  if (OFstatic_cast(DcmPixelData *, element)
          ->getEncapsulatedRepresentation(ff.getDataset()->getOriginalXfer(), nullptr, sequence)
          .bad() ||
      sequence == nullptr || sequence->getItem(item, 1).bad() || item->getUint8Array(bytes).bad() || !bytes)
    return "";
  return std::string(reinterpret_cast<const char *>(bytes), item->getLength());
}

// Encapsulated pixel data of the given fragments (the first is the offset
// table).
std::string encapsulated(const std::vector<std::string> &fragments) {
  using namespace rawdicom;
  std::string items;
  for (const std::string &f : fragments) items += le16(0xfffe) + le16(0xe000) + le32(static_cast<uint32_t>(f.size())) + f;
  return le16(0x7fe0) + le16(0x0010) + "OB" + le16(0) + le32(0xffffffff) + items + le16(0xfffe) + le16(0xe0dd) +
         le32(0);
}

constexpr unsigned long long kTreeMemoryMax = 1ULL << 30;  // the whole process tree's, at its peak
constexpr unsigned long long kFileMax = 64ULL << 20;       // any file the run writes
constexpr unsigned kWatchdogSeconds = 120;                 // only stops a run that would not end

// Images that declare more than their bytes can hold go to no tool: the
// scrubber's declared-size checks, and the tools' bound of a decoded image.
// Each run, through the real tools, ends with transcodr's own refusal (as a
// failing tool's run ends: 1, or 0 with --processing), the input as it
// came, within bounded memory and files. The first is 740 KB: 48 frames of
// 4096 x 4096 in JPEG 2000 codestreams of some hundred bytes, which decode,
// and 720 KB of padding beside them.
TEST_F(Transcode, ImagesThatDeclareMoreThanTheyHoldGoToNoTool) {
  using namespace rawdicom;
  const std::string black = tmp / "black.dcm", blackJ2k = tmp / "black.j2k.dcm";
  putFile(black, file(imageHead(4096, 4096) + rawdicom::pixels(4096 * 4096, '\0')));
  ASSERT_EQ(sh("gdcmconv --j2k " + q(black) + " " + q(blackJ2k)), 0);
  const std::string codestream = firstFragment(blackJ2k);
  ASSERT_TRUE(codestream.size() > 0 && codestream.size() < 2000) << codestream.size();
  fs::remove(black);

  const std::string cine = "1.2.840.10008.5.1.4.1.1.3.1", j2k = "1.2.840.10008.1.2.4.90";
  const std::string padding =
      element(0x29, 0x10, "LO", "PADDING") + element(0x29, 0x1000, "OB", std::string(720 * 1024, '\0'));
  const std::string consumerMarks =
      element(0x35, 0x10, "LO", "CALVIX_PRIVATE") + element(0x35, 0x1010, "LO", kJpegBaseline);
  const std::vector<std::string> blackFrames = [&] {
    std::vector<std::string> f = {""};
    f.insert(f.end(), 48, codestream);
    return f;
  }();
  const std::vector<std::string> twoFragments = {"", std::string(1000, 'x'), std::string(1000, 'x')};
  const std::vector<std::string> largeFrames = [] {
    std::vector<std::string> f = {""};
    f.insert(f.end(), 100, std::string(20 * 1024, 'x'));
    return f;
  }();
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<std::string> mode;
    int status;
  };
  const std::vector<Case> cases = {
      {"48 black frames of 4096 x 4096 and padding", file(imageHead(4096, 4096, 1, 48) + padding + encapsulated(blackFrames), -1, cine, j2k),
       {"--skyvar"}, 1},
      {"the same, processing", file(imageHead(4096, 4096, 1, 48) + padding + encapsulated(blackFrames), -1, cine, j2k),
       {"--processing"}, 0},
      {"the same in the consumer format, no mode",
       file(imageHead(4096, 4096, 1, 48) + padding + consumerMarks + encapsulated(blackFrames), -1, cine, j2k), {}, 1},
      {"48 frames of 4096 x 4096 RGB in 16 KB of native pixel data",
       file(imageHead(4096, 4096, 3, 48) + rawdicom::pixels(16 * 1024, '\x10'), -1, cine), {"--skyvar"}, 1},
      {"1000 frames in two fragments", file(imageHead(16, 16, 1, 1000) + encapsulated(twoFragments), -1, cine, j2k),
       {"--skyvar2"}, 1},
      {"100 frames of 2048 x 2048 RGB: more than the tools take",
       file(imageHead(2048, 2048, 3, 100) + encapsulated(largeFrames), -1, cine, j2k), {"--skyvar"}, 1},
  };
  const std::string input = work + "/in.dcm";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    putFile(input, c.bytes);
    std::vector<std::string> argv = {kBin + "/transcodr"};
    argv.insert(argv.end(), c.mode.begin(), c.mode.end());
    for (const std::string &a : {std::string("--data-dir"), dataDir, std::string("--process-dir"), kBin, input})
      argv.push_back(a);
    const treepeak::TreeRun r = treepeak::run(argv, tmp / "run.log", kWatchdogSeconds, kFileMax);
    const std::string log = getFile(tmp / "run.log");
    EXPECT_FALSE(r.killed) << "still running after " << kWatchdogSeconds << " s";
    EXPECT_LT(r.peakBytes, kTreeMemoryMax);
    EXPECT_EQ(r.status, c.status) << log;
    EXPECT_NE(log.find("IMAGE REFUSED for file " + input + ":  "), std::string::npos) << log;
    EXPECT_EQ(log.find("COMMAND"), std::string::npos) << log;
    EXPECT_TRUE(getFile(input) == c.bytes);
    EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});
  }
}

// A valid JPEG 2000 cine of 20,000 frames of 16 x 16 (2 MB) would keep the
// JPEG 2000 decoder that frameout runs busy for minutes (a decoder set up
// per frame): frameout refuses more than 1000 frames of JPEG 2000, and the
// run ends as a failing tool's does, within bounds, the input as it came.
TEST_F(Transcode, ManyJpeg2000FramesAreRefusedByFrameout) {
  using namespace rawdicom;
  const std::string native = tmp / "frames.dcm", input = work + "/in.dcm";
  putFile(native, file(imageHead(16, 16, 1, 20000) + rawdicom::pixels(16 * 16 * 20000, '\x40'), -1,
                       "1.2.840.10008.5.1.4.1.1.3.1"));
  ASSERT_EQ(sh("gdcmconv --j2k " + q(native) + " " + q(input)), 0);
  ASSERT_LT(fs::file_size(input), 4u << 20);
  const std::string before = getFile(input);
  std::vector<std::string> argv = {kBin + "/transcodr", "--skyvar"};
  for (const std::string &a : {std::string("--data-dir"), dataDir, std::string("--process-dir"), kBin, input})
    argv.push_back(a);
  const treepeak::TreeRun r = treepeak::run(argv, tmp / "run.log", kWatchdogSeconds, kFileMax);
  const std::string log = getFile(tmp / "run.log");
  EXPECT_FALSE(r.killed) << "still running after " << kWatchdogSeconds << " s";
  EXPECT_LT(r.peakBytes, kTreeMemoryMax);
  EXPECT_EQ(r.status, 1) << log;
  EXPECT_NE(log.find("frameout: " + input + " holds 20000 frames of JPEG 2000: more than 1000 are not decoded"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("COMMAND FAILED for file " + input + ":  "), std::string::npos) << log;
  EXPECT_TRUE(getFile(input) == before);
  EXPECT_EQ(names(work), std::set<std::string>{"in.dcm"});
}

// The transcoder's output goes to the cloud when it fails: nothing that its
// tools or the programs they run print may quote a value of the file. The
// damaged files that reach the scrubber, and a JPEG 2000 image whose
// decoder (GDCM's, from the process directory) prints the patient and
// fails, through the real tools in the Skyvar mode.
TEST_F(Transcode, NoMessageOfTheToolsQuotesAValueOfTheFile) {
  std::vector<damaged::Kind> kinds = damaged::kinds();
  const std::string native = tmp / "native.dcm", j2k = tmp / "j2k.dcm";
  putFile(native, damaged::image(damaged::kAddress));
  ASSERT_EQ(sh("gdcmconv --j2k " + q(native) + " " + q(j2k)), 0);
  kinds.push_back({"JPEG 2000, a decoder that prints the patient and fails", getFile(j2k)});
  const std::string said = std::string("E: ") + damaged::kName + " " + damaged::kId + " (0010,1040) [" +
                           damaged::kAddress + "] " + damaged::kBirthDate;
  fs::remove(proc + "/gdcmconv");
  putFile(proc + "/gdcmconv", "#!/bin/sh\necho '" + said + "'\necho '" + said + "' >&2\nexit 1\n");
  fs::permissions(proc + "/gdcmconv", fs::perms::owner_all);
  const std::string input = work + "/in.dcm";
  for (const damaged::Kind &k : kinds) {
    SCOPED_TRACE(k.what);
    putFile(input, k.bytes);
    std::vector<std::string> args = {"--skyvar"};
    for (const std::string &a : dirs()) args.push_back(a);
    args.push_back(input);
    const Result r = run(args);
    EXPECT_EQ(damaged::plantedIn(r.out + r.err), "") << r.out << r.err;
    if (std::string(k.what).find("JPEG 2000") != std::string::npos) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("gdcmconv: 2 lines of messages, 2 of them errors, naming (0010,1040)"), std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
