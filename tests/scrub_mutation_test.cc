// pixscrub over mutations of real files: cut-off files, flipped bytes,
// lying length fields, odd header values, and text values that carry line
// breaks, dump syntax and "=file" references. Every run must end by itself
// within three minutes, with exit status 0 or 1, write no file over 64 MiB, and
// leave nothing behind but its output; every output it claims holds no
// value of the patient, no byte of a file it was pointed at, and a sound
// meta header.
//
// SCRUB_MUTATIONS (default 300) and SCRUB_MUTATION_SEED set how many runs
// and which; a longer run by hand: SCRUB_MUTATIONS=5000 scrub_mutation_test.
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
#include "rawdicom.h"
#include "testutil.h"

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
      limits.seconds = 180;  // a run that would not end, with room for a busy machine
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

}  // namespace
