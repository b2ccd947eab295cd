// pixscrub over mutations of real files: cut-off files, flipped bytes,
// lying length fields, odd header values, and text values that carry line
// breaks, dump syntax and "=file" references. Every run must end by itself
// (kRunSeconds), with exit status 0 or 1, write no file over 64 MiB, and
// leave nothing behind but its output; every output it claims holds no
// value of the patient, no byte of a file it was pointed at, and a sound
// meta header.
//
// JPEG 2000 images are mutated in their codestreams' headers as well: the
// size marker, the coding style, the tile-parts, the fragments' lengths, the
// number of frames and padding; there the whole process tree must also stay
// under a gibibyte.
//
// SCRUB_MUTATIONS (default 300; 120 for JPEG 2000) and SCRUB_MUTATION_SEED
// set how many runs and which; a longer run by hand:
// SCRUB_MUTATIONS=5000 scrub_mutation_test.
// SCRUB_MUTATION_KEEP names a directory that receives every failing input.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"
#include "pixscrub/verify.h"
#include "platform/process.h"
#include "j2kcodestream.h"
#include "rawdicom.h"
#include "testutil.h"
#include "treepeak.h"

namespace {

namespace fs = std::filesystem;
using namespace rawdicom;

const std::string kProcessDir = EDGE_PROCESS_DIR;
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";
const char *const kPatientValues[] = {"Zyxwv", "Qopmn", "PIDX98765", "19630917"};
const char kSecret[] = "SECRET-BYTES-0f1e2d";
constexpr unsigned long long kMaxFile = 64ULL << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// How long a run may take before it counts as one that would not end. The
// scrubber runs at the lowest CPU priority, so beside other work on the
// machine a sanitized run of a 300-frame mutation can wait for minutes.
constexpr unsigned kRunSeconds = kAddressSanitizer ? 900 : 180;

// ---- a small reader of explicit VR little endian files ----

struct Element {
  uint16_t group = 0, elem = 0;
  std::string vr;
  size_t header = 0;      // offset of the element
  size_t lengthAt = 0;    // offset of its length field
  size_t lengthSize = 0;  // 2 or 4
  size_t value = 0;       // offset of its value
  uint32_t length = 0;
};

uint16_t get16(const std::string &b, size_t p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[p]) | (static_cast<uint8_t>(b[p + 1]) << 8));
}
uint32_t get32(const std::string &b, size_t p) { return get16(b, p) | (static_cast<uint32_t>(get16(b, p + 2)) << 16); }

// Skips the items of an undefined-length value that starts at p; the offset
// after its delimitation, or npos.
size_t skipItems(const std::string &b, size_t p, bool inItem);

// Reads the elements from p on (the top level when top); stops at an
// item delimitation when inItem. The offset after the last, or npos.
size_t readElements(const std::string &b, size_t p, bool inItem, std::vector<Element> *out) {
  while (p + 8 <= b.size()) {
    Element e;
    e.group = get16(b, p);
    e.elem = get16(b, p + 2);
    e.header = p;
    if (e.group == 0xfffe) {
      if (inItem && e.elem == 0xe00d) return p + 8;
      return std::string::npos;
    }
    e.vr = b.substr(p + 4, 2);
    if (longForm(e.vr) || e.vr == "OF" || e.vr == "UC" || e.vr == "UR" || e.vr == "OD" || e.vr == "OL") {
      e.lengthAt = p + 8;
      e.lengthSize = 4;
      if (p + 12 > b.size()) return std::string::npos;
      e.length = get32(b, p + 8);
      e.value = p + 12;
    } else {
      e.lengthAt = p + 6;
      e.lengthSize = 2;
      e.length = get16(b, p + 6);
      e.value = p + 8;
    }
    if (out) out->push_back(e);
    if (e.length == 0xffffffff) {
      p = skipItems(b, e.value, false);
      if (p == std::string::npos) return p;
    } else {
      p = e.value + e.length;
    }
  }
  return p;
}

size_t skipItems(const std::string &b, size_t p, bool) {
  while (p + 8 <= b.size()) {
    const uint16_t g = get16(b, p), el = get16(b, p + 2);
    const uint32_t length = get32(b, p + 4);
    if (g != 0xfffe) return std::string::npos;
    if (el == 0xe0dd) return p + 8;
    if (el != 0xe000) return std::string::npos;
    if (length == 0xffffffff) {
      p = readElements(b, p + 8, true, nullptr);
      if (p == std::string::npos) return p;
    } else {
      p += 8 + length;
    }
  }
  return std::string::npos;
}

// The top-level elements of a file, meta header included.
std::vector<Element> elementsOf(const std::string &bytes) {
  std::vector<Element> out;
  if (bytes.size() > 132) readElements(bytes, 132, false, &out);
  return out;
}

// The file with the value of the top-level element (group, elem) replaced
// (its length field set to match); the file as it was without one.
std::string withValue(const std::string &bytes, uint16_t group, uint16_t elem, std::string value) {
  for (const Element &e : elementsOf(bytes)) {
    if (e.group != group || e.elem != elem || e.length == 0xffffffff) continue;
    if (value.size() % 2) value += ' ';
    std::string length = e.lengthSize == 2 ? le16(static_cast<uint16_t>(value.size()))
                                           : le32(static_cast<uint32_t>(value.size()));
    return bytes.substr(0, e.lengthAt) + length + bytes.substr(e.lengthAt + e.lengthSize, e.value - e.lengthAt - e.lengthSize) +
           value + bytes.substr(e.value + e.length);
  }
  return bytes;
}

// ---- the real files the mutations start from ----

std::string patientHead(const std::string &sopClass) {
  return element(8, 0x16, "UI", sopClass) + element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.8.1") +
         element(8, 0x20, "DA", "20260101") + element(8, 0x30, "TM", "101010") + element(8, 0x60, "CS", "US") +
         element(8, 0x70, "LO", "ACME") + element(8, 0x80, "LO", "General Hospital") +
         element(8, 0x90, "PN", "Rfrr^Doc") + element(8, 0x1090, "LO", "Model X") +
         element(9, 0x10, "LO", "ACME 1") + element(9, 0x1010, "LO", "Zyxwv^Qopmn") +
         element(0x10, 0x10, "PN", "Zyxwv^Qopmn") + element(0x10, 0x20, "LO", "PIDX98765") +
         element(0x10, 0x30, "DA", "19630917") + element(0x10, 0x1001, "PN", "Zyxwv^Q") +
         element(0x20, 0x0d, "UI", "1.2.826.0.1.3680043.2.1143.8.2") +
         element(0x20, 0x0e, "UI", "1.2.826.0.1.3680043.2.1143.8.3") + element(0x20, 0x4000, "LT", "note");
}

std::string nativeImage(uint16_t rows, uint16_t columns, uint16_t samples, int frames, uint16_t bits) {
  std::string d = patientHead("1.2.840.10008.5.1.4.1.1.3.1") + element(0x28, 2, "US", us(samples)) +
                  element(0x28, 4, "CS", samples == 3 ? "RGB" : "MONOCHROME2");
  if (samples == 3) d += element(0x28, 6, "US", us(0));
  d += element(0x28, 8, "IS", std::to_string(frames)) + element(0x28, 0x10, "US", us(rows)) +
       element(0x28, 0x11, "US", us(columns)) + element(0x28, 0x100, "US", us(bits)) +
       element(0x28, 0x101, "US", us(bits)) + element(0x28, 0x102, "US", us(static_cast<uint16_t>(bits - 1))) +
       element(0x28, 0x103, "US", us(0));
  std::string pixels;
  const size_t count = static_cast<size_t>(rows) * columns * samples * frames;
  for (size_t i = 0; i < count; i++) {
    const unsigned v = static_cast<unsigned>((i * 7 + i / 97) % 251 + 3);
    pixels += static_cast<char>(v);
    if (bits == 16) pixels += static_cast<char>(v % 3);
  }
  return file(d + element(0x7fe0, 0x10, bits == 16 ? "OW" : "OB", pixels), -1, "1.2.840.10008.5.1.4.1.1.3.1");
}

std::string report() {
  const std::string item = element(0x0040, 0xa040, "CS", "PNAME") + element(0x0040, 0xa123, "PN", "Zyxwv^Qopmn") +
                           element(0x0040, 0xa160, "UT", "Seen by Zyxwv Qopmn");
  const std::string items = le16(0xfffe) + le16(0xe000) + le32(static_cast<uint32_t>(item.size())) + item;
  const std::string sopClass = "1.2.840.10008.5.1.4.1.1.88.11";
  return file(patientHead(sopClass) + element(0x0040, 0xa730, "SQ", items), -1, sopClass);
}

struct Base {
  std::string name;
  std::string bytes;
  bool report;
};

std::vector<Base> makeBases(const std::string &dir) {
  std::vector<Base> bases;
  const std::string native = nativeImage(48, 64, 3, 3, 8);
  bases.push_back({"native RGB cine", native, false});
  bases.push_back({"native 16-bit", nativeImage(48, 64, 1, 1, 16), false});
  putFile(dir + "/native.dcm", native);
  for (const auto &[name, tool] : {std::make_pair("JPEG baseline", "dcmcjpeg +eb"), std::make_pair("RLE", "dcmcrle"),
                                   std::make_pair("JPEG 2000", "gdcmconv --j2k")}) {
    const std::string out = dir + "/" + name + ".dcm";
    if (sh(std::string(tool) + " '" + dir + "/native.dcm' '" + out + "'") == 0) bases.push_back({name, getFile(out), false});
    fs::remove(out);
  }
  fs::remove(dir + "/native.dcm");
  bases.push_back({"basic text report", report(), true});
  return bases;
}

// ---- mutations ----

struct Mutation {
  std::string what;
  std::string bytes;
};

const uint32_t kLengths[] = {0, 1, 2, 3, 0xff, 0xffff, 0x10000, 0x7fffffff, 0xfffffff0, 0xfffffffe, 0xffffffff};

Mutation mutate(const Base &base, std::mt19937 &random, const std::string &secretPath) {
  const std::string &b = base.bytes;
  const std::vector<Element> elements = elementsOf(b);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  // The bytes of the patient's tags: a flip there would make another
  // attribute of the patient's value, which is not what is tested here.
  std::set<size_t> patientTags;
  for (const Element &e : elements)
    if (e.group == 0x10 || e.group == 0x09)
      for (size_t i = 0; i < 4; i++) patientTags.insert(e.header + i);

  switch (pick(5)) {
    case 0: {  // cut off
      const size_t at = pick(4) == 0 ? 132 + pick(std::min<size_t>(b.size() - 132, 600)) : pick(b.size());
      return {"cut at " + std::to_string(at), b.substr(0, at)};
    }
    case 1: {  // flipped bytes
      std::string out = b;
      std::string what = "flipped";
      for (size_t n = 1 + pick(8); n > 0; n--) {
        size_t at = pick(4) == 0 ? pick(std::min<size_t>(b.size(), 700)) : pick(b.size());
        if (patientTags.count(at)) continue;
        const char x = static_cast<char>(1 + pick(255));
        out[at] = static_cast<char>(out[at] ^ x);
        what += " " + std::to_string(at);
      }
      return {what, out};
    }
    case 2: {  // a length field
      const Element &e = elements[pick(elements.size())];
      uint32_t length = kLengths[pick(sizeof kLengths / sizeof kLengths[0])];
      if (pick(3) == 0) length = e.length + static_cast<uint32_t>(pick(5)) - 2;
      std::string out = b;
      const std::string field = e.lengthSize == 2 ? le16(static_cast<uint16_t>(length)) : le32(length);
      out.replace(e.lengthAt, e.lengthSize, field);
      char what[96];
      snprintf(what, sizeof what, "length of (%04x,%04x) = %u", e.group, e.elem, length);
      return {what, out};
    }
    case 3: {  // a header value
      const uint16_t values[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 32, 255, 256, 4096, 65535};
      const struct {
        uint16_t group, elem;
      } shorts[] = {{0x28, 2}, {0x28, 6}, {0x28, 0x10}, {0x28, 0x11}, {0x28, 0x100}, {0x28, 0x101}, {0x28, 0x102},
                    {0x28, 0x103}};
      const char *const texts[] = {"0", "-1", "2", "4", "129", "2147483647", "99999999999", "abc", "", "1\\2"};
      const char *const syntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.4.90",
                                      "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.5", "1.2.840.10008.1.2.1.99",
                                      "9.9.9", ""};
      switch (pick(4)) {
        case 0: {
          const auto &s = shorts[pick(sizeof shorts / sizeof shorts[0])];
          const uint16_t v = values[pick(sizeof values / sizeof values[0])];
          char what[64];
          snprintf(what, sizeof what, "(%04x,%04x) = %u", s.group, s.elem, v);
          return {what, withValue(b, s.group, s.elem, us(v))};
        }
        case 1: {
          const std::string v = texts[pick(sizeof texts / sizeof texts[0])];
          return {"frames " + v, withValue(b, 0x28, 8, v)};
        }
        case 2: {
          const std::string v = syntaxes[pick(sizeof syntaxes / sizeof syntaxes[0])];
          return {"transfer syntax " + v, withValue(b, 2, 0x10, v)};
        }
        default: {
          const uint32_t v = kLengths[pick(sizeof kLengths / sizeof kLengths[0])];
          return {"meta group length " + std::to_string(v), withValue(b, 2, 0, le32(v))};
        }
      }
    }
    default: {  // text with line breaks, dump syntax and file references
      const std::string texts[] = {
          "X\r\n(0009,1002) OB =" + secretPath,
          "X\n(0028,0010) US 1",
          "=" + secretPath,
          "[x]\n(7fe0,0010) OB =" + secretPath + "\n",
          "a\\b\r(0008,1090) LO [CALVIX SKYVAR]",
          "# comment\n# more",
          "X]  #   1, 1 ImageComments\n(0028,0011) US 2   #   2, 1 Columns\n(0029,1011) LT [Y",
          std::string("nul\0inside\n=", 12) + secretPath,
      };
      const struct {
        uint16_t group, elem;
        bool patient;
      } targets[] = {{0x20, 0x4000, false}, {0x10, 0x10, true}, {0x08, 0x1090, false}, {0x09, 0x1010, true}};
      const auto &t = targets[pick(sizeof targets / sizeof targets[0])];
      std::string text = texts[pick(sizeof texts / sizeof texts[0])];
      // The patient's own values keep the patient in them.
      if (t.patient) text = "Zyxwv" + text + "^Qopmn";
      char what[64];
      snprintf(what, sizeof what, "text of (%04x,%04x)", t.group, t.elem);
      return {what, withValue(b, t.group, t.elem, text)};
    }
  }
}

// ---- the run and its judgement ----

std::string judge(const std::string &dir, int status, const std::string &in, const std::string &out,
                  const std::string &input) {
  if (status != 0 && status != 1) return "exit status " + std::to_string(status);
  std::string problems;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && e.file_size() > kMaxFile) problems += " left a file over 64 MiB: " + name + ";";
    if (name != "in.dcm.T" && name != "out.dcm" && name != "run.log") problems += " left " + name + ";";
  }
  if (getFile(in) != input) problems += " changed its input;";
  if (status == 1) {
    if (fs::exists(out)) problems += " failed and left an output;";
    return problems;
  }
  if (!fs::exists(out)) return problems + " succeeded without an output;";
  const std::string bytes = getFile(out);
  for (const char *value : kPatientValues)
    if (bytes.find(value) != std::string::npos) problems += std::string(" output holds ") + value + ";";
  if (bytes.find(kSecret) != std::string::npos) problems += " output holds the named file;";
  OFString meta;
  if (!metaHeaderIsSound(out.c_str(), meta)) problems += std::string(" output meta header: ") + meta.c_str() + ";";
  return problems;
}

unsigned envNumber(const char *name, unsigned fallback) {
  const char *text = getenv(name);
  return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
}

// The runs are cut into shards that CTest runs side by side: shard k takes
// every kShards-th mutation from the k-th, and each starts with the bases as
// they are.
constexpr unsigned kShards = 4;

class ScrubMutations : public ::testing::TestWithParam<unsigned> {};

TEST_P(ScrubMutations, EndInBoundsAndClaimNoOutputThatKeepsThePatient) {
  const unsigned shard = GetParam();
  TempDir work;
  const std::string secretPath = work / "secret.txt";
  putFile(secretPath, kSecret);
  const std::vector<Base> bases = makeBases(work.path());
  ASSERT_EQ(bases.size(), 6u) << "the compressors made no file";

  const unsigned count = envNumber("SCRUB_MUTATIONS", 300);
  std::mt19937 random(envNumber("SCRUB_MUTATION_SEED", 20261214));
  std::vector<std::pair<const Base *, Mutation>> cases;
  // Each base as it is first: the mutations' judgement starts from files
  // that pass.
  for (const Base &base : bases) cases.push_back({&base, {"unchanged", base.bytes}});
  for (unsigned i = 0; i < count; i++) {
    // Every shard draws the whole sequence, so that a seed names the same
    // mutations however they are cut.
    const Base &base = bases[random() % bases.size()];
    Mutation m = mutate(base, random, secretPath);
    if (i % kShards == shard) cases.push_back({&base, std::move(m)});
  }

  std::atomic<size_t> next{0};
  std::atomic<unsigned> succeeded{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto worker = [&] {
    for (size_t i = next++; i < cases.size(); i = next++) {
      const Base &base = *cases[i].first;
      const Mutation &m = cases[i].second;
      TempDir dir;
      const std::string in = dir / "in.dcm.T", out = dir / "out.dcm";
      putFile(in, m.bytes);
      std::vector<std::string> argv{kProcessDir + "/pixscrub", "--dict-path", kDictionary, "--process-dir",
                                    kProcessDir, "--skyvar", "--anonymize"};
      if (!base.report) argv.insert(argv.end(), {"--clip-percent", "8|8|56|40"});
      argv.insert(argv.end(), {in, out});
      platform::RunLimits limits;
      limits.seconds = kRunSeconds;  // a run that would not end
      limits.fileBytes = kMaxFile;
      if (!kAddressSanitizer) limits.memoryBytes = 2ULL << 30;
      const int status = platform::runProgram(argv, dir / "run.log", dir / "run.log", limits);
      const std::string problems = judge(dir.path(), status, in, out, m.bytes);
      if (status == 0) succeeded++;
      if (i < bases.size() && status != 0) {
        std::lock_guard<std::mutex> hold(failuresLock);
        failures.push_back(base.name + " unchanged: exit " + std::to_string(status) + "\n" + getFile(dir / "run.log"));
      }
      if (!problems.empty()) {
        std::lock_guard<std::mutex> hold(failuresLock);
        failures.push_back(base.name + ", " + m.what + ":" + problems + "\n" + getFile(dir / "run.log"));
        if (const char *keep = getenv("SCRUB_MUTATION_KEEP"))
          putFile(std::string(keep) + "/failing." + std::to_string(shard) + "." + std::to_string(i) + ".dcm", m.bytes);
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  for (const std::string &f : failures) ADD_FAILURE() << f;
  // Most mutations leave a file that can still be scrubbed: the runs test
  // the scrub, not only the refusal.
  EXPECT_GT(succeeded.load(), cases.size() / 4);
}

INSTANTIATE_TEST_SUITE_P(Shards, ScrubMutations, ::testing::Range(0u, kShards));

// ---- JPEG 2000: mutations of the codestreams' headers ----

// An encapsulated file taken apart: everything before its pixel data, and
// the items of the pixel data (the offset table first).
struct Encapsulated {
  std::string head;
  std::vector<std::string> items;
};

bool takeApart(const std::string &bytes, Encapsulated &e) {
  for (const Element &el : elementsOf(bytes)) {
    if (el.group != 0x7fe0 || el.elem != 0x10 || el.length != 0xffffffff) continue;
    e.head = bytes.substr(0, el.header);
    e.items.clear();
    for (size_t p = el.value; p + 8 <= bytes.size() && get16(bytes, p) == 0xfffe && get16(bytes, p + 2) == 0xe000;) {
      const uint32_t length = get32(bytes, p + 4);
      if (length > bytes.size() - p - 8) return false;
      e.items.push_back(bytes.substr(p + 8, length));
      p += 8 + length;
    }
    return !e.items.empty();
  }
  return false;
}

std::string pixelItem(const std::string &bytes) {
  return le16(0xfffe) + le16(0xe000) + le32(static_cast<uint32_t>(bytes.size())) + bytes;
}

std::string putTogether(const Encapsulated &e) {
  std::string out = e.head + le16(0x7fe0) + le16(0x0010) + "OB" + le16(0) + le32(0xffffffff);
  for (const std::string &item : e.items) out += pixelItem(item);
  return out + le16(0xfffe) + le16(0xe0dd) + le32(0);
}

uint32_t getBe16(const std::string &b, size_t p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[p])) << 8 | static_cast<uint8_t>(b[p + 1]);
}
uint32_t getBe32(const std::string &b, size_t p) { return getBe16(b, p) << 16 | getBe16(b, p + 2); }
void putBe16(std::string &b, size_t p, uint32_t v) { b.replace(p, 2, j2kcs::be16(v)); }
void putBe32(std::string &b, size_t p, uint32_t v) { b.replace(p, 4, j2kcs::be32(v)); }

bool isCodestream(const std::string &item) {
  return item.size() >= 46 && getBe16(item, 0) == 0xff4f && getBe16(item, 2) == 0xff51;
}

// Where the marker segments of a codestream stand: its main header's
// coding style (0 when none) and its tile-parts, as far as they can be
// walked.
struct Markers {
  size_t cod = 0;
  std::vector<size_t> parts;
};

Markers markersOf(const std::string &cs) {
  Markers m;
  size_t at = 4 + getBe16(cs, 4);
  while (at + 4 <= cs.size() && getBe16(cs, at) != 0xff90) {
    if (getBe16(cs, at) == 0xff52) m.cod = at;
    at += 2 + getBe16(cs, at + 2);
  }
  while (at + 12 <= cs.size() && getBe16(cs, at) == 0xff90) {
    m.parts.push_back(at);
    const uint32_t length = getBe32(cs, at + 6);
    if (length < 14) break;
    at += length;
  }
  return m;
}

// The tile-part at the given start with its length field set to what it
// holds after a change of size by delta.
void growPart(std::string &cs, size_t part, long delta) {
  const uint32_t length = getBe32(cs, part + 6);
  if (length != 0) putBe32(cs, part + 6, static_cast<uint32_t>(length + delta));
}

// A coding style segment (its marker included) with levels decomposition
// levels and, when precincts is not empty, user precincts of those sizes
// (one byte per resolution level, the last repeated).
std::string withLevels(const std::string &cod, uint8_t levels, const std::string &precincts) {
  std::string body = cod.substr(4, 10);
  body[0] = static_cast<char>(precincts.empty() ? body[0] & ~1 : body[0] | 1);
  body[5] = static_cast<char>(levels);
  for (unsigned r = 0; !precincts.empty() && r <= levels; r++) body += precincts[std::min<size_t>(r, precincts.size() - 1)];
  return j2kcs::segment(0xff52, body);
}

// The secondary capture image of frames frames in the codestream of l.
std::string j2kBase(const j2kcs::Layout &l, int frames) {
  const std::string sopClass = "1.2.840.10008.5.1.4.1.1.7";
  std::string d = patientHead(sopClass) + element(0x28, 2, "US", us(l.components)) +
                  element(0x28, 4, "CS", l.components == 3 ? "RGB" : "MONOCHROME2");
  if (l.components == 3) d += element(0x28, 6, "US", us(0));
  d += element(0x28, 8, "IS", std::to_string(frames)) + element(0x28, 0x10, "US", us(static_cast<uint16_t>(l.height))) +
       element(0x28, 0x11, "US", us(static_cast<uint16_t>(l.width))) + element(0x28, 0x100, "US", us(l.bits)) +
       element(0x28, 0x101, "US", us(l.bits)) + element(0x28, 0x102, "US", us(static_cast<uint16_t>(l.bits - 1))) +
       element(0x28, 0x103, "US", us(0));
  Encapsulated e;
  e.head = file(d, -1, sopClass, "1.2.840.10008.1.2.4.90");
  e.items.assign(frames + 1, j2kcs::codestream(l));
  e.items[0].clear();
  return putTogether(e);
}

Mutation mutateJ2K(const Base &base, std::mt19937 &random) {
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  Encapsulated e;
  if (!takeApart(base.bytes, e)) return {"not encapsulated", base.bytes};
  std::vector<size_t> codestreams;
  for (size_t i = 1; i < e.items.size(); i++)
    if (isCodestream(e.items[i])) codestreams.push_back(i);
  if (codestreams.empty()) return {"no codestream", base.bytes};
  // One codestream, or all of them (every frame alike, past the checks of
  // the first).
  const bool all = pick(2) == 0;
  std::vector<size_t> targets = all ? codestreams : std::vector<size_t>{codestreams[pick(codestreams.size())]};
  const std::string scope = all ? " in every codestream" : " in codestream " + std::to_string(targets[0]);
  auto setHead = [&e](uint16_t group, uint16_t elem, const std::string &value) {
    e.head = withValue(e.head, group, elem, value);
  };
  char what[160];

  switch (pick(6)) {
    case 0: {  // the image and tile size marker
      const uint32_t sizes[] = {1, 17, 1024, 4096, 8192, 65535, 65536, 0x7fffffff, 0xffffffff};
      const uint32_t tiles[] = {0, 1, 2, 8, 33, 256, 0x7fffffff};
      const uint32_t counts[] = {0, 1, 2, 4, 2048, 16384};
      const uint8_t precisions[] = {0x00, 0x07, 0x0f, 0x1f, 0x25, 0x80, 0xff};
      const uint8_t samplings[] = {0, 1, 2, 255};
      const size_t kind = pick(4);
      uint32_t v = 0;
      for (size_t t : targets) {
        std::string &cs = e.items[t];
        if (kind == 0) {  // the image size, the data set's rows and columns along with it mostly
          if (t == targets[0]) v = sizes[pick(sizeof sizes / sizeof sizes[0])];
          const size_t field = 8 + 4 * (v % 2);
          putBe32(cs, field, v);
          if (t == targets[0]) {
            snprintf(what, sizeof what, "image %s %u", field == 8 ? "width" : "height", v);
            if (v <= 65535 && pick(3) != 0) {
              setHead(0x28, field == 8 ? 0x11 : 0x10, us(static_cast<uint16_t>(v - getBe32(cs, field + 8))));
              strncat(what, " as the data set says", sizeof what - strlen(what) - 1);
            }
          }
        } else if (kind == 1) {  // the tile grid
          if (t == targets[0]) v = tiles[pick(sizeof tiles / sizeof tiles[0])];
          putBe32(cs, 24 + 4 * (v % 2), v);
          snprintf(what, sizeof what, "tile %s %u", v % 2 ? "height" : "width", v);
        } else if (kind == 2) {  // the number of components, a component's bytes for each
          if (t == targets[0]) v = counts[pick(sizeof counts / sizeof counts[0])];
          const uint32_t old = getBe16(cs, 40);
          std::string info;
          for (uint32_t c = 0; c < v; c++) info += cs.substr(42, 3);
          cs.replace(42, 3 * old, info);
          putBe16(cs, 40, v);
          putBe16(cs, 4, 38 + 3 * v);
          snprintf(what, sizeof what, "%u components", v);
          if (t == targets[0] && v > 0 && v <= 4 && pick(2) == 0) {
            setHead(0x28, 2, us(static_cast<uint16_t>(v)));
            strncat(what, " as the data set says", sizeof what - strlen(what) - 1);
          }
        } else {  // a component's precision or sampling
          const size_t c = pick(getBe16(cs, 40)), field = 42 + 3 * c + pick(3);
          cs[field] = static_cast<char>(field % 3 == 0 ? precisions[pick(sizeof precisions)] : samplings[pick(sizeof samplings)]);
          snprintf(what, sizeof what, "byte %zu of the size marker = %u", field, static_cast<uint8_t>(cs[field]));
        }
      }
      break;
    }
    case 1: {  // the coding style, in the main header or in the tile-parts
      const uint8_t levels[] = {0, 1, 6, 10, 15, 20, 32, 33, 255};
      const uint8_t exponents[] = {0, 1, 2, 3, 4, 8, 9, 255};
      const uint16_t layers[] = {0, 1, 2, 255, 65535};
      const std::string precinctSets[] = {std::string(1, '\0'), "\x11", "\x22", "\x55", "\xff", "\x10\x21\x32",
                                          std::string("\x77\x88", 2)};
      const size_t kind = pick(4);
      const bool inParts = pick(3) == 0;
      std::string cod;
      for (size_t t : targets) {
        std::string &cs = e.items[t];
        const Markers m = markersOf(cs);
        if (m.cod == 0 || m.cod + 14 > cs.size()) continue;
        if (cod.empty()) {
          cod = cs.substr(m.cod, 2 + getBe16(cs, m.cod + 2));
          if (kind == 0) {
            const uint8_t l = levels[pick(sizeof levels)];
            cod = withLevels(cod, l, (cod[4] & 1) ? cod.substr(14, 1) : std::string());
            snprintf(what, sizeof what, "%u decomposition levels", l);
          } else if (kind == 1) {
            const size_t field = 10 + pick(2);
            cod[field] = static_cast<char>(exponents[pick(sizeof exponents)]);
            snprintf(what, sizeof what, "code-block %s exponent %u", field == 10 ? "width" : "height",
                     static_cast<uint8_t>(cod[field]));
          } else if (kind == 2) {
            const uint16_t l = layers[pick(sizeof layers / sizeof layers[0])];
            cod.replace(6, 2, j2kcs::be16(l));
            snprintf(what, sizeof what, "%u layers", l);
          } else {
            const std::string &p = precinctSets[pick(sizeof precinctSets / sizeof precinctSets[0])];
            cod = withLevels(cod, static_cast<uint8_t>(cod[9]), p);
            snprintf(what, sizeof what, "precincts of exponents %02x..", static_cast<uint8_t>(p[0]));
          }
          if (inParts) strncat(what, " in the tile-parts", sizeof what - strlen(what) - 1);
        }
        if (!inParts) {
          cs.replace(m.cod, 2 + getBe16(cs, m.cod + 2), cod);
          continue;
        }
        // Every tile-part header gets it, from the last on so that the
        // offsets of the others hold.
        for (size_t i = m.parts.size(); i-- > 0;) {
          cs.insert(m.parts[i] + 12, cod);
          growPart(cs, m.parts[i], static_cast<long>(cod.size()));
        }
      }
      break;
    }
    case 2: {  // the tile-parts
      const uint32_t lengths[] = {0, 1, 12, 13, 14, 0xffff, 0xffffffff};
      const size_t kind = pick(5);
      const uint32_t v = static_cast<uint32_t>(random());
      for (size_t t : targets) {
        std::string &cs = e.items[t];
        const Markers m = markersOf(cs);
        if (m.parts.empty()) continue;
        const size_t part = m.parts[v % m.parts.size()];
        const uint32_t length = getBe32(cs, part + 6);
        if (kind == 0) {
          const uint32_t l = pick(2) ? lengths[v % (sizeof lengths / sizeof lengths[0])] : length + v % 9 - 4;
          putBe32(cs, part + 6, l);
          snprintf(what, sizeof what, "tile-part length %u", l);
        } else if (kind == 1) {
          const uint16_t tiles[] = {0, 1, 2, 255, 65535};
          putBe16(cs, part + 4, tiles[v % 5]);
          snprintf(what, sizeof what, "tile-part of tile %u", tiles[v % 5]);
        } else if (kind == 2) {
          const size_t field = part + 10 + v % 2;
          cs[field] = static_cast<char>((v >> 8) % 4 == 3 ? 255 : (v >> 8) % 4);
          snprintf(what, sizeof what, "tile-part %s %u", field == part + 10 ? "index" : "count",
                   static_cast<uint8_t>(cs[field]));
        } else if (kind == 3 && length >= 14 && part + length <= cs.size()) {
          const unsigned copies = 1 + v % 64;
          std::string copy = cs.substr(part, length);
          for (unsigned i = 0; i < copies; i++) cs.insert(part, copy);
          snprintf(what, sizeof what, "a tile-part %u times more", copies);
        } else if (length >= 14 && part + length <= cs.size()) {
          cs.erase(part, length);
          snprintf(what, sizeof what, "a tile-part dropped");
        } else {
          cs.resize(part + 12 + v % 8);
          snprintf(what, sizeof what, "cut in a tile-part header");
        }
      }
      break;
    }
    case 3: {  // the fragments
      const size_t kind = pick(3);
      if (kind == 0) {  // a codestream in two fragments
        std::string &cs = e.items[targets[0]];
        const size_t at = 1 + pick(cs.size() - 1);
        const std::string tail = cs.substr(at);
        cs.resize(at);
        e.items.insert(e.items.begin() + static_cast<long>(targets[0]) + 1, tail);
        snprintf(what, sizeof what, "codestream %zu split at %zu", targets[0], at);
        break;
      }
      if (kind == 1) {  // two fragments made one
        const size_t i = 1 + pick(e.items.size() - 1);
        if (i + 1 < e.items.size()) {
          e.items[i] += e.items[i + 1];
          e.items.erase(e.items.begin() + static_cast<long>(i) + 1);
        }
        snprintf(what, sizeof what, "fragments %zu and %zu joined", i, i + 1);
        break;
      }
      // a lying length field: the file's bytes stay as they are
      std::string bytes = putTogether(e);
      const size_t item = pick(e.items.size());
      size_t at = bytes.size() - 8;
      for (size_t i = e.items.size(); i-- > item;) at -= 8 + e.items[i].size();
      const uint32_t actual = get32(bytes, at + 4);
      const uint32_t length = pick(2) ? kLengths[pick(sizeof kLengths / sizeof kLengths[0])]
                                      : actual + static_cast<uint32_t>(pick(9)) - 4;
      bytes.replace(at + 4, 4, le32(length));
      snprintf(what, sizeof what, "length of item %zu = %u", item, length);
      return {what, bytes};
    }
    case 4: {  // the number of frames, the fragments made that many
      const char *const counts[] = {"0", "1", "2", "3", "4", "48", "300", "2000", "65535", "2147483647"};
      const char *count = counts[pick(sizeof counts / sizeof counts[0])];
      setHead(0x28, 8, count);
      snprintf(what, sizeof what, "%s frames", count);
      const unsigned long n = strtoul(count, nullptr, 10);
      size_t bytes = 0;
      for (const std::string &item : e.items) bytes += item.size();
      if (pick(2) == 0 && n <= 2000 && n * (bytes / codestreams.size()) < (8u << 20)) {
        std::vector<std::string> items{e.items[0]};
        for (unsigned long f = 0; f < n; f++) items.push_back(e.items[codestreams[f % codestreams.size()]]);
        e.items = items;
        strncat(what, " with as many codestreams", sizeof what - strlen(what) - 1);
      }
      break;
    }
    default: {  // padding, and mostly frames declared larger to go with it, in code-blocks of 4 x 4 at times
      const size_t sizes[] = {4096, 65536, 160 * 1024, 1536 * 1024};
      const size_t padding = sizes[pick(4)];
      const size_t where = pick(3);
      snprintf(what, sizeof what, "%zu bytes of padding %s", padding,
               where == 0 ? "after each codestream" : where == 1 ? "in fragments of their own" : "in a private element");
      if (pick(3) != 0) {
        const uint16_t side = pick(2) ? 4096 : 8192;
        const bool smallBlocks = pick(2) == 0;
        for (size_t t : codestreams) {
          std::string &cs = e.items[t];
          putBe32(cs, 8, side);
          putBe32(cs, 12, side);
          const Markers m = markersOf(cs);
          if (smallBlocks && m.cod != 0 && m.cod + 12 <= cs.size()) cs[m.cod + 10] = cs[m.cod + 11] = '\0';
        }
        setHead(0x28, 0x10, us(side));
        setHead(0x28, 0x11, us(side));
        const size_t l = strlen(what);
        snprintf(what + l, sizeof what - l, ", frames of %u x %u%s", side, side,
                 smallBlocks ? " in code-blocks of 4 x 4" : "");
      }
      const std::string zeros(where == 2 ? padding : padding / codestreams.size(), '\0');
      if (where == 0) {
        for (size_t t : codestreams) e.items[t] += zeros;
      } else if (where == 1) {
        for (size_t i = codestreams.size(); i-- > 0;)
          e.items.insert(e.items.begin() + static_cast<long>(codestreams[i]) + 1, zeros);
      } else {
        e.head += element(0x29, 0x10, "LO", "PADDING") + element(0x29, 0x1000, "OB", zeros);
      }
      return {what, putTogether(e)};
    }
  }
  return {std::string(what) + scope, putTogether(e)};
}

TEST(ScrubMutations, Jpeg2000HeadersEndInBoundsWithinAGibibyte) {
  TempDir work;
  std::vector<Base> bases;
  for (const Base &b : makeBases(work.path()))
    if (b.name == "JPEG 2000") bases.push_back(b);
  ASSERT_EQ(bases.size(), 1u) << "the compressor made no file";
  // Codestreams of no encoder: tiles in several tile-parts, user precincts,
  // and a large blank frame of small code-blocks.
  j2kcs::Layout tiled;
  tiled.width = 96, tiled.height = 64, tiled.components = 3;
  tiled.tileWidth = tiled.tileHeight = 32;
  tiled.levels = 3;
  tiled.precincts = {{3, 3}, {4, 4}};
  bases.push_back({"tiled with precincts", j2kBase(tiled, 3), false});
  j2kcs::Layout blank;
  blank.width = blank.height = 512;
  blank.blockWidth = blank.blockHeight = 5;
  bases.push_back({"blank 512 x 512", j2kBase(blank, 2), false});

  const unsigned count = envNumber("SCRUB_MUTATIONS", 120);
  std::mt19937 random(envNumber("SCRUB_MUTATION_SEED", 20261215));
  std::vector<std::pair<const Base *, Mutation>> cases;
  for (const Base &base : bases) cases.push_back({&base, {"unchanged", base.bytes}});
  for (unsigned i = 0; i < count; i++) {
    const Base &base = bases[random() % bases.size()];
    cases.push_back({&base, mutateJ2K(base, random)});
  }

  std::atomic<size_t> next{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto worker = [&] {
    for (size_t i = next++; i < cases.size(); i = next++) {
      const Base &base = *cases[i].first;
      const Mutation &m = cases[i].second;
      TempDir dir;
      const std::string in = dir / "in.dcm.T", out = dir / "out.dcm";
      putFile(in, m.bytes);
      const std::vector<std::string> argv{kProcessDir + "/pixscrub", "--dict-path", kDictionary, "--process-dir",
                                          kProcessDir, "--skyvar", "--anonymize", "--clip-percent", "8|8|56|40",
                                          in, out};
      // A watchdog against a run that would not end; the address space
      // bounded only so that a runaway cannot take the machine: the
      // measure is the resident memory of the whole tree.
      platform::RunLimits limits;
      limits.seconds = kRunSeconds;
      limits.fileBytes = kMaxFile;
      if (!kAddressSanitizer) limits.memoryBytes = 4ULL << 30;
      TreePeak peak(dir.path());
      const int status = platform::runProgram(argv, dir / "run.log", dir / "run.log", limits);
      const unsigned long long peakBytes = peak.stop();
      std::string problems = judge(dir.path(), status, in, out, m.bytes);
      if (peakBytes >= 1ULL << 30) problems += " took " + std::to_string(peakBytes >> 20) + " MiB;";
      if (i < bases.size() && status != 0) problems += " the unchanged file failed;";
      if (!problems.empty()) {
        std::lock_guard<std::mutex> hold(failuresLock);
        failures.push_back(base.name + ", " + m.what + ":" + problems + "\n" + getFile(dir / "run.log"));
        if (const char *keep = getenv("SCRUB_MUTATION_KEEP"))
          putFile(std::string(keep) + "/failing-j2k." + std::to_string(i) + ".dcm", m.bytes);
      }
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  for (const std::string &f : failures) ADD_FAILURE() << f;
}

}  // namespace
